/*
 * Downloads an update bundle over https into an unnamed temporary file and installs the one
 * executable it holds over a target file. download_bundle drives curl with a Sink that on_body and
 * on_transfer_info share: the body callback enforces the size limit and writes, and the progress
 * callback ends the transfer on a stop request, a give-way answer or a PaceWatch verdict.
 * install_bundle rewinds that file, checks the archive's single member, writes it into a NewFile
 * beside the target and renames it into place. check_replaceable can be called first, so an
 * unwritable folder fails before any download.
 */
#include "update/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/utf8.h"

namespace zern {

namespace fs = std::filesystem;

namespace {

// O_TMPFILE is tried first: it gives a file with no name at all. Where the file system refuses it,
// mkostemp creates a named file whose name is unlinked at once, so in both cases the data vanishes
// when the descriptor closes. A failed temporary-directory lookup falls back to /tmp.
UniqueFd anonymous_file() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  std::string name = (dir / "zern-update-XXXXXX").string();
  fd.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (fd) ::unlink(name.c_str());
  return fd;
}

// State shared by the two curl callbacks of one transfer; each flag records which callback ended
// it, so download_bundle can tell the causes apart after curl_easy_perform returns.
struct Sink {
  CURL* easy = nullptr;
  int fd = -1;
  const UpdateProgress* on_chunk = nullptr;
  uint64_t received = 0;
  bool too_large = false;
  bool write_failed = false;
  std::optional<uint64_t> total;
  bool started = false;
  std::optional<PaceWatch> pace;
  std::stop_token stop;
  std::optional<std::string> too_slow;
  bool stopped = false;
  const GiveWay* give_way = nullptr;
  bool gave_way = false;
};

// Called by the transfer several times a second, bytes or not: the place to end a download
// that falls behind its pace, that the closing launcher no longer waits for, or that gives way.
int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  // A nonzero return makes curl abort the transfer. The stop request is checked first, so a
  // closing launcher gets Stopped even when give_way or the pace would also end the transfer.
  if (sink->stop.stop_requested()) {
    sink->stopped = true;
    return 1;
  }
  // give_way points at a std::function that may be empty; it is asked only when it holds a
  // callable.
  if (*sink->give_way && (*sink->give_way)()) {
    sink->gave_way = true;
    return 1;
  }
  // The verdict is stored, not only tested, so download_bundle can report the reason.
  sink->too_slow = sink->pace->check(sink->received, std::chrono::steady_clock::now());
  return sink->too_slow ? 1 : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // Content-Length is read only once, with the first chunk; a declared length over kMaxBundleBytes
  // refuses the body before anything is written. A missing or negative length leaves total empty.
  if (!sink->started) {
    sink->started = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
      sink->total = static_cast<uint64_t>(length);
    if (sink->total && *sink->total > kMaxBundleBytes) {
      sink->too_large = true;
      return 0;
    }
  }
  // The running count covers bodies with no Content-Length or a wrong one: with 255 MiB received,
  // a 2 MiB chunk crosses the limit and is refused. Returning anything but n makes curl end the
  // transfer with a write error.
  if (sink->received + n > kMaxBundleBytes) {
    sink->too_large = true;
    return 0;
  }
  if (!write_all(sink->fd, data, n)) {
    sink->write_failed = true;
    return 0;
  }
  sink->received += n;
  if (*sink->on_chunk) (*sink->on_chunk)(n, sink->total);
  return n;
}

bool is_https(std::string_view url) {
  return ascii_lower(url.substr(0, 8)) == "https://";
}

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// A member name that names one file in the bundle's top folder.
bool plain_member_name(std::string_view name) {
  // One leading "./" is allowed, so "./zern" counts as "zern", while "a/b", "/zern", "." and ".."
  // are refused.
  if (name.starts_with("./")) name.remove_prefix(2);
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

LauncherError bundle_error(std::string why) {
  return LauncherError::message("the update bundle is refused: " + why);
}

// A new file beside the target is named ".<target name>.new-" and six random bytes in hex.
constexpr size_t kNewFileRandomBytes = 6;

std::string new_file_prefix(const fs::path& target) {
  return fmt::format(".{}.new-", target.filename().string());
}

// Only the exact shape NewFile creates matches: the prefix, then twelve lowercase hex digits. An
// uppercase or longer tail does not match.
bool is_new_file_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  return name.size() == 2 * kNewFileRandomBytes &&
         std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A kill while an update was written leaves its new file behind (tens of MiB each time):
// every such file of this user beside the target goes. Only regular files: a link, a folder or
// another user's file of that name stays.
void remove_stale_new_files(const fs::path& target) {
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> folder(::opendir(target.parent_path().c_str()));
  if (!folder) return;
  const std::string prefix = new_file_prefix(target);
  // All names are collected first and removed only after the listing is finished, so the folder is
  // not changed while readdir walks it.
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(folder.get()))
    if (is_new_file_name(entry->d_name, prefix)) stale.emplace_back(entry->d_name);
  const int fd = ::dirfd(folder.get());
  for (const std::string& name : stale) {
    struct stat st;
    // With AT_SYMLINK_NOFOLLOW a link is judged as itself, so it fails the regular-file test and
    // is kept.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    ::unlinkat(fd, name.c_str(), 0);
  }
}

// The new file beside the target; removed again unless it was renamed into place.
class NewFile {
 public:
  // O_EXCL with O_NOFOLLOW fails rather than open anything already at that name, a link included,
  // and leaves errno for the caller to read.
  explicit NewFile(const fs::path& target) {
    unsigned char random[kNewFileRandomBytes];
    randombytes_buf(random, sizeof random);
    std::string name = new_file_prefix(target);
    for (unsigned char b : random) name += fmt::format("{:02x}", b);
    path_ = target.parent_path() / name;
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  }
  ~NewFile() {
    // Only a file this object created is removed; if the open failed, there is no name of its own
    // to remove.
    if (!renamed_ && fd_) ::unlink(path_.c_str());
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  explicit operator bool() const { return static_cast<bool>(fd_); }

  // Makes the file executable whatever the umask, syncs it and renames it over the target.
  Status replace(const fs::path& target) {
    // fchmod sets 0755 exactly, because the mode given to open was reduced by the umask; fsync
    // puts the data on disk before the rename makes it visible.
    if (::fchmod(fd_.get(), 0755) != 0 || ::fsync(fd_.get()) != 0)
      return fail(LauncherError::from_errno(errno));
    // After a failed close the descriptor is released so UniqueFd does not close it again, the
    // file is unlinked here, and setting renamed_ stops the destructor from unlinking it a second
    // time.
    if (::close(fd_.get()) != 0) {
      fd_.release();
      ::unlink(path_.c_str());
      renamed_ = true;
      return fail(LauncherError::from_errno(errno));
    }
    fd_.release();
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      // errno is saved before unlink can overwrite it.
      const int error = errno;
      ::unlink(path_.c_str());
      renamed_ = true;
      return fail(LauncherError::from_errno(error));
    }
    renamed_ = true;
    // Syncing the folder makes the rename itself durable; a failure here is not reported, because
    // the file is already in place.
    UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return {};
  }

 private:
  fs::path path_;
  UniqueFd fd_;
  bool renamed_ = false;
};

LauncherError not_writable(const fs::path& folder) {
  return LauncherError::message(
      fmt::format("Нет права записи в папку лаунчера {}: обнови его так же, как устанавливал",
                  path_display(folder)));
}

}  // namespace

// The overall limit is checked first, on every call. The rate is judged only once a full window
// has passed, and over the whole span since that window began: at 16384 bytes a second, a span of
// 30000 ms needs 16384 * 30000 / 1000 = 491520 bytes. A window that passes starts the next one at
// now.
std::optional<std::string> PaceWatch::check(uint64_t received, TimePoint now) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  if (now - start_ >= pace_.overall)
    return fmt::format("the update download took longer than {} s",
                       duration_cast<seconds>(pace_.overall).count());
  const auto span = duration_cast<milliseconds>(now - window_start_);
  if (span < pace_.window) return std::nullopt;
  const uint64_t got = received - received_at_window_start_;
  const uint64_t needed = pace_.min_bytes_per_second * static_cast<uint64_t>(span.count()) / 1000;
  if (got < needed)
    return fmt::format(
        "the update download is too slow: {} bytes in {} ms, at least {} bytes a "
        "second are needed",
        got, span.count(), pace_.min_bytes_per_second);
  window_start_ = now;
  received_at_window_start_ = received;
  return std::nullopt;
}

Result<std::optional<UniqueFd>> download_bundle(const HttpClient& http, const std::string& url,
                                                const UpdateProgress& on_chunk,
                                                const BundlePace& pace, std::stop_token stop,
                                                const GiveWay& give_way) {
  // A URL that is not https is refused before any file or request exists.
  if (!is_https(url)) return fail(LauncherError::message("the update bundle is not on https"));
  UniqueFd file = anonymous_file();
  if (!file) return fail(LauncherError::from_errno(errno));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return fail(LauncherError::message("http client: cannot create a request"));
  CURL* h = easy.get();
  // The client's own settings go on first; any option set below replaces one of the same kind that
  // the client set.
  http.configure(h);
  Sink sink;
  sink.easy = h;
  sink.fd = file.get();
  sink.on_chunk = &on_chunk;
  sink.pace.emplace(pace, std::chrono::steady_clock::now());
  sink.stop = std::move(stop);
  sink.give_way = &give_way;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Only https is allowed, for the first request and for every redirect, so curl itself fails on a
  // redirect to http.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // FAILONERROR turns an HTTP status of 400 or above into a curl error, so no error page is stored
  // as a bundle.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_transfer_info);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
  // curl calls the progress callback only while NOPROGRESS is off.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(h);
  // The callbacks' flags are read before rc, because a transfer they end also leaves an error in
  // rc; the order of these checks decides which reason wins. Giving way is not an error: it
  // returns an empty optional.
  if (sink.stopped) return fail(LauncherError::stopped());
  if (sink.gave_way) return std::optional<UniqueFd>();
  if (sink.too_slow) return fail(LauncherError::message(*sink.too_slow));
  if (sink.too_large)
    return fail(LauncherError::message(
        fmt::format("the update bundle is larger than {} bytes", kMaxBundleBytes)));
  if (sink.write_failed) return fail(LauncherError::message("the update bundle cannot be stored"));
  if (rc != CURLE_OK)
    return fail(LauncherError::message(
        fmt::format("the update download failed ({}): {}", url,
                    error_buffer[0] ? error_buffer : curl_easy_strerror(rc))));
  return std::optional<UniqueFd>(std::move(file));
}

Status check_replaceable(const fs::path& target) {
  const fs::path folder = target.parent_path();
  // This only checks the folder's write permission at this moment; the install can still fail
  // later.
  if (::access(folder.c_str(), W_OK) != 0) return fail(not_writable(folder));
  return {};
}

Status install_bundle(int bundle_fd, const fs::path& target) {
  // The download leaves the file position at its end, so reading starts again from byte 0.
  if (::lseek(bundle_fd, 0, SEEK_SET) != 0) return fail(LauncherError::from_errno(errno));
  std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
  if (!reader) return fail(bundle_error("no archive reader"));
  archive* a = reader.get();
  // Only gzip and tar are enabled, so any other compression or format fails to open.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_fd(a, bundle_fd, 65536) != ARCHIVE_OK)
    return fail(bundle_error(archive_error_string(a) ?: "not a gzip tar"));

  archive_entry* entry = nullptr;
  // Everything about the member is checked from its header before a new file is created, so a
  // refused archive leaves nothing beside the target.
  if (archive_read_next_header(a, &entry) != ARCHIVE_OK)
    return fail(bundle_error(archive_error_string(a) ?: "no member"));
  const char* name = archive_entry_pathname(entry);
  if (!name || !plain_member_name(name))
    return fail(bundle_error(fmt::format("member name {}", name ? name : "(none)")));
  if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry))
    return fail(bundle_error("the member is not a regular file"));
  // The header must state a size within the limit; the data is counted against the same limit
  // again while it is read.
  if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0 ||
      static_cast<uint64_t>(archive_entry_size(entry)) > kMaxBundleBytes)
    return fail(bundle_error("the executable is too large"));

  // Stale files are removed before the new file exists, so the new file can never be taken for one
  // of them.
  remove_stale_new_files(target);
  NewFile out(target);
  if (!out) {
    // errno is read at once; the permission and read-only codes become the player's text about the
    // folder.
    const int error = errno;
    if (error == EACCES || error == EPERM || error == EROFS)
      return fail(not_writable(target.parent_path()));
    return fail(LauncherError::from_errno(error));
  }
  uint64_t written = 0;
  char buffer[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n < 0) return fail(bundle_error(archive_error_string(a) ?: "broken member"));
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    // written is updated before the test, so exactly 256 MiB passes and one byte more fails.
    if (written > kMaxBundleBytes) return fail(bundle_error("the executable is too large"));
    if (!write_all(out.fd(), buffer, static_cast<size_t>(n)))
      return fail(LauncherError::from_errno(errno));
  }
  if (written == 0) return fail(bundle_error("the executable is empty"));
  const int next = archive_read_next_header(a, &entry);
  // The archive must end right after its one member: a second header is refused, and so is a
  // broken end. Every return before replace lets NewFile remove its file.
  if (next == ARCHIVE_OK) return fail(bundle_error("more than one member"));
  if (next != ARCHIVE_EOF)
    return fail(bundle_error(archive_error_string(a) ?: "broken archive end"));
  return out.replace(target);
}

}  // namespace zern
