#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/guarded.h"
#include "base/settings.h"

namespace zern {

namespace fs = std::filesystem;

// Where the player's data lives under the settings: the data folder, and below it each
// server's instance folder and the shared runtime folder. The data root, which needs no
// settings, is default_data_root (base/paths.h).

// The data_dir setting when set and non-empty, else the data root.
fs::path effective_data_dir(const Settings& settings);
fs::path instance_dir(const Settings& settings, std::string_view server_id);
fs::path runtime_dir(const Settings& settings);

// The server's instance folder and the shared runtime folder of the current settings, created
// and in canonical form. Resolved under the settings lock, so a concurrent save cannot move the
// data directory meanwhile.
Result<fs::path> current_instance_dir(Guarded<Settings>& settings, std::string_view server_id);
Result<fs::path> current_runtime_dir(Guarded<Settings>& settings);

}  // namespace zern
