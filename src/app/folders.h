#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zern {

struct App;
class ShellServices;

// The server's instance folder, created and in canonical form. The id is validated first
// (validate_server's error is returned unchanged, before any folder is touched); the folder is
// made under the settings lock, so a concurrent save cannot move the data directory meanwhile.
Result<std::filesystem::path> server_instance_dir(App& app, std::string_view server_id);

// The shared runtime folder, created and in canonical form, made under the settings lock.
Result<std::filesystem::path> server_runtime_dir(App& app);

// The command `open_folder`: opens `sub` (one of logs, mods, reports, screenshots,
// crash-reports) of the server's instance folder, or of the data directory when `server` is
// absent, in the desktop's file manager.
Status open_folder(App& app, ShellServices& shell, const std::optional<std::string>& server,
                   std::string_view sub);

// The command `list_screenshots`: the newest (at most 60) ".png" entries of the server's
// screenshot folder, as absolute canonical paths.
Result<std::vector<std::string>> list_screenshots(App& app, std::string_view server);

// True when a must come before b: the later modification time (of the entry itself, not
// followed) first; an entry whose time cannot be read never comes first.
bool screenshot_newer_first(const std::filesystem::path& a, const std::filesystem::path& b);
// Stable sort, newest first; entries that compare equal keep their order.
void sort_screenshots(std::vector<std::filesystem::path>& entries);

// True when the name's extension (after the last dot, a leading dot not counting) is "png".
bool has_png_extension(std::string_view file_name);

}  // namespace zern
