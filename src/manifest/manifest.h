#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zern {

// The Java runtime a pack needs.
struct Java {
  uint32_t major = 0;

  bool operator==(const Java&) const = default;
};

// One file of a pack.
struct FileEntry {
  std::string path;  // relative to the instance folder, "/" separated, as the manifest gives it
  std::string sha256;
  uint64_t size = 0;
  std::string url;
  std::string side;  // "server" marks a file only the game server uses
  bool optional = false;

  bool operator==(const FileEntry&) const = default;
};

// One signed pack release.
struct Manifest {
  std::string server;
  std::string version;
  std::string mc;
  std::string loader;
  Java java;
  std::vector<FileEntry> files;
  std::optional<std::string> forge_installer_sha256;

  bool operator==(const Manifest&) const = default;
};

// Where the verified manifest of the last successful pack sync is kept, under the instance.
inline constexpr std::string_view kStoredManifestPath = ".zern/manifest.json";

// Reads a Manifest from a JSON value: unknown keys ignored, required keys present and of their
// type, `major` a u32 and `size` a u64 written without fraction or exponent.
Result<Manifest> manifest_from_json(const nlohmann::json& value);

// Checks the signature of a downloaded manifest body against the build's pack-signing key and
// reads the Manifest from it. The release signature wins over one embedded in the body.
// Errors: Json when the body is not JSON or not a Manifest, Signature for everything else.
Result<Manifest> verify_manifest(std::string_view body, std::string_view release_signature);
// The same with the pack-signing key given (standard base64 of the 32-byte Ed25519 key).
Result<Manifest> verify_manifest(std::string_view body, std::string_view release_signature,
                                 std::string_view signing_key);
// The same, releasing the body as soon as it is parsed.
Result<Manifest> verify_manifest(std::string&& body, std::string_view release_signature,
                                 std::string_view signing_key);

// The compact JSON of the stored copy: declaration order, no whitespace, no signature and no
// unknown keys.
std::string serialize_manifest(const Manifest& manifest);

// Writes the stored copy into the instance folder (guarded and atomic).
Status write_manifest(const std::filesystem::path& instance, const Manifest& manifest);

// Reads the stored copy of the instance folder. Io when missing, Json when not a Manifest.
Result<Manifest> read_manifest(const std::filesystem::path& instance);

// The key under which a manifest path names a file: the path with its "." components dropped,
// so "a/./b" and "a/b" are one file. Nothing for a path that fails is_safe_relative_path or
// that names the instance folder itself (only "." components).
std::optional<std::string> manifest_path_key(std::string_view path);

}  // namespace zern
