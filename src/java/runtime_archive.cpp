#include "java/runtime_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/paths.h"
#include "base/text_split.h"

namespace zern {

namespace fs = std::filesystem;

namespace {

// A runtime is some hundred MiB; an archive that claims more is not one.
constexpr uint64_t kMaxUnpackedBytes = uint64_t{2} << 30;
constexpr uint64_t kMaxExpansion = 64;

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The entry's path relative to the destination: leading "/" dropped, "." parts dropped;
// nothing when it is empty or climbs with "..".
std::optional<fs::path> clean_entry_path(std::string_view name) {
  fs::path out;
  for (std::string_view part : split_text(name, '/')) {
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A symbolic link may point anywhere inside the destination, never out of it, and never through
// a link already unpacked: the text "l/.." climbs no higher than the link's folder, but with
// "l" a link to "." it leads out of the destination.
bool link_target_stays_inside(const fs::path& dest, const fs::path& relative_entry,
                              std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  fs::path at = relative_entry.parent_path();
  for (std::string_view part : split_text(target, '/')) {
    if (part == "..") {
      if (at.empty()) return false;
      at = at.parent_path();
    } else if (!part.empty() && part != ".") {
      at /= std::string(part);
      struct stat st;
      if (::lstat((dest / at).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
    }
  }
  return true;
}

// Links are checked as they are unpacked, but a later entry can still change where an earlier
// link leads (a folder replaced by a link): the finished tree is checked once more, by where
// each link really resolves.
Status links_resolve_inside(const fs::path& dest) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, ec); it != fs::end(it); it.increment(ec)) {
    if (ec) break;
    if (!it->is_symlink(ec)) continue;
    fs::path target = fs::read_symlink(it->path(), ec);
    fs::path resolved;
    if (!ec && target.is_relative())
      resolved = fs::weakly_canonical(it->path().parent_path() / target, ec);
    if (ec || resolved.empty() || !path_is_within(dest, resolved))
      return fail(LauncherError::io(
          fmt::format("link leads outside the runtime folder: {}", path_display(it->path()))));
  }
  if (ec) return fail(LauncherError::io(ec.message(), ec.value()));
  return {};
}

class Unpacker {
 public:
  Unpacker(bool zip) : zip_(zip) {}

  LauncherError error(std::string text) const {
    return zip_ ? LauncherError::archive(std::move(text)) : LauncherError::io(std::move(text));
  }
  LauncherError error_of(archive* a, std::string_view step) const {
    const char* text = archive_error_string(a);
    return error(fmt::format("{}: {}", step, text ? text : "unknown error"));
  }

  Status run(const fs::path& archive_path, const fs::path& dest) {
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    if (zip_) {
      archive_read_support_format_zip(reader.get());
    } else {
      archive_read_support_filter_gzip(reader.get());
      archive_read_support_format_tar(reader.get());
    }
    // Not being able to open the file is a file error whatever the format; anything but a
    // regular file (a FIFO planted under the runtime folder) is one too, rather than a wait.
    struct stat st;
    UniqueFd fd = open_regular(archive_path.c_str(), O_RDONLY, 0, &st);
    if (!fd) return fail(LauncherError::from_errno(errno));
    limit_ = std::min(kMaxUnpackedBytes, kMaxExpansion * static_cast<uint64_t>(st.st_size));
    if (archive_read_open_fd(reader.get(), fd.get(), 65536) != ARCHIVE_OK)
      return fail(error_of(reader.get(), "open"));

    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    // No owner, ACL, extended attribute or file flag is restored; links on disk are never
    // followed while writing.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    for (;;) {
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(reader.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return fail(error_of(reader.get(), "read"));

      const char* raw_name = archive_entry_pathname(entry);
      auto relative = clean_entry_path(raw_name ? raw_name : "");
      if (!relative) continue;
      if (const char* hardlink = archive_entry_hardlink(entry)) {
        auto link_relative = clean_entry_path(hardlink);
        if (!link_relative) continue;
        archive_entry_set_hardlink(entry, (dest / *link_relative).c_str());
      }
      if (archive_entry_filetype(entry) == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (!link_target_stays_inside(dest, *relative, target ? target : "")) continue;
      }
      archive_entry_set_pathname(entry, (dest / *relative).c_str());
      archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

      r = archive_write_header(writer.get(), entry);
      if (r < ARCHIVE_WARN) return fail(error_of(writer.get(), "write"));
      if (archive_entry_size(entry) > 0 && archive_entry_filetype(entry) == AE_IFREG) {
        TRY(count(static_cast<uint64_t>(archive_entry_size(entry))));
        TRY(copy_data(reader.get(), writer.get()));
      }
      if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
        return fail(error_of(writer.get(), "write"));
    }
    // Folder times and permissions are applied here, after all files are in.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
      return fail(error_of(writer.get(), "close"));
    return links_resolve_inside(dest);
  }

 private:
  // The entry's size is counted before its data is written, so an archive that would unpack to
  // far more than it could hold fails before the disk fills.
  Status count(uint64_t bytes) {
    if (bytes > limit_ - std::min(unpacked_, limit_))
      return fail(error(fmt::format("unpacked size exceeds {} bytes", limit_)));
    unpacked_ += bytes;
    return {};
  }

  Status copy_data(archive* reader, archive* writer) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      int r = archive_read_data_block(reader, &block, &size, &offset);
      if (r == ARCHIVE_EOF) return {};
      if (r < ARCHIVE_WARN) return fail(error_of(reader, "read"));
      if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN)
        return fail(error_of(writer, "write"));
    }
  }

  bool zip_;
  uint64_t limit_ = 0;
  uint64_t unpacked_ = 0;
};

bool named_zip(const fs::path& archive_path) {
  std::string name = archive_path.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.substr(dot + 1) == "zip";
}

}  // namespace

Status extract_runtime_archive(const fs::path& archive_path, const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(LauncherError::io(ec.message(), ec.value()));
  // Entries are written below the resolved folder, so no link above it is ever involved.
  fs::path resolved = fs::canonical(dest, ec);
  if (ec) return fail(LauncherError::io(ec.message(), ec.value()));
  return Unpacker(named_zip(archive_path)).run(archive_path, resolved);
}

}  // namespace zern
