#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <cstdint>
#include <deque>
#include <memory>

#include "api/servers.h"
#include "auth/auth_state.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/settings.h"
#include "base/shell_services.h"
#include "base/threads.h"
#include "base/update_control.h"
#include "download/file_sink.h"
#include "minecraft/game_services.h"

namespace zern {

// What a launch takes of the shared state (App's fields of the same names) and of the
// launcher's wiring.
struct PlayState {
  std::shared_ptr<AppFlags> flags;
  Guarded<RunningOps>& running_ops;
  ServerDirectory directory;  // api_client and pack_latest, and the server-id check
  AuthState& auth_state;
  Guarded<Settings>& current_settings;
  Guarded<std::deque<std::string>>& game_output;
  const GameServices& game_services;
  std::shared_ptr<PartFiles> part_files;
  uint32_t max_ram_mb;
  ShellServices& shell;
  // Runs the game task.
  ThreadOwner& tasks;
  const BeforeRegistryInsert& before_registry_insert;
};

// The command `play`: prepares the launch of the server's game and hands it to the game task,
// which reports from then on through `game-log` and `game-exit`. Returns once the task is
// spawned. Refusals and failures leave the launch slot and the "@prep:" entry free again.
Status play(const PlayState& state, const std::string& server);

// The settings a launch uses: a copy with ram_mb (at most max_ram_mb), width and height brought
// into bounds.
Settings launch_settings_snapshot(const Settings& settings, uint32_t max_ram_mb);

// -Xmx, -Xms and the pieces of jvm_args, from a clamped snapshot.
std::vector<std::string> launcher_jvm_arguments(const Settings& snapshot);

// --quickPlayMultiplayer host:port, the window size and --fullscreen when set.
std::vector<std::string> launcher_game_arguments(const ServerInfo& server,
                                                 const Settings& snapshot);

}  // namespace zern
