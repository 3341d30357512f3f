#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "net/http_client.h"

namespace zern {

// The most an update bundle, or the executable inside it, may hold.
inline constexpr uint64_t kMaxBundleBytes = uint64_t{256} << 20;

// Called once per received chunk with its length and the response's Content-Length, if any.
using UpdateProgress = std::function<void(uint64_t chunk, std::optional<uint64_t> total)>;

// Downloads an https URL (redirects to https only, at most 5) into an anonymous temporary file
// and returns it, positioned anywhere. A body beyond 256 MiB, an error status, a stall of the
// HTTP client's stall time and a broken-off transfer fail.
Result<UniqueFd> download_bundle(const HttpClient& http, const std::string& url,
                                 const UpdateProgress& on_chunk);

// Fails with a text for the player when the executable's folder cannot be written, so an
// update of a launcher installed where its user may not write changes nothing.
Status check_replaceable(const std::filesystem::path& target);

// Unpacks the bundle (a gzip-compressed tar whose one member is a regular file: the launcher
// executable) into a new file beside `target` (mode 0755, never through a link), syncs it and
// renames it over `target`. Links, "..", absolute names, a second member and anything over
// 256 MiB are refused and leave `target` as it was, with no new file left behind.
Status install_bundle(int bundle_fd, const std::filesystem::path& target);

}  // namespace zern
