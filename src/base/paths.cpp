#include "base/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/utf8.h"

namespace zern {

namespace {

LauncherError outside(const fs::path& p) {
  return LauncherError::message(fmt::format("Путь вне каталога данных: {}", path_display(p)));
}

LauncherError io_error(const std::error_code& ec) {
  return LauncherError::io(ec.message(), ec.value());
}

Result<fs::path> create_and_canonicalize(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(io_error(ec));
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) return fail(io_error(ec));
  return canonical;
}

// The components of a path that name something: "." and the empty ones left out.
std::vector<fs::path> named_parts(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& part : p)
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

// The components of `path` after `prefix`, when `path` begins with all of `prefix`'s.
std::optional<std::vector<fs::path>> parts_below(const fs::path& prefix, const fs::path& path) {
  std::vector<fs::path> outer = named_parts(prefix), inner = named_parts(path);
  if (outer.size() > inner.size() || !std::equal(outer.begin(), outer.end(), inner.begin()))
    return std::nullopt;
  return std::vector<fs::path>(inner.begin() + static_cast<std::ptrdiff_t>(outer.size()),
                               inner.end());
}

// Where `folder` lies relative to `base`, judged on the text alone (the base as written, or
// its resolved form). A folder that is not written below the base is refused before anything
// is created for it.
std::optional<std::vector<fs::path>> lexical_rest(const fs::path& base, const fs::path& folder) {
  if (auto rest = parts_below(base, folder)) return rest;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(base, ec);
  if (ec) return std::nullopt;
  return parts_below(resolved, folder);
}

// Walks `rest` down from the canonical base, resolving what exists (links included) and
// creating what is missing one folder at a time, but only while the walk is still inside the
// base: a link or ".." that leads out can be followed, never built on. Returns the canonical
// folder, or nullopt when it is (or would have to be created) outside the base. `resolved`,
// when given, gets the status of the directory the walk ended at.
Result<std::optional<fs::path>> walk_below(const fs::path& canonical_base,
                                           const std::vector<fs::path>& rest,
                                           struct stat* resolved = nullptr) {
  fs::path current = canonical_base;
  struct stat st;
  bool seen = false;  // `st` is the status of `current`
  for (const fs::path& part : rest) {
    if (part == "..") {
      // `current` is canonical, so its textual parent is its real parent.
      current = current.parent_path();
      seen = false;
      continue;
    }
    fs::path next = current / part;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(LauncherError::from_errno(errno));
      if (!path_is_within(canonical_base, current)) return std::optional<fs::path>();
      if (::mkdir(next.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(LauncherError::from_errno(errno));
      if (::lstat(next.c_str(), &st) != 0) return fail(LauncherError::from_errno(errno));
    }
    // A folder that is no link, below a canonical one, is canonical itself: only a link is
    // resolved, which costs a look at every component of the path.
    if (S_ISLNK(st.st_mode)) {
      if (::stat(next.c_str(), &st) != 0) return fail(LauncherError::from_errno(errno));
      if (!S_ISDIR(st.st_mode)) return fail(LauncherError::from_errno(ENOTDIR));
      std::error_code ec;
      current = fs::canonical(next, ec);
      if (ec) return fail(io_error(ec));
    } else {
      if (!S_ISDIR(st.st_mode)) return fail(LauncherError::from_errno(ENOTDIR));
      current = std::move(next);
    }
    seen = true;
  }
  if (!path_is_within(canonical_base, current)) return std::optional<fs::path>();
  if (resolved) {
    if (!seen && ::stat(current.c_str(), &st) != 0) return fail(LauncherError::from_errno(errno));
    *resolved = st;
  }
  return std::optional<fs::path>(current);
}

}  // namespace

fs::path default_data_root() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return fs::path(xdg) / "ZERN";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    // The password database is the fallback for an empty HOME.
    struct passwd pw;
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir)
      home = result->pw_dir;
  }
  if (home.empty()) return fs::path("ZERN");
  return fs::path(home) / ".local" / "share" / "ZERN";
}

Result<fs::path> ensure_inside_data_root(const fs::path& root, const fs::path& folder) {
  auto rest = lexical_rest(root, folder);
  if (!rest) return fail(outside(folder));
  fs::path canonical_root = TRY(create_and_canonicalize(root));
  auto canonical = TRY(walk_below(canonical_root, *rest));
  if (!canonical) return fail(outside(folder));
  return *canonical;
}

Status refuse_symlink(const fs::path& path) {
  TRY(regular_size_refusing_symlink(path));
  return {};
}

Result<uint64_t> regular_size_refusing_symlink(const fs::path& path, mode_t* type) {
  struct stat st;
  if (type) *type = 0;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return fail(LauncherError::from_errno(errno));
  }
  if (S_ISLNK(st.st_mode))
    return fail(LauncherError::message(fmt::format("Симлинк запрещён: {}", path_display(path))));
  if (type) *type = st.st_mode & S_IFMT;
  return S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

namespace {

// The checks of a target that need no file system; its folder and file name when it passes.
Result<std::pair<fs::path, fs::path>> split_target(const fs::path& target) {
  if (target.empty() || !target.is_absolute()) return fail(outside(target));
  fs::path parent = target.parent_path();
  fs::path name = target.filename();
  if (parent.empty() || parent == target || name.empty() || name == "." || name == "..")
    return fail(outside(target));
  return std::pair{std::move(parent), std::move(name)};
}

Result<fs::path> resolve_folder(const fs::path& base, const fs::path& parent,
                                struct stat* resolved = nullptr) {
  auto rest = lexical_rest(base, parent);
  if (!rest) return fail(outside(parent));
  fs::path canonical_base = TRY(create_and_canonicalize(base));
  auto canonical_parent = TRY(walk_below(canonical_base, *rest, resolved));
  if (!canonical_parent) return fail(outside(parent));
  return std::move(*canonical_parent);
}

}  // namespace

Result<fs::path> resolve_in_data_dir(const fs::path& base, const fs::path& target) {
  auto [parent, name] = TRY(split_target(target));
  fs::path joined = TRY(resolve_folder(base, parent)) / name;
  TRY(refuse_symlink(joined));
  return joined;
}

Result<struct stat> look_refusing_symlink(const OpenFolder& folder, const std::string& name) {
  struct stat st;
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail(LauncherError::from_errno(errno));
    st = {};
    return st;
  }
  if (S_ISLNK(st.st_mode)) {
    return fail(LauncherError::message(
        fmt::format("Симлинк запрещён: {}", path_display(folder.path / name))));
  }
  return st;
}

namespace {

// The folders whose descriptors a resolver keeps: the lanes of a download work in one folder
// at a time, a few at most.
constexpr size_t kKeptFolders = 16;

// The directory at `path`, opened without following a link there (and without reading it: the
// descriptor only leads to it), when it is the one of `dev` and `ino`; else nothing.
std::shared_ptr<const UniqueFd> open_directory_if(const fs::path& path, dev_t dev, ino_t ino) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) return nullptr;
  return std::make_shared<const UniqueFd>(std::move(fd));
}

}  // namespace

Result<OpenFolder> FolderResolver::open(const fs::path& target) {
  const fs::path parent = TRY(split_target(target)).first;
  std::optional<Folder> known;
  {
    std::lock_guard lock(mutex_);
    if (auto it = folders_.find(parent.native()); it != folders_.end()) known = it->second;
  }
  // Still the directory that was resolved: a folder replaced since (by a link, say, even one
  // to the same directory moved elsewhere) is resolved again. Looked at outside the lock: the
  // lanes of a download open every file's folder through one resolver.
  if (known && known->descriptor) {
    struct stat st;
    if (::lstat(known->canonical.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_dev == known->dev && st.st_ino == known->ino)
      return OpenFolder{std::move(known->descriptor), std::move(known->canonical)};
  } else if (known) {
    if (auto descriptor = open_directory_if(known->canonical, known->dev, known->ino)) {
      known->descriptor = descriptor;
      keep(parent.native(), *known);
      return OpenFolder{std::move(descriptor), std::move(known->canonical)};
    }
  }
  struct stat resolved;
  fs::path canonical = TRY(resolve_folder(base_, parent, &resolved));
  auto descriptor = open_directory_if(canonical, resolved.st_dev, resolved.st_ino);
  if (!descriptor) {
    return fail(LauncherError::io(
        fmt::format("the folder {} changed while it was opened", path_display(canonical))));
  }
  keep(parent.native(), Folder{canonical, resolved.st_dev, resolved.st_ino, descriptor});
  return OpenFolder{std::move(descriptor), std::move(canonical)};
}

void FolderResolver::keep(const std::string& parent, Folder folder) {
  std::lock_guard lock(mutex_);
  auto [it, added] = folders_.try_emplace(parent);
  const bool kept = !added && it->second.descriptor;
  it->second = std::move(folder);
  if (!kept) kept_.push_back(parent);
  while (kept_.size() > kKeptFolders) {
    if (auto oldest = folders_.find(kept_.front()); oldest != folders_.end())
      oldest->second.descriptor.reset();
    kept_.pop_front();
  }
}

Result<std::string> read_regular_file(const fs::path& path, uint64_t max_bytes,
                                      struct stat* opened) {
  struct stat own;
  struct stat& st = opened ? *opened : own;
  UniqueFd fd = open_regular(path.c_str(), O_RDONLY, 0, &st);
  if (!fd) {
    if (errno == ENXIO)
      return fail(
          LauncherError::io(fmt::format("not a regular file: {}", path_display(path)), ENXIO));
    return fail(LauncherError::from_errno(errno));
  }
  auto too_large = [&] {
    return fail(LauncherError::io(
        fmt::format("file too large: {} (over {} bytes)", path_display(path), max_bytes), EFBIG));
  };
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string bytes;
  if (st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  // One byte past the ceiling tells a file that grew beyond it since the look at its size (or
  // one whose size says nothing, as in /proc) from one that ends exactly there.
  char buf[65536];
  for (;;) {
    uint64_t room = max_bytes + 1 - bytes.size();
    ssize_t n = ::read(fd.get(), buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, room)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(LauncherError::from_errno(errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > max_bytes) return too_large();
  }
  return bytes;
}

Result<std::string> read_guarded(const fs::path& base, const fs::path& target, uint64_t max_bytes) {
  fs::path path = TRY(resolve_in_data_dir(base, target));
  TRY(refuse_symlink(path));
  return read_regular_file(path, max_bytes);
}

namespace {

// A writer's temporary file is named ".<target name>.<16 hex digits>.tmp" beside its target, and
// the writer holds an exclusive flock on it from just after creating it until it is renamed onto
// the target. A file of that name whose lock can be had at once was left by a writer that was
// killed: the kernel dropped its lock with its descriptors.
std::string temporary_prefix(const fs::path& path) {
  return fmt::format(".{}.", cut_at_char_boundary(path.filename().native(), 200));
}

bool is_temporary_of(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() != prefix.size() + 16 + kSuffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(kSuffix))
    return false;
  std::string_view digits = name.substr(prefix.size(), 16);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the temporary files of the target that no writer holds any more: regular files of
// this user, never a link or what one points to. A file that is not what was listed, or whose
// lock is held, stays.
void remove_stale_temporaries(const fs::path& path) {
  const std::string prefix = temporary_prefix(path);
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    if (!is_temporary_of(entry.filename().native(), prefix)) continue;
    struct stat listed, opened;
    if (::lstat(entry.c_str(), &listed) != 0 || !S_ISREG(listed.st_mode) ||
        listed.st_uid != ::geteuid())
      continue;
    UniqueFd fd = open_regular(entry.c_str(), O_RDONLY, 0, &opened);
    if (!fd || opened.st_dev != listed.st_dev || opened.st_ino != listed.st_ino ||
        ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
      continue;
    // Still the file whose lock is held now: a writer that created it just before this sweep
    // finds it gone once it has its lock, and starts over with another name.
    if (::lstat(entry.c_str(), &listed) == 0 && listed.st_dev == opened.st_dev &&
        listed.st_ino == opened.st_ino)
      ::unlink(entry.c_str());
  }
}

// Files become stale only when a process is killed while writing, so each target's folder is
// looked through once per process, at the target's first write: a folder may hold many files.
bool first_write_of(const fs::path& path) {
  static std::mutex mutex;
  static std::unordered_set<std::string> written;
  std::lock_guard lock(mutex);
  return written.insert(path.native()).second;
}

// A new temporary file for the target, created and locked. A sweep may take a file between its
// creation and its lock; then another name is tried.
Result<std::pair<UniqueFd, fs::path>> create_temporary(const fs::path& path) {
  // The temporary name is unique per call so two writers never share one temporary file, and
  // short enough that a target name of any allowed length still leaves room for it.
  static std::atomic<uint64_t> sequence{0};
  const std::string prefix = temporary_prefix(path);
  for (int attempt = 0;; ++attempt) {
    uint64_t nonce = 0;
    if (getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) nonce = static_cast<uint64_t>(getpid());
    nonce += sequence.fetch_add(1) << 48;
    fs::path tmp = path.parent_path() / fmt::format("{}{:016x}.tmp", prefix, nonce);
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail(LauncherError::from_errno(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // A file system without flock keeps its temporary files: no sweep can take them.
      if (errno != EWOULDBLOCK) return std::pair{std::move(fd), std::move(tmp)};
      // Otherwise a sweep holds it and removes it.
    } else if (struct stat own, named; ::fstat(fd.get(), &own) == 0 &&
                                       ::lstat(tmp.c_str(), &named) == 0 &&
                                       own.st_dev == named.st_dev && own.st_ino == named.st_ino) {
      return std::pair{std::move(fd), std::move(tmp)};
    }
    if (attempt == 3) return fail(LauncherError::from_errno(EAGAIN));
  }
}

// The bytes of a record that its reader, keeping to `max_bytes`, would refuse.
Status check_record_size(const fs::path& path, std::string_view bytes, uint64_t max_bytes) {
  if (bytes.size() <= max_bytes) return {};
  return fail(LauncherError::io(fmt::format("record too large: {} ({} bytes, over {} bytes)",
                                            path_display(path), bytes.size(), max_bytes),
                                EFBIG));
}

// write_guarded's write to a target already resolved under its base.
Status write_resolved(const fs::path& path, std::string_view bytes) {
  TRY(refuse_symlink(path));
  if (first_write_of(path)) remove_stale_temporaries(path);
  auto [fd, tmp] = TRY(create_temporary(path));
  auto abandon = [&](int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(LauncherError::from_errno(err));
  };
  if (!write_all(fd.get(), bytes.data(), bytes.size())) return abandon(errno);
  if (::fsync(fd.get()) != 0) return abandon(errno);
  // Renamed while its lock is still held, so no sweep takes it first; the bytes are on the disk
  // already, so what closing could still report no longer matters.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(errno);
  fd.reset();
  // Make the rename itself durable; a failure here leaves a complete file either way.
  UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

}  // namespace

Status write_guarded(const fs::path& base, const fs::path& target, std::string_view bytes,
                     uint64_t max_bytes) {
  TRY(check_record_size(target, bytes, max_bytes));
  return write_resolved(TRY(resolve_in_data_dir(base, target)), bytes);
}

namespace {

// Whether the regular file at `path` holds exactly `bytes`; false when it cannot be read.
bool holds_exactly(const fs::path& path, std::string_view bytes) {
  struct stat st;
  UniqueFd fd = open_regular(path.c_str(), O_RDONLY, 0, &st);
  if (!fd || static_cast<uint64_t>(st.st_size) != bytes.size()) return false;
  char buf[65536];
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, bytes.size() - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || bytes.compare(at, static_cast<size_t>(n), buf, static_cast<size_t>(n)) != 0)
      return false;
    at += static_cast<size_t>(n);
  }
  char more;
  return ::read(fd.get(), &more, 1) == 0;
}

}  // namespace

Status write_guarded_if_changed(const fs::path& base, const fs::path& target,
                                std::string_view bytes, uint64_t max_bytes) {
  TRY(check_record_size(target, bytes, max_bytes));
  fs::path path = TRY(resolve_in_data_dir(base, target));
  if (holds_exactly(path, bytes)) return {};
  return write_resolved(path, bytes);
}

Status rename_guarded(const fs::path& base, const fs::path& from, const fs::path& to) {
  fs::path src = TRY(resolve_in_data_dir(base, from));
  fs::path dst = TRY(resolve_in_data_dir(base, to));
  if (::rename(src.c_str(), dst.c_str()) != 0) return fail(LauncherError::from_errno(errno));
  return {};
}

}  // namespace zern
