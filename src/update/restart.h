#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace zern {

// Records the arguments and the path of the running executable; the first thing main does,
// before an update can replace the file (after that /proc/self/exe names a deleted file).
void remember_launch(int argc, char** argv);

// The executable's path as read at start-up (empty when it could not be read).
const std::filesystem::path& own_executable();
const std::vector<std::string>& launch_arguments();

// Marks that the process, once its event loop has ended, starts again.
void request_restart();
bool restart_requested();

// Replaces the process with the executable at own_executable() (after an update, the new one),
// with the same arguments and environment and the same process id. Returns only on failure.
LauncherError exec_own_executable();

}  // namespace zern
