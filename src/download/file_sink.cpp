#include "download/file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/paths.h"
#include "base/text_split.h"

namespace zern {

namespace fs = std::filesystem;

bool PartFiles::try_acquire(const fs::path& part) {
  std::lock_guard lock(mutex_);
  return paths_.insert(part.native()).second;
}

void PartFiles::release(const fs::path& part) {
  std::lock_guard lock(mutex_);
  paths_.erase(part.native());
}

namespace {

// The destination's text with its file name's extension (as std::filesystem sees one: from the
// last dot, unless that dot begins the name or the name is "..") replaced by ".part". Text
// only, so a list of tens of thousands of files makes no path objects for it.
std::string part_text_for(std::string_view dest) {
  const size_t slash = dest.rfind('/');
  const size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = dest.substr(name_at);
  const size_t dot = name.rfind('.');
  const bool extension = dot != std::string_view::npos && dot != 0 && name != "..";
  const std::string_view kept = dest.substr(0, extension ? name_at + dot : dest.size());
  std::string part;
  part.reserve(kept.size() + 5);  // exactly: tens of thousands of these are kept for a while
  part.append(kept).append(".part");
  return part;
}

}  // namespace

fs::path part_path_for(const fs::path& dest) {
  return part_text_for(dest.native());
}

namespace {

// True when the text is its own lexically normal form (no empty, "." or ".." component, no
// trailing separator), which is what destinations usually are.
bool is_lexically_normal(std::string_view text) {
  if (text.empty() || text.back() == '/') return false;
  if (text.front() == '/') text.remove_prefix(1);
  for (std::string_view part : split_text(text, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// The destination's lexically normal text: itself, or its normal form made in `storage`.
std::string_view normal_text(std::string_view dest, std::string& storage) {
  if (is_lexically_normal(dest)) return dest;
  storage = fs::path(dest).lexically_normal().native();
  return storage;
}

uint64_t text_hash(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

}  // namespace

PartNames::PartNames(size_t count, const std::function<std::string_view(size_t)>& dest) {
  // Every text is known by a 64-bit hash of it. Two different texts with one hash (about once
  // in 10^10 lists of 30,000 files) only make an item take its next free name: a name that is
  // taken is always seen as taken, so no two items ever get one name.
  std::unordered_set<uint64_t> taken;
  taken.reserve(count * 2);
  std::string storage;
  for (size_t i = 0; i < count; ++i) taken.insert(text_hash(normal_text(dest(i), storage)));
  for (size_t i = 0; i < count; ++i) {
    const std::string_view text = normal_text(dest(i), storage);
    std::string part = part_text_for(text);
    if (taken.contains(text_hash(part))) {
      const fs::path path(text);
      const std::string name = path.filename().native();
      fs::path next;
      for (int k = 0;; ++k) {
        next = path.parent_path() / (k == 0 ? name + ".part" : fmt::format("{}.{}.part", name, k));
        if (!taken.contains(text_hash(next.native()))) break;
      }
      part = next.native();
      unusual_.emplace(i, part.substr(part.rfind('/') + 1));
    }
    taken.insert(text_hash(part));
  }
}

fs::path PartNames::name(size_t index, std::string_view dest) const {
  if (auto it = unusual_.find(index); it != unusual_.end()) return it->second;
  std::string storage;
  const std::string part = part_text_for(normal_text(dest, storage));
  return part.substr(part.rfind('/') + 1);
}

namespace {

// The digest of no bytes at all, of the kind the item expects.
bool expects_empty_content(const ExpectedHash& expected) {
  switch (expected.kind) {
    case ExpectedHash::Kind::Sha256:
      return digest_matches(expected.hex,
                            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    case ExpectedHash::Kind::Sha1:
      return digest_matches(expected.hex, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    case ExpectedHash::Kind::None:
      break;
  }
  return false;
}

}  // namespace

uint64_t size_bound(const DownloadItem& item, uint64_t unsized_cap) {
  const bool sized = !item.size_unknown && (item.size > 0 || expects_empty_content(item.expected));
  if (sized) return item.size;
  return item.max_size > 0 ? item.max_size : unsized_cap;
}

uint64_t resume_offset(uint64_t part_size, uint64_t bound) {
  return part_size > bound ? 0 : part_size;
}

std::optional<uint64_t> body_limit(uint64_t bound, uint64_t resumed_offset,
                                   std::optional<uint64_t> content_length) {
  const uint64_t limit = bound == kNoLimit ? kNoLimit : bound - resumed_offset;
  if (!content_length) return limit;
  if (*content_length > limit) return std::nullopt;
  return *content_length;
}

LauncherError folder_in_the_way(std::string_view what, const fs::path& path) {
  return LauncherError::io(
      fmt::format("a folder is in the place of {} {}", what, path_display(path)), EISDIR);
}

bool is_folder_in_the_way(const LauncherError& error) {
  return error.kind() == ErrorKind::Io && error.sys_errno() == EISDIR;
}

Status look_at_destination(const OpenFolder& folder, const std::string& name) {
  const struct stat st = TRY(look_refusing_symlink(folder, name));
  if (S_ISDIR(st.st_mode)) return fail(folder_in_the_way("the file", folder.path / name));
  return {};
}

FileSink::FileSink(PartFiles& registry, OpenFolder folder, std::string name)
    : registry_(&registry),
      folder_(std::move(folder)),
      name_(std::move(name)),
      path_(folder_.path / name_) {}

Result<std::optional<FileSink>> FileSink::claim(PartFiles& registry, OpenFolder folder,
                                                std::string name, uint64_t bound, bool unlisted) {
  if (!registry.try_acquire(folder.path / name)) return std::optional<FileSink>();
  // The claim is the sink's from here on: it is let go when the sink goes, refused or not.
  FileSink sink(registry, std::move(folder), std::move(name));
  // Looked at once claimed, so that no other download of this process is still writing it.
  if (!unlisted) TRY(sink.look(bound));
  return std::optional<FileSink>(std::move(sink));
}

// Anything there but a regular file of this name alone is no beginning of the file, and would
// fail every attempt if it stayed: a FIFO, a socket or a device goes without being opened (an
// open may wait for the other end, or act on the device), and so does a file with other names
// (a hard link) or one longer than the bound; a folder is not emptied, and fails naming it; a
// link is refused.
Status FileSink::look(uint64_t bound) {
  const struct stat st = TRY(look_refusing_symlink(folder_, name_));
  const mode_t type = st.st_mode & S_IFMT;
  if (type == 0) return {};
  if (S_ISDIR(type)) return fail(folder_in_the_way("the temporary file", path_));
  const uint64_t size = S_ISREG(type) ? static_cast<uint64_t>(st.st_size) : 0;
  if (!S_ISREG(type) || st.st_nlink != 1 || resume_offset(size, bound) != size) {
    if (::unlinkat(folder_.fd(), name_.c_str(), 0) != 0 && errno != ENOENT)
      return fail(LauncherError::from_errno(errno));
    return {};
  }
  found_ = true;
  offset_ = size;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return {};
}

FileSink::FileSink(FileSink&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      offset_(other.offset_),
      found_(other.found_),
      made_(other.made_),
      written_(other.written_),
      dev_(other.dev_),
      ino_(other.ino_),
      size_(other.size_),
      file_(std::move(other.file_)),
      gathered_(std::move(other.gathered_)) {}

FileSink::~FileSink() {
  if (file_) (void)flush();
  file_.reset();
  if (registry_) registry_->release(path_);
}

Status FileSink::open(bool resumed) {
  if (file_) return {};
  // O_NONBLOCK: a FIFO planted at the temporary name since the claim fails the attempt at once
  // instead of holding it until a reader comes.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const int dir = folder_.fd();
  if (!found_) {
    file_ = UniqueFd(::openat(dir, name_.c_str(), kFlags | O_WRONLY | O_CREAT | O_EXCL, 0666));
    if (!file_) return fail(LauncherError::from_errno(errno));
    if (Status opened = note_opened(); !opened) {
      file_.reset();
      return opened;
    }
    size_ = 0;
    return {};
  }
  // The file the claim kept, opened without changing it: only once it is known to be that file
  // with no other name is it appended to, or emptied.
  file_ = UniqueFd(::openat(dir, name_.c_str(), kFlags | (resumed ? O_RDWR | O_APPEND : O_WRONLY)));
  if (!file_) return fail(LauncherError::from_errno(errno));
  const dev_t dev = dev_;
  const ino_t ino = ino_;
  if (Status opened = note_opened(); !opened || dev_ != dev || ino_ != ino) {
    file_.reset();
    return fail(LauncherError::io(
        fmt::format("the temporary file {} changed since it was looked at", path_display(path_))));
  }
  if (!resumed && ::ftruncate(file_.get(), 0) != 0) return fail(LauncherError::from_errno(errno));
  size_ = resumed ? offset_ : 0;
  return {};
}

// A regular file with no other name, or the attempt goes no further with it.
Status FileSink::note_opened() {
  struct stat st;
  if (::fstat(file_.get(), &st) != 0) return fail(LauncherError::from_errno(errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return fail(LauncherError::io(
        fmt::format("the temporary file {} is not a file of its own", path_display(path_))));
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return {};
}

UniqueFd FileSink::reopen_for_reading() const {
  UniqueFd reader(
      ::openat(folder_.fd(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened;
  if (!reader || ::fstat(reader.get(), &opened) != 0 || opened.st_dev != dev_ ||
      opened.st_ino != ino_)
    return UniqueFd();
  return reader;
}

namespace {

constexpr size_t kGatherUpTo = 256 << 10;

}  // namespace

Result<size_t> FileSink::write(const char* data, size_t size) {
  gathered_.append(data, size);
  if (gathered_.size() < kGatherUpTo) return 0;
  return flush();
}

Result<size_t> FileSink::flush() {
  const size_t size = gathered_.size();
  if (size == 0) return 0;
  const bool written = write_all(file_.get(), gathered_.data(), size);
  gathered_.clear();
  if (!written) return fail(LauncherError::from_errno(errno));
  written_ = true;
  size_ += size;
  return size;
}

Status FileSink::make_ahead() {
  if (found_ || file_) return {};
  TRY(open(false));
  made_ = true;
  return {};
}

void FileSink::drop_if_unwritten() {
  if (!made_ || written_ || !gathered_.empty()) return;
  file_.reset();
  ::unlinkat(folder_.fd(), name_.c_str(), 0);
  made_ = false;
}

void FileSink::discard() {
  gathered_.clear();
  file_.reset();
  ::unlinkat(folder_.fd(), name_.c_str(), 0);
  made_ = false;
}

Status FileSink::place_beside(const std::string& target) {
  TRY(flush());
  // What is moved is the file written: not another put at its name, nor one that has a second
  // name elsewhere or was written to by anyone else since.
  const int dir = folder_.fd();
  struct stat named;
  if (::fstatat(dir, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
      named.st_dev != dev_ || named.st_ino != ino_ || named.st_nlink != 1 ||
      static_cast<uint64_t>(named.st_size) != size_) {
    discard();
    return fail(LauncherError::io(
        fmt::format("the temporary file {} changed before it was placed", path_display(path_))));
  }
  if (::close(file_.release()) != 0) return fail(LauncherError::from_errno(errno));
  // The target is taken only when nothing is there, so a new file costs no look at a name that
  // is not there (which waits for the folder's lock while other files in it are made). What is
  // there is looked at first: a link is refused, a folder is in the way, anything else replaced.
  if (::renameat2(dir, name_.c_str(), dir, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EEXIST && errno != EINVAL && errno != ENOSYS)
    return fail(LauncherError::from_errno(errno));
  Status looked = look_at_destination(folder_, target);
  if (looked && ::renameat(dir, name_.c_str(), dir, target.c_str()) != 0)
    looked = fail(errno == EISDIR ? folder_in_the_way("the file", folder_.path / target)
                                  : LauncherError::from_errno(errno));
  // A folder stays where it is: what was written for it goes, so that the next sync does not
  // ask for a range past its end.
  if (!looked && is_folder_in_the_way(looked.error())) discard();
  return looked;
}

}  // namespace zern
