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
#include "base/update_control.h"
#include "minecraft/game_services.h"
#include "net/api_client.h"

namespace zern {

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

// Appends a line of the game's output, keeping the newest 5000.
void push_game_output(App& app, std::string line);

}  // namespace zern
