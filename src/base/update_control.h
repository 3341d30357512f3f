#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/guarded.h"

namespace zern {

// The shared control of one running operation: counters for progress, flags for the player's
// pause and cancel. Fields are used one atomic operation at a time, without the registry lock.
struct UpdateControl {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> paused{false};
};

// A key of the registry of running operations: the pack update of a server, or the preparation
// of a launch for it. As text the first is the server id, the second "@prep:" and the id.
struct OpKey {
  enum class Kind { Update, LaunchPrep };

  Kind kind = Kind::Update;
  std::string server;

  static OpKey update(std::string server) { return {Kind::Update, std::move(server)}; }
  static OpKey launch_prep(std::string server) { return {Kind::LaunchPrep, std::move(server)}; }
  // The key a text names: "@prep:" and an id, or else a server id taken as it is.
  static OpKey parse(std::string_view text);
  std::string text() const;

  bool operator==(const OpKey&) const = default;
};

struct OpKeyHash {
  size_t operator()(const OpKey& key) const {
    return std::hash<std::string>()(key.server) ^ static_cast<size_t>(key.kind);
  }
};

using RunningOps = std::unordered_map<OpKey, std::shared_ptr<UpdateControl>, OpKeyHash>;

// Inserts or replaces; returns the control stored before, or null. The caller holds the lock.
std::shared_ptr<UpdateControl> insert_running_op(RunningOps& ops, const OpKey& key,
                                                 std::shared_ptr<UpdateControl> control);
// Removes the key; returns its control, or null when absent. The caller holds the lock.
std::shared_ptr<UpdateControl> remove_running_op(RunningOps& ops, const OpKey& key);

// Holds a registry entry and removes exactly that key when it goes away.
class RunningOpGuard {
 public:
  RunningOpGuard(Guarded<RunningOps>& registry, OpKey key, std::shared_ptr<UpdateControl> control)
      : registry_(&registry), key_(std::move(key)), control_(std::move(control)) {}
  RunningOpGuard(RunningOpGuard&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)),
        key_(std::move(other.key_)),
        control_(std::move(other.control_)) {}
  RunningOpGuard(const RunningOpGuard&) = delete;
  RunningOpGuard& operator=(const RunningOpGuard&) = delete;
  RunningOpGuard& operator=(RunningOpGuard&&) = delete;
  ~RunningOpGuard();

  const OpKey& key() const { return key_; }
  const std::shared_ptr<UpdateControl>& control() const { return control_; }

 private:
  Guarded<RunningOps>* registry_;
  OpKey key_;
  std::shared_ptr<UpdateControl> control_;
};

// The entry of a launch being prepared.
using LaunchPrepGuard = RunningOpGuard;

// A starter's checks against the registry: the reason to refuse, or nothing.
using RegistryCheck = std::function<std::optional<LauncherError>(const RunningOps&)>;
// A test seam: runs while a starter holds the registry lock, after its checks passed and before
// it inserts `key`. Null in the launcher.
using BeforeRegistryInsert = std::function<void(const OpKey& key)>;

// Inserts a new control under `key` unless `check` refuses. The check and the insertion happen
// under one hold of the registry lock, so of two starters that exclude each other one always
// sees the other. `before_insert` (may be null) runs between the two.
Result<RunningOpGuard> begin_running_op(Guarded<RunningOps>& registry, OpKey key,
                                        const RegistryCheck& check,
                                        const BeforeRegistryInsert& before_insert = {});

// Fails with "Уже идёт подготовка запуска" when that server's launch is already being prepared,
// else with what `also` refuses (checked under the same hold of the lock).
Result<LaunchPrepGuard> begin_launch_prep(Guarded<RunningOps>& registry, std::string_view server_id,
                                          const RegistryCheck& also = {},
                                          const BeforeRegistryInsert& before_insert = {});

// Sets the cancel flag of every registered operation (the launcher is closing).
void cancel_running_ops(Guarded<RunningOps>& registry);

struct AppFlags {
  // Set only while the launcher's file is replaced and for the restart that follows; `play`
  // refuses while it is set.
  std::atomic<bool> updating_launcher{false};
  std::atomic<bool> game_running{false};
  // Set while one self-update (the command or an attempt of the start-up task) runs, from its
  // checks through the feed and the download to its end: of two self-updates one runs. `play`
  // does not look at it; a self-update gives way to a launch instead.
  std::atomic<bool> self_update_running{false};

  // Of two racing starters exactly one wins.
  static bool try_set(std::atomic<bool>& flag) {
    bool expected = false;
    return flag.compare_exchange_strong(expected, true);
  }

  enum class GameSlot { Taken, LauncherUpdating, GameRunning };
  // Takes `game_running` for a launch, unless the launcher's file is being replaced or a launch
  // or a game holds the slot.
  GameSlot take_game_slot();
  // Sets `updating_launcher` for the replacement of the launcher's file, unless a launch holds
  // the game slot or took it since `launches_seen` (a game that began and ended meanwhile).
  bool try_begin_replacement(uint64_t launches_seen);
  // How many launches have taken the game slot so far.
  uint64_t launches() const { return launches_.load(); }

 private:
  // A launch and a replacement decide under it, so of the two that start together exactly one
  // goes on. The flags stay atomics that everyone else reads without it.
  std::mutex slot_mutex_;
  std::atomic<uint64_t> launches_{0};
};

}  // namespace zern
