/*
 * Confines the asset protocol to a growing list of folders, each kept as written and as resolved
 * on disk, under one mutex. A request is parsed into an absolute path and checked lexically
 * against either form of a folder. The file is then opened without blocking and checked again by
 * the real path of the open descriptor before it is returned.
 */
#include "shell/asset_scope.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/glib.h"
#include "base/paths.h"

namespace zern::shell {

namespace fs = std::filesystem;

namespace {

LauncherError refused(std::string why) {
  return LauncherError::io("asset refused: " + why);
}

}  // namespace

Result<fs::path> asset_url_path(std::string_view url) {
  constexpr std::string_view kPrefix = "asset://localhost/";
  if (!url.starts_with(kPrefix)) return fail(refused("not an asset URL"));
  std::string_view encoded = url.substr(kPrefix.size());
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  // GLib refuses a broken escape and an escaped NUL alike.
  const std::string segment(encoded);
  GCharPtr decoded(g_uri_unescape_segment(segment.c_str(), nullptr, nullptr));
  if (!decoded) return fail(refused("bad escape"));
  fs::path path(decoded.get());
  if (!path.is_absolute()) return fail(refused("relative path"));
  return path;
}

Status AssetScope::allow_dir(const fs::path& dir) {
  if (!dir.is_absolute()) return fail(LauncherError::io("asset scope needs an absolute folder"));
  std::error_code ec;
  fs::path real = fs::canonical(dir, ec);
  // A folder that does not exist yet resolves as far as it can, so it can be allowed before it is
  // made.
  if (ec) real = fs::weakly_canonical(dir, ec);
  if (ec) return fail(LauncherError::io(ec.message(), ec.value()));
  Folder folder{dir.lexically_normal(), std::move(real)};
  std::lock_guard lock(mutex_);
  // An entry equal in both forms is skipped, so adding the same folder twice keeps one entry.
  if (std::ranges::none_of(dirs_, [&](const Folder& known) {
        return known.given == folder.given && known.real == folder.real;
      }))
    dirs_.push_back(std::move(folder));
  return {};
}

bool AssetScope::contains_as_written(const fs::path& path) const {
  const fs::path normal = path.lexically_normal();
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(dirs_, [&](const Folder& dir) {
    return path_is_within(dir.given, normal) || path_is_within(dir.real, normal);
  });
}

bool AssetScope::contains_really(const fs::path& real_path) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(
      dirs_, [&](const Folder& dir) { return path_is_within(dir.real, real_path); });
}

Result<OpenedAsset> AssetScope::open(std::string_view url) const {
  const fs::path path = TRY(asset_url_path(url));
  if (!contains_as_written(path)) return fail(refused("outside the scope"));
  // O_NONBLOCK: a FIFO planted in the scope must not stall the window's thread.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(LauncherError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(LauncherError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(refused("not a regular file"));

  std::error_code ec;
  // Read through this process's descriptor link, not from path, so it names the file the
  // descriptor really refers to.
  const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
  if (ec) return fail(LauncherError::io(ec.message(), ec.value()));
  if (!real.is_absolute() || !contains_really(real)) return fail(refused("outside the scope"));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Blocking is restored only after the checks pass; if F_GETFL fails, the descriptor stays
  // non-blocking.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return OpenedAsset{std::move(fd), real, static_cast<uint64_t>(st.st_size)};
}

}  // namespace zern::shell
