#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/update_control.h"
#include "download/transfer_job.h"
#include "minecraft/game_services.h"
#include "minecraft/launch_plan.h"
#include "net/http_client.h"

namespace zern {

// A download of a version file's download object ({url, sha1, size}); a missing or mistyped
// member gives the empty URL, no digest or size 0.
DownloadItem make_download_item(const nlohmann::json& download, const std::filesystem::path& dest);

// Brings the vanilla version `mc` and Forge `forge` into the shared runtime folder and returns
// what the command line needs. Files already present and intact are used as they are, so a
// second call on a complete installation makes no request.
Result<LaunchPlan> install_minecraft(const std::filesystem::path& runtime_folder,
                                     const std::filesystem::path& java_executable,
                                     std::string_view mc, std::string_view forge,
                                     const std::optional<std::string>& forge_installer_sha256,
                                     const HttpClient& client, PartFiles& parts,
                                     UpdateControl& control,
                                     const GameServices& services = GameServices());

}  // namespace zern
