#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zern {

// What the last successful pack sync put into an instance folder. All texts empty and no files
// stands for "no install record".
struct Installed {
  std::string version;
  std::string manifest_sha256;  // as the release gave it, any letter case
  std::string forge;
  std::map<std::string, std::string> files;  // path -> expected SHA-256, in byte order of paths

  bool operator==(const Installed&) const = default;
};

inline constexpr std::string_view kInstallRecordPath = ".zern/installed.json";

// The record of the instance folder; the empty record when it is missing or unusable.
Installed read_installed(const std::filesystem::path& instance);

// Reads record bytes: an object with the four keys in any order (unknown keys ignored) or an
// array of the four values. Nothing when a key is missing, repeated or of the wrong type.
std::optional<Installed> decode_installed(std::string_view bytes);

// The file content: pretty JSON with two-blank indentation and no line end after the "}".
std::string serialize_installed(const Installed& record);

// Writes the bytes as the instance's record (guarded and atomic).
Status write_installed(const std::filesystem::path& instance, std::string_view bytes);

}  // namespace zern
