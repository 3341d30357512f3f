#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/fd.h"
#include "net/http_client.h"
#include "update/bundle.h"
#include "update/minisign.h"
#include "update/semver.h"

namespace zern {

// The platform whose bundle this launcher installs.
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";

struct UpdaterSettings {
  // The feed: a JSON release file on https.
  std::string endpoint;
  // The base64 text of the minisign public-key file that signs the bundles.
  std::string pubkey;
  std::string current_version;
  // The executable an update replaces: the launcher's own file.
  std::filesystem::path target;
  std::shared_ptr<const HttpClient> http;
  // How fast the bundle must come.
  BundlePace pace{};
  // The most the feed may take: a few hundred bytes (1 MiB at most) must not hold the update
  // open either.
  std::chrono::milliseconds feed_time_limit = std::chrono::minutes(1);
};

// The feed address (the first of "endpoints") and the key ("pubkey") of the plug-in
// configuration's "updater" object; empty texts where they are missing, which Updater::build
// refuses.
UpdaterSettings updater_settings(const nlohmann::json& plugins, std::string current_version,
                                 std::filesystem::path target,
                                 std::shared_ptr<const HttpClient> http);

// A newer release found in the feed.
struct UpdateDescription {
  std::string version;
  std::string url;
  // The base64 text of the bundle's minisign signature file.
  std::string signature;
};

// The trusted comment a release's signature must carry, so that an old signed bundle cannot be
// offered under a newer version or for another platform.
std::string update_trusted_comment(std::string_view version);

// A release's bundle, downloaded and its signature verified; nothing is replaced yet.
class VerifiedBundle {
 private:
  friend class Updater;
  explicit VerifiedBundle(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Finds, verifies and installs launcher releases. Every failure is a Message error with an
// English text, but for a launcher folder that cannot be written, which has a Russian one.
class Updater {
 public:
  // Refuses a feed that is not https, a malformed key and a running version that is not a
  // semantic version.
  static Result<Updater> build(UpdaterSettings settings);

  // The feed's release when it is strictly newer than the running version, else nothing. A
  // stop requested through `stop` ends the request with Stopped.
  Result<std::optional<UpdateDescription>> check(std::stop_token stop = {}) const;

  // Downloads the bundle (on_chunk per received chunk, on_downloaded once the whole bundle is
  // in) and verifies its signature. A stop requested through `stop` ends the download with
  // Stopped; when `give_way` (may be null) says so, it ends and gives nothing.
  Result<std::optional<VerifiedBundle>> download(const UpdateDescription& update,
                                                 const UpdateProgress& on_chunk,
                                                 const std::function<void()>& on_downloaded,
                                                 std::stop_token stop = {},
                                                 const GiveWay& give_way = {}) const;

  // Replaces the executable with the one inside the bundle; a failure leaves it as it was.
  Status install(const VerifiedBundle& bundle) const;

 private:
  Updater(UpdaterSettings settings, MinisignKey key, SemVer current)
      : settings_(std::move(settings)), key_(key), current_(std::move(current)) {}

  UpdaterSettings settings_;
  MinisignKey key_;
  SemVer current_;
};

}  // namespace zern
