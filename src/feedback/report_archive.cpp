#include "feedback/report_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "build_config.h"
#include "log/log.h"

namespace zern {

namespace fs = std::filesystem;

namespace {

// How much of a file is read at once: all a streamed entry holds of it.
constexpr size_t kReadChunk = 262144;

// The most content an archive without Zip64 extensions holds: the mark at which libarchive
// itself gives a deflated entry of known size Zip64 fields. Below it, what deflate adds to
// bytes it cannot shrink and the headers still leave every size and offset in 32 bits.
constexpr uint64_t kZip32Content = 0xF0000000;

struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ArchiveWriter = std::unique_ptr<archive, WriteDeleter>;

// A regular file opened for reading, with its size at that moment: what is read of it.
struct OpenFile {
  UniqueFd fd;
  off_t size = 0;
};

// <instance>/<relative> as a file of the game: resolved inside the instance folder, never
// through a link, a regular file, and one with no other name, since a hard link planted there
// could be any file of the player's on that file system. Nothing when it is anything else.
std::optional<OpenFile> open_game_file(const fs::path& instance, const fs::path& relative) {
  const fs::path target = instance / relative;
  // Resolving creates missing folders; a folder the game has not made yet holds nothing.
  struct stat st;
  if (::lstat(target.parent_path().c_str(), &st) != 0) return std::nullopt;
  auto path = resolve_in_data_dir(instance, target);
  if (!path) return std::nullopt;
  UniqueFd fd = open_regular(path->c_str(), O_RDONLY, 0, &st);
  if (!fd || st.st_nlink != 1) return std::nullopt;
  return OpenFile{std::move(fd), st.st_size};
}

// Reads the bytes [from, to) of the file chunk by chunk into `sink`, and returns how many
// there were: fewer when the file has become shorter meanwhile. A failed read is Io.
template <typename Sink>
Result<off_t> read_range(const OpenFile& file, off_t from, off_t to, Sink&& sink) {
  auto buffer = std::make_unique<char[]>(kReadChunk);
  off_t at = from;
  while (at < to) {
    const size_t want = static_cast<size_t>(std::min<off_t>(to - at, kReadChunk));
    const ssize_t n = ::pread(file.fd.get(), buffer.get(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(LauncherError::from_errno(errno));
    if (n == 0) break;
    TRY(sink(std::string_view(buffer.get(), static_cast<size_t>(n))));
    at += n;
  }
  return at - from;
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

  // Left to itself the writer gives every entry of unknown size Zip64 fields, and a streaming
  // reader (OpenJDK 17's ZipInputStream, for one) then takes that entry's 64-bit data
  // descriptor for a 32-bit one and fails. Without `zip64` no entry has them, and content past
  // kZip32Content, which would need them, fails the write instead of making a corrupt archive.
  // With it, the streamed entries have them.
  Status open(bool zip64) {
    archive* a = writer_.get();
    if (!a || archive_write_set_format_zip(a) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a) != ARCHIVE_OK ||
        (!zip64 && archive_write_set_format_option(a, "zip", "zip64", nullptr) != ARCHIVE_OK) ||
        archive_write_open_fd(a, fd_) != ARCHIVE_OK)
      return fail(error());
    room_ = zip64 ? UINT64_MAX : kZip32Content;
    return {};
  }

  // Starts an entry; without a size its bytes may be written in pieces of any length.
  Status begin(const std::string& name, std::optional<size_t> size) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    archive_entry_set_pathname_utf8(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    if (size) archive_entry_set_size(entry.get(), static_cast<la_int64_t>(*size));
    archive_entry_set_mtime(entry.get(), time_, 0);
    if (archive_write_header(writer_.get(), entry.get()) != ARCHIVE_OK) return fail(error());
    return {};
  }

  Status write(std::string_view bytes) {
    if (bytes.size() > room_)
      return fail(LauncherError::archive("the archive has outgrown a ZIP file without Zip64"));
    room_ -= bytes.size();
    size_t done = 0;
    while (done < bytes.size()) {
      la_ssize_t n = archive_write_data(writer_.get(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) return fail(LauncherError::io(archive_error_string(writer_.get()) ?: "write"));
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Status add(const std::string& name, std::string_view bytes) {
    TRY(begin(name, bytes.size()));
    return write(bytes);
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
  uint64_t room_ = 0;
};

// The game's files of an archive, opened before anything is written: their sizes decide whether
// the archive may need Zip64.
struct GameFiles {
  std::optional<OpenFile> latest;
  std::optional<OpenFile> debug;
  std::optional<OpenFile> crash;
  std::string crash_entry;
};

Result<GameFiles> open_game_files(const fs::path& instance, ReportArchiveMode mode) {
  GameFiles files;
  files.latest = open_game_file(instance, "logs/latest.log");
  if (mode == ReportArchiveMode::Full) files.debug = open_game_file(instance, "logs/debug.log");
  if (auto crash = newest_crash_report(instance / "crash-reports")) {
    const std::string name = crash->filename().string();
    files.crash = open_game_file(instance, fs::path("crash-reports") / name);
    if (!files.crash)
      return fail(
          LauncherError::io(fmt::format("cannot read the crash report {}", path_display(*crash))));
    files.crash_entry = "crash-reports/" + archive_entry_name(name);
  }
  return files;
}

// How much of a game file goes into its entry before redaction, which seldom changes a log's
// length by much (when it does make an archive outgrow one without Zip64, the writer says so).
// Counted up to kZip32Content: one that large already needs Zip64.
uint64_t game_entry_size(const std::optional<OpenFile>& file, ReportArchiveMode mode) {
  if (!file) return 0;
  const uint64_t cap = mode == ReportArchiveMode::Capped ? kCappedLogBytes : kZip32Content;
  return std::min(static_cast<uint64_t>(file->size), cap);
}

// A file of the game as an entry, redacted as the launcher's own log is: a mod may print
// anything, tokens included. Below Capped the file streams through chunk by chunk. At Capped
// only its last 2 MiB are read; when they begin inside a line, that line is left out, since
// the key of a secret on it may lie before the cut; the redacted text is cut to 2 MiB again.
Status add_game_file(ZipWriter& zip, const std::string& name, const OpenFile& file,
                     ReportArchiveMode mode) {
  TRY(zip.begin(name, std::nullopt));
  std::string redacted;
  if (mode == ReportArchiveMode::Capped) {
    const off_t start = std::max<off_t>(0, file.size - static_cast<off_t>(kCappedLogBytes));
    // With the byte before the window, which tells whether the window begins a line.
    const off_t from = start > 0 ? start - 1 : 0;
    std::string bytes;
    bytes.reserve(static_cast<size_t>(file.size - from));
    TRY(read_range(file, from, file.size, [&](std::string_view chunk) -> Status {
      bytes.append(chunk);
      return {};
    }));
    std::string_view lines = bytes;
    if (start > 0) {
      const size_t line_end = lines.find('\n');
      lines = line_end == std::string_view::npos ? std::string_view() : lines.substr(line_end + 1);
    }
    redacted = redact_secrets(lines);
    return zip.write(log_tail(redacted, mode));
  }
  SecretRedactor redactor;
  TRY(read_range(file, 0, file.size, [&](std::string_view chunk) -> Status {
    redacted.clear();
    redactor.feed(chunk, redacted);
    return zip.write(redacted);
  }));
  redacted.clear();
  redactor.finish(redacted);
  return zip.write(redacted);
}

// The archive's file, created or emptied. Never a link, nor a FIFO, whose open would wait for a
// reader (the names are predictable by the second), nor a file with another name elsewhere,
// which emptying it would destroy.
Result<UniqueFd> create_archive_file(const fs::path& path) {
  struct stat st;
  UniqueFd fd = open_regular(path.c_str(), O_WRONLY | O_CREAT, 0666, &st);
  if (!fd) {
    const int err = errno;
    return fail(LauncherError::io(
        fmt::format("cannot create {}: {}", path_display(path), std::strerror(err)), err));
  }
  if (st.st_nlink != 1)
    return fail(LauncherError::io(
        fmt::format("{} has another name; it is not overwritten", path_display(path))));
  if (::ftruncate(fd.get(), 0) != 0) return fail(LauncherError::from_errno(errno));
  return fd;
}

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
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink != 1)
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

Result<fs::path> reports_folder(const fs::path& data_directory) {
  return ensure_inside_data_root(data_directory, data_directory / "reports");
}

Result<std::string> read_whole_regular_file(const fs::path& path) {
  struct stat st;
  OpenFile file{open_regular(path.c_str(), O_RDONLY, 0, &st), 0};
  if (!file.fd) {
    const int err = errno;
    return fail(LauncherError::io(
        fmt::format("cannot open {}: {}", path_display(path), std::strerror(err)), err));
  }
  file.size = st.st_size;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(file.size));
  const off_t read = TRY(read_range(file, 0, file.size, [&](std::string_view chunk) -> Status {
    bytes.append(chunk);
    return {};
  }));
  if (read != file.size)
    return fail(LauncherError::io(fmt::format("{} became shorter while read", path_display(path))));
  return bytes;
}

Result<fs::path> build_report_archive(const fs::path& data_directory,
                                      const fs::path& instance_folder, std::string_view output_text,
                                      std::string_view launcher_log_tail, ReportArchiveMode mode) {
  const fs::path folder = TRY(reports_folder(data_directory));
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long seconds =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const std::string file_name = fmt::format("zern-report-{}.zip", seconds);

  UniqueFd file = TRY(create_archive_file(folder / file_name));
  const GameFiles game = TRY(open_game_files(instance_folder, mode));
  const std::string_view output = log_tail(output_text, mode);
  const std::string_view tail = log_tail(launcher_log_tail, mode);
  const std::string system = fmt::format("os=linux arch=x86_64 launcher={}\n", ZERN_VERSION);
  const uint64_t content = output.size() + tail.size() + system.size() +
                           game_entry_size(game.latest, mode) + game_entry_size(game.debug, mode) +
                           game_entry_size(game.crash, mode);
  ZipWriter zip(file.get());
  TRY(zip.open(content >= kZip32Content));
  TRY(zip.add("launcher-output.log", output));
  TRY(zip.add("launcher.log", tail));
  if (game.latest) TRY(add_game_file(zip, "logs/latest.log", *game.latest, mode));
  if (game.debug) TRY(add_game_file(zip, "logs/debug.log", *game.debug, mode));
  if (game.crash) TRY(add_game_file(zip, game.crash_entry, *game.crash, mode));
  TRY(zip.add("system.txt", system));
  TRY(zip.finish());
  if (::close(file.release()) != 0) return fail(LauncherError::from_errno(errno));
  return data_directory / "reports" / file_name;
}

}  // namespace zern
