#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "net/http_client.h"

namespace zern {

// The most an update bundle, or the executable inside it, may hold.
inline constexpr uint64_t kMaxBundleBytes = uint64_t{256} << 20;

// Called once per received chunk with its length and the response's Content-Length, if any.
using UpdateProgress = std::function<void(uint64_t chunk, std::optional<uint64_t> total)>;

// Asked several times a second while a bundle comes in: true ends the download.
using GiveWay = std::function<bool()>;

// The pace a bundle must keep. No other self-update starts while one downloads, so a host that
// sends a byte now and then must not hold the update open: on average at least
// `min_bytes_per_second` over each `window`, and the whole bundle within `overall`, which lets
// the largest bundle accepted (256 MiB) come over a line of 1 Mbit/s (36 minutes).
struct BundlePace {
  uint64_t min_bytes_per_second = 16 * 1024;
  std::chrono::milliseconds window = std::chrono::seconds(30);
  std::chrono::milliseconds overall = std::chrono::minutes(40);
};

// Holds one download to its pace, on whatever clock the caller reads.
class PaceWatch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  PaceWatch(BundlePace pace, TimePoint start) : pace_(pace), start_(start), window_start_(start) {}
  // `received`: the bytes in so far, at `now`. Nothing while the pace is kept, else why the
  // download must end.
  std::optional<std::string> check(uint64_t received, TimePoint now);

 private:
  BundlePace pace_;
  TimePoint start_;
  TimePoint window_start_;
  uint64_t received_at_window_start_ = 0;
};

// Downloads an https URL (redirects to https only, at most 5) into an anonymous temporary file
// and returns it, positioned anywhere. A body beyond 256 MiB, an error status, a download that
// falls behind `pace` and a broken-off transfer fail; a stop requested through `stop` (the
// launcher is closing) ends it with Stopped. When `give_way` (may be null) says so, the
// download ends and gives nothing.
Result<std::optional<UniqueFd>> download_bundle(const HttpClient& http, const std::string& url,
                                                const UpdateProgress& on_chunk,
                                                const BundlePace& pace = {},
                                                std::stop_token stop = {},
                                                const GiveWay& give_way = {});

// Fails with a text for the player when the executable's folder cannot be written, so an
// update of a launcher installed where its user may not write changes nothing.
Status check_replaceable(const std::filesystem::path& target);

// Unpacks the bundle (a gzip-compressed tar whose one member is a regular file: the launcher
// executable) into a new file beside `target` (mode 0755, never through a link), syncs it and
// renames it over `target`. Links, "..", absolute names, a second member and anything over
// 256 MiB are refused and leave `target` as it was, with no new file left behind. New files
// an earlier install left there when it was killed go first.
Status install_bundle(int bundle_fd, const std::filesystem::path& target);

}  // namespace zern
