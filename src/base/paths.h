#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/fd.h"
#include "base/path_text.h"

namespace zern {

namespace fs = std::filesystem;

// ZERN in the user's data folder (XDG_DATA_HOME, else ~/.local/share); creates nothing.
fs::path default_data_root();

// Creates root and folder and returns the canonical folder, which must be the root or lie
// below it. A folder that is lexically outside the root is refused before anything is made.
Result<fs::path> ensure_inside_data_root(const fs::path& root, const fs::path& folder);

// Fails when the path itself (not following it) is a symbolic link; a missing path passes.
Status refuse_symlink(const fs::path& path);
// The same, telling the size of a regular file found there (0 for a missing path or anything
// else), from the one look; `type`, when given, gets what is there (its S_IF bits of st_mode, 0
// for a missing path).
Result<uint64_t> regular_size_refusing_symlink(const fs::path& path, mode_t* type = nullptr);

// A folder opened for one piece of work: what is made, looked at and moved there goes through
// its descriptor (openat, fstatat, renameat2), so a folder swapped for a link meanwhile
// redirects none of it. `path` is where it was opened, for the names in messages and claims.
struct OpenFolder {
  std::shared_ptr<const UniqueFd> descriptor;  // shared by the work in that folder at one time
  fs::path path;
  int fd() const { return descriptor->get(); }
};
// What is at `name` in the folder, not following a link there: its status (st_mode 0 for
// nothing). A link is refused, naming it.
Result<struct stat> look_refusing_symlink(const OpenFolder& folder, const std::string& name);

// An absolute target as a path whose folders are resolved under the base and whose last
// component is not a symbolic link. Parent folders are created.
Result<fs::path> resolve_in_data_dir(const fs::path& base, const fs::path& target);

// The folders of many files under one base, each resolved as resolve_in_data_dir resolves a
// target's folder, once: the first target in a folder goes through the whole resolution; later
// ones reuse the resolved folder while it is still the same directory, and otherwise are
// resolved anew. Refusals are never remembered. Safe to share between threads.
class FolderResolver {
 public:
  explicit FolderResolver(fs::path base) : base_(std::move(base)) {}
  const fs::path& base() const { return base_; }
  // The folder of an absolute target below the base, resolved (created where missing) and
  // opened without following a link at its place; the target itself is not looked at. What is
  // opened is checked to be the directory resolved (same device and inode), so a folder swapped
  // since the resolution is never the one handed out. The descriptors of the last few folders
  // opened are kept and handed out again while a look at the folder's path finds that very
  // directory there (the descriptor holds it, so no other directory can have its inode): the
  // files of one folder cost one look each, not an open, a look and a close.
  Result<OpenFolder> open(const fs::path& target);

 private:
  struct Folder {
    fs::path canonical;
    dev_t dev;
    ino_t ino;
    std::shared_ptr<const UniqueFd> descriptor;  // while it is among the kept ones
  };
  // Remembers the folder resolved for `parent` with its descriptor, and lets go of the oldest
  // descriptor kept beyond the few.
  void keep(const std::string& parent, Folder folder);
  fs::path base_;
  std::mutex mutex_;
  std::unordered_map<std::string, Folder> folders_;
  std::deque<std::string> kept_;  // the folders whose descriptors are kept, oldest first
};

// What a reader takes in when it names no ceiling of its own: the stored manifest, the install
// records and the game's own files. Twice the 32 MiB a fetched document may have, since the
// stored manifest is at most a third longer than the one fetched; a record of tens of thousands
// of files takes a few MiB (32,000 take some 3 MiB). A file planted beyond it is not taken in at
// every server list.
inline constexpr uint64_t kDefaultReadCeiling = uint64_t{64} << 20;
// What a reader of a small record takes in (the settings, the client id, the API base): each
// holds a line or a few members, well under a kibibyte.
inline constexpr uint64_t kSmallRecordReadCeiling = uint64_t{64} << 10;

// The whole content of a regular file under the base. Anything else there (a FIFO, a device, a
// socket, a folder) is unreadable, as a damaged file is, and never waits on its other end; so is
// a file of more than `max_bytes`, which is never read whole: a huge file planted there must not
// take the memory of the process.
Result<std::string> read_guarded(const fs::path& base, const fs::path& target,
                                 uint64_t max_bytes = kDefaultReadCeiling);
// The same for a file whose place is fixed and needs no resolving: opened through open_regular,
// read to its end, and never more than `max_bytes + 1` bytes of it, even while it grows.
// `opened`, when given, gets what the opened file's fstat said.
Result<std::string> read_regular_file(const fs::path& path,
                                      uint64_t max_bytes = kDefaultReadCeiling,
                                      struct stat* opened = nullptr);
// Replaces the file atomically: a crash or a full disk leaves the old content or the new one.
// The first write of a target in a process also removes the temporary files that writers of it
// killed before their rename left beside it. `max_bytes` is the ceiling its reader keeps to:
// more bytes than that are refused and the old file stays, since a record written must load
// again (a reader that refused it would take its defaults instead).
Status write_guarded(const fs::path& base, const fs::path& target, std::string_view bytes,
                     uint64_t max_bytes = kDefaultReadCeiling);
// write_guarded, unless the target is a regular file holding exactly these bytes already: a
// record of megabytes rewritten unchanged by every sync would cost a sync to disk each time.
Status write_guarded_if_changed(const fs::path& base, const fs::path& target,
                                std::string_view bytes, uint64_t max_bytes = kDefaultReadCeiling);
Status rename_guarded(const fs::path& base, const fs::path& from, const fs::path& to);

}  // namespace zern
