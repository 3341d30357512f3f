#include "feedback/report_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "build_config.h"

namespace zern {

namespace fs = std::filesystem;

namespace {

struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ArchiveWriter = std::unique_ptr<archive, WriteDeleter>;

// Opens a folder or a file below an open folder without following a link.
UniqueFd open_below(int dir_fd, const char* name, int flags) {
  return UniqueFd(::openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

// The whole content of a regular file; nothing for anything else.
std::optional<std::string> read_regular(const UniqueFd& fd) {
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

// <folder>/<sub>/<name> read as above; nothing when any step is a link or not readable.
std::optional<std::string> read_game_file(const fs::path& folder, const char* sub,
                                          const char* name) {
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::nullopt;
  UniqueFd dir = open_below(root.get(), sub, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::nullopt;
  return read_regular(open_below(dir.get(), name, O_RDONLY));
}

// 1980-01-01 00:00:00 in local time: the ZIP writer stores entry times as local DOS times.
time_t earliest_zip_time() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

class ZipWriter {
 public:
  explicit ZipWriter(int fd) : fd_(fd), writer_(archive_write_new()), time_(earliest_zip_time()) {}

  Status open() {
    archive* a = writer_.get();
    if (!a || archive_write_set_format_zip(a) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a) != ARCHIVE_OK ||
        archive_write_open_fd(a, fd_) != ARCHIVE_OK)
      return fail(error());
    return {};
  }

  Status add(const std::string& name, std::string_view bytes) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    archive_entry_set_pathname_utf8(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_mtime(entry.get(), time_, 0);
    if (archive_write_header(writer_.get(), entry.get()) != ARCHIVE_OK) return fail(error());
    size_t done = 0;
    while (done < bytes.size()) {
      la_ssize_t n = archive_write_data(writer_.get(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) return fail(LauncherError::io(archive_error_string(writer_.get()) ?: "write"));
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Status finish() {
    if (archive_write_close(writer_.get()) != ARCHIVE_OK) return fail(error());
    return {};
  }

 private:
  LauncherError error() const {
    const char* text = writer_ ? archive_error_string(writer_.get()) : nullptr;
    return LauncherError::archive(text ? text : "the ZIP writer failed");
  }

  int fd_;
  ArchiveWriter writer_;
  time_t time_;
};

}  // namespace

std::string_view log_tail(std::string_view content, ReportArchiveMode mode) {
  if (mode == ReportArchiveMode::Capped && content.size() > kCappedLogBytes)
    return content.substr(content.size() - kCappedLogBytes);
  return content;
}

std::string archive_entry_name(std::string_view file_name) {
  std::string name = lossy_utf8(file_name);
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || byte < 0x20 || byte == 0x7F) c = '_';
  }
  return name;
}

std::optional<fs::path> newest_crash_report(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  DIR* listing = ::fdopendir(fd.get());
  if (!listing) return std::nullopt;
  const int dir_fd = fd.release();
  std::optional<std::string> best;
  struct timespec best_time {};
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    const struct timespec time = st.st_mtim;
    const bool newer_or_equal =
        !best || time.tv_sec > best_time.tv_sec ||
        (time.tv_sec == best_time.tv_sec && time.tv_nsec >= best_time.tv_nsec);
    if (newer_or_equal) {
      best = std::string(name);
      best_time = time;
    }
  }
  ::closedir(listing);
  if (!best) return std::nullopt;
  return dir / *best;
}

Result<fs::path> build_report_archive(const fs::path& data_directory,
                                      const fs::path& instance_folder, std::string_view output_text,
                                      std::string_view launcher_log_tail, ReportArchiveMode mode) {
  const fs::path reports = data_directory / "reports";
  std::error_code ec;
  fs::create_directories(reports, ec);
  if (ec) return fail(LauncherError::io(ec.message(), ec.value()));

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long seconds =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const fs::path path = reports / fmt::format("zern-report-{}.zip", seconds);

  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return fail(LauncherError::from_errno(errno));
  ZipWriter zip(file.get());
  TRY(zip.open());
  TRY(zip.add("launcher-output.log", log_tail(output_text, mode)));
  TRY(zip.add("launcher.log", log_tail(launcher_log_tail, mode)));
  if (auto latest = read_game_file(instance_folder, "logs", "latest.log"))
    TRY(zip.add("logs/latest.log", log_tail(*latest, mode)));
  if (mode == ReportArchiveMode::Full) {
    if (auto debug = read_game_file(instance_folder, "logs", "debug.log"))
      TRY(zip.add("logs/debug.log", *debug));
  }
  if (auto crash = newest_crash_report(instance_folder / "crash-reports")) {
    const std::string name = crash->filename().string();
    auto content = read_game_file(instance_folder, "crash-reports", name.c_str());
    if (!content)
      return fail(
          LauncherError::io(fmt::format("cannot read the crash report {}", path_display(*crash))));
    TRY(zip.add("crash-reports/" + archive_entry_name(name), log_tail(*content, mode)));
  }
  TRY(zip.add("system.txt", fmt::format("os=linux arch=x86_64 launcher={}\n", ZERN_VERSION)));
  TRY(zip.finish());
  if (::close(file.release()) != 0) return fail(LauncherError::from_errno(errno));
  return path;
}

}  // namespace zern
