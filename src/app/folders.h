#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/servers.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/settings.h"
#include "base/shell_services.h"

namespace zern {

// The command `open_folder`: opens `sub` (one of logs, mods, reports, screenshots,
// crash-reports) of the server's instance folder, or of the data directory when `server` is
// absent, in the desktop's file manager. The folder name is checked before the server id.
Status open_folder(const ServerDirectory& directory, Guarded<Settings>& settings,
                   ShellServices& shell, const std::optional<std::string>& server,
                   std::string_view sub);

// The command `list_screenshots`: the newest (at most 60) ".png" entries of the server's
// screenshot folder, as absolute canonical paths.
Result<std::vector<std::string>> list_screenshots(Guarded<Settings>& settings,
                                                  const ServerId& server);

// True when a must come before b: the later modification time (of the entry itself, not
// followed) first; an entry whose time cannot be read never comes first.
bool screenshot_newer_first(const std::filesystem::path& a, const std::filesystem::path& b);
// Stable sort, newest first; entries that compare equal keep their order.
void sort_screenshots(std::vector<std::filesystem::path>& entries);

// True when the name's extension (after the last dot, a leading dot not counting) is "png".
bool has_png_extension(std::string_view file_name);

}  // namespace zern
