/*
 * Turns the plug-in configuration into UpdaterSettings, builds an Updater from them and runs its
 * three steps. check fetches the JSON feed under a size cap and a time limit, and returns a
 * release only when it is strictly newer than the running version. download first checks that the
 * target can be replaced and fetches the bundle into a descriptor. It then verifies the bundle's
 * minisign signature over the file's digest and a trusted comment tied to version and platform.
 * VerifiedBundle has a private constructor open only to Updater, so install receives only what
 * download returned.
 */
#include "update/updater.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "net/remote_json.h"

namespace zern {

namespace {

// A release file is a few hundred bytes.
constexpr size_t kFeedReplyCap = size_t{1} << 20;

LauncherError feed_error(std::string why) {
  return LauncherError::message("the update feed is unusable: " + why);
}

Result<std::array<uint8_t, 64>> hash_bundle(int fd) {
  // Reading starts at offset 0 whatever the descriptor's current position, and the whole file is
  // hashed in 64 KiB reads.
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(LauncherError::from_errno(errno));
  MinisignHasher hasher;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than failing the update.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(LauncherError::from_errno(errno));
    if (n == 0) break;
    hasher.update({buffer, static_cast<size_t>(n)});
  }
  return hasher.finish();
}

}  // namespace

UpdaterSettings updater_settings(const nlohmann::json& plugins, std::string current_version,
                                 std::filesystem::path target,
                                 std::shared_ptr<const HttpClient> http) {
  UpdaterSettings settings{{}, {}, std::move(current_version), std::move(target), std::move(http)};
  const nlohmann::json* updater =
      plugins.is_object() && plugins.contains("updater") ? &plugins["updater"] : nullptr;
  if (!updater || !updater->is_object()) return settings;
  if (auto endpoints = updater->find("endpoints"); endpoints != updater->end() &&
                                                   endpoints->is_array() && !endpoints->empty() &&
                                                   endpoints->front().is_string())
    settings.endpoint = endpoints->front().get<std::string>();
  if (auto pubkey = updater->find("pubkey"); pubkey != updater->end() && pubkey->is_string())
    settings.pubkey = pubkey->get<std::string>();
  return settings;
}

std::string update_trusted_comment(std::string_view version) {
  return fmt::format("zern-launcher version={} target={}", version, kUpdateTarget);
}

Result<Updater> Updater::build(UpdaterSettings settings) {
  if (ascii_lower(std::string_view(settings.endpoint).substr(0, 8)) != "https://")
    return fail(LauncherError::message("the update feed is not on https"));
  MinisignKey key = TRY(parse_minisign_public_key(settings.pubkey));
  auto current = parse_semver(settings.current_version);
  if (!current)
    return fail(LauncherError::message("the running version is not a semantic version: " +
                                       settings.current_version));
  if (!settings.http) return fail(LauncherError::message("the updater has no HTTP client"));
  return Updater(std::move(settings), key, std::move(*current));
}

Result<std::optional<UpdateDescription>> Updater::check(std::stop_token stop) const {
  std::atomic<bool> stopping{false};
  // The callback turns a stop request into the atomic handed to the fetch as cancelled; it is
  // unregistered when check returns.
  std::stop_callback on_stop(stop, [&stopping] { stopping = true; });
  const DocumentFetch feed_fetch{.reply_cap = kFeedReplyCap,
                                 .time_limit = settings_.feed_time_limit,
                                 .log_target = "updater",
                                 .cancelled = &stopping};
  RemoteDocument reply =
      TRY(fetch_remote_document(*settings_.http, settings_.endpoint, feed_fetch));
  if (reply.status < 200 || reply.status > 299)
    return fail(feed_error(fmt::format("status {}", reply.status)));
  // Without exceptions, a parse error gives a discarded value, which the is_object test refuses.
  auto feed = nlohmann::json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (!feed.is_object()) return fail(feed_error("not a JSON object"));
  auto version_field = feed.find("version");
  if (version_field == feed.end() || !version_field->is_string())
    return fail(feed_error("no version"));
  const std::string version = version_field->get<std::string>();
  auto offered = parse_semver(version);
  if (!offered) return fail(feed_error("the version is not a semantic version: " + version));
  // The versions are compared before the platform is read, so a feed that is not newer needs no
  // release for this platform. Example: running 1.2.0, a feed of 1.2.0 gives nothing, while
  // 1.3.0-rc.1 gives a description.
  if (compare_semver(*offered, current_) <= 0) return std::optional<UpdateDescription>();

  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return fail(feed_error("no platforms"));
  auto platform = platforms->find(std::string(kUpdateTarget));
  if (platform == platforms->end() || !platform->is_object())
    return fail(feed_error(fmt::format("no {} release", kUpdateTarget)));
  auto url = platform->find("url");
  auto signature = platform->find("signature");
  if (url == platform->end() || !url->is_string() || signature == platform->end() ||
      !signature->is_string())
    return fail(feed_error("the release has no url or no signature"));
  return std::optional<UpdateDescription>(
      UpdateDescription{version, url->get<std::string>(), signature->get<std::string>()});
}

Result<std::optional<VerifiedBundle>> Updater::download(const UpdateDescription& update,
                                                        const UpdateProgress& on_chunk,
                                                        const std::function<void()>& on_downloaded,
                                                        std::stop_token stop,
                                                        const GiveWay& give_way) const {
  // Checked before downloading, so a launcher folder that cannot be written fails without fetching
  // the bundle.
  TRY(check_replaceable(settings_.target));
  std::optional<UniqueFd> bundle = TRY(download_bundle(*settings_.http, update.url, on_chunk,
                                                       settings_.pace, std::move(stop), give_way));
  // No descriptor means give_way ended the download, and nothing is verified.
  if (!bundle) return std::optional<VerifiedBundle>();
  if (on_downloaded) on_downloaded();
  auto signature_file = decode_base64_strict(update.signature);
  if (!signature_file) return fail(LauncherError::message("the update signature is not base64"));
  MinisignSignature signature = TRY(parse_minisign_signature(*signature_file));
  const auto digest = TRY(hash_bundle(bundle->get()));
  TRY(verify_minisign(key_, signature, digest, update_trusted_comment(update.version)));
  return std::optional<VerifiedBundle>(VerifiedBundle(std::move(*bundle)));
}

Status Updater::install(const VerifiedBundle& bundle) const {
  return install_bundle(bundle.fd_.get(), settings_.target);
}

}  // namespace zern
