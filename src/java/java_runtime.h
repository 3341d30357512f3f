#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/update_control.h"
#include "download/file_sink.h"
#include "net/http_client.h"

namespace zern {

// The Java executable for the game and the Forge installer: the configured one when set,
// otherwise the runtime of that major version under `runtime_folder`/java, fetched from
// the Adoptium API at `adoptium_api_base` when missing. The result is absolute.
Result<std::filesystem::path> ensure_java(const HttpClient& client, PartFiles& parts,
                                          const std::filesystem::path& runtime_folder,
                                          const std::optional<std::string>& java_path,
                                          uint32_t major, UpdateControl& control,
                                          std::string_view adoptium_api_base);

// The Java binary of a runtime folder: directly inside it, or inside one of its sub-folders
// (the first the file system lists that has one).
std::optional<std::filesystem::path> find_java_binary(const std::filesystem::path& dir);

// bin/java, then Contents/Home/bin/java directly inside `dir`: the first that exists.
std::optional<std::filesystem::path> probe_java_binary(const std::filesystem::path& dir);

}  // namespace zern
