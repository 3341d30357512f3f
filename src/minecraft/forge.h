#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/update_control.h"
#include "download/transfer_job.h"
#include "minecraft/game_services.h"
#include "net/http_client.h"

namespace zern {

// Forge installers weigh a few MiB; a body beyond this is not one, whatever the host says.
inline constexpr uint64_t kInstallerSizeLimit = uint64_t{64} << 20;

// "<mc>-forge-<forge>", the version id Forge installs under.
std::string forge_version_id(std::string_view mc, std::string_view forge);

// The download of one library of a version file, when it applies here and has an artifact with
// a URL and a path. A path that would leave the libraries folder is an error.
Result<std::optional<DownloadItem>> library_item(const nlohmann::json& library,
                                                 const std::filesystem::path& libraries_folder);
Result<std::vector<DownloadItem>> collect_library_items(
    const nlohmann::json& libraries, const std::filesystem::path& libraries_folder);

// The last `n` lines of a text, newest first; lines end at "\n", a "\r" before it is dropped.
std::vector<std::string> tail_lines(std::string_view text, size_t n);
// Appends a tail (newest first) in text order.
void append_reversed(std::vector<std::string>& list, const std::vector<std::string>& tail);

// Makes sure Forge is installed (running its installer when its version file is missing),
// downloads the Forge version's libraries and returns its parsed version file. The installer
// may take as long as it needs; it ends with the launcher, and an install whose installer
// stop_forge_installers ended is Stopped.
Result<nlohmann::json> install_forge(const std::filesystem::path& runtime_folder,
                                     const std::filesystem::path& java_executable,
                                     std::string_view mc, std::string_view forge,
                                     const std::optional<std::string>& forge_installer_sha256,
                                     const HttpClient& client, PartFiles& parts,
                                     UpdateControl& control, const GameServices& services);

// Kills every Forge installer that runs now. The launcher's end calls it, so that an installer
// that hangs does not hold up the end or outlive the launcher.
void stop_forge_installers();

}  // namespace zern
