#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "api/pack_latest.h"
#include "app/settings.h"
#include "auth/auth_state.h"
#include "base/error.h"
#include "base/guarded.h"
#include "minecraft/game_services.h"
#include "net/api_client.h"

namespace zern {

// The shared control of one running operation: counters for progress, flags for the player's
// pause and cancel. Fields are used one atomic operation at a time, without the registry lock.
struct UpdateControl {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> paused{false};
};

using RunningOps = std::unordered_map<std::string, std::shared_ptr<UpdateControl>>;

struct AppFlags {
  std::atomic<bool> updating_launcher{false};
  std::atomic<bool> game_running{false};

  // Of two racing starters exactly one wins.
  static bool try_set(std::atomic<bool>& flag) {
    bool expected = false;
    return flag.compare_exchange_strong(expected, true);
  }
};

// Sends an event to the window "main"; safe from any thread.
using EventSink =
    std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

inline constexpr size_t kGameOutputLines = 5000;

struct RuntimeSteps;

// The one record of shared state of the running launcher.
struct App {
  Guarded<ApiClient> api_client;
  AuthState auth_state;
  Guarded<Settings> current_settings;
  Guarded<RunningOps> running_ops;
  Guarded<std::unordered_map<std::string, PackLatest>> pack_latest;
  Guarded<std::unordered_set<std::string>> known_servers;
  Guarded<std::deque<std::string>> game_output;
  std::shared_ptr<AppFlags> flags = std::make_shared<AppFlags>();
  // The game maker's, Forge's and Java's services; tests point them at the fake network.
  GameServices game_services;
  // Stand-ins for the Java and game installation at the end of a pack sync; null in the
  // launcher, which runs the real ones.
  std::shared_ptr<const RuntimeSteps> runtime_steps;
  // Set by the window before the first command runs; tests capture events here.
  EventSink emit_event = [](const std::string&, const nlohmann::ordered_json&) {};

  App(ApiClient client, std::filesystem::path data_dir, Settings settings);
  void emit(const std::string& event, const nlohmann::ordered_json& payload) const {
    emit_event(event, payload);
  }
};

// Inserts or replaces; returns the control stored before, or null. The caller holds the lock.
std::shared_ptr<UpdateControl> insert_running_op(RunningOps& ops, const std::string& key,
                                                 std::shared_ptr<UpdateControl> control);
// Removes the key; returns its control, or null when absent. The caller holds the lock.
std::shared_ptr<UpdateControl> remove_running_op(RunningOps& ops, const std::string& key);

// Holds a registry entry and removes exactly that key when it goes away.
class RunningOpGuard {
 public:
  RunningOpGuard(Guarded<RunningOps>& registry, std::string key,
                 std::shared_ptr<UpdateControl> control)
      : registry_(&registry), key_(std::move(key)), control_(std::move(control)) {}
  RunningOpGuard(RunningOpGuard&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)),
        key_(std::move(other.key_)),
        control_(std::move(other.control_)) {}
  RunningOpGuard(const RunningOpGuard&) = delete;
  RunningOpGuard& operator=(const RunningOpGuard&) = delete;
  RunningOpGuard& operator=(RunningOpGuard&&) = delete;
  ~RunningOpGuard();

  const std::string& key() const { return key_; }
  const std::shared_ptr<UpdateControl>& control() const { return control_; }

 private:
  Guarded<RunningOps>* registry_;
  std::string key_;
  std::shared_ptr<UpdateControl> control_;
};

// The entry "@prep:" + server id of a launch being prepared.
using LaunchPrepGuard = RunningOpGuard;

// Fails with "Уже идёт подготовка запуска" when that server's launch is already being prepared.
Result<LaunchPrepGuard> begin_launch_prep(Guarded<RunningOps>& registry,
                                          std::string_view server_id);

// Appends a line of the game's output, keeping the newest 5000.
void push_game_output(App& app, std::string line);

}  // namespace zern
