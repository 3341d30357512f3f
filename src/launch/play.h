#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/servers.h"
#include "app/app.h"
#include "app/settings.h"
#include "base/error.h"

namespace zern {

class ShellServices;

// The command `play`: prepares the launch of the server's game and hands it to the game task,
// which reports from then on through `game-log` and `game-exit`. Returns once the task is
// spawned. Refusals and failures leave the launch slot and the "@prep:" entry free again.
Status play(App& app, ShellServices& shell, const std::string& server);

// The settings a launch uses: a copy with ram_mb, width and height brought into bounds.
Settings launch_settings_snapshot(const Settings& settings);

// -Xmx, -Xms and the pieces of jvm_args, from a clamped snapshot.
std::vector<std::string> launcher_jvm_arguments(const Settings& snapshot);

// --quickPlayMultiplayer host:port, the window size and --fullscreen when set.
std::vector<std::string> launcher_game_arguments(const ServerInfo& server,
                                                 const Settings& snapshot);

}  // namespace zern
