#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/paths.h"
#include "download/request.h"

namespace zern {

// Temporary files being written in this process. Two downloads that bring the same file into
// place (a shared runtime folder) take turns instead of writing one file at once. Its owner
// hands it to every download.
class PartFiles {
 public:
  // False when the file is being written already.
  bool try_acquire(const std::filesystem::path& part);
  void release(const std::filesystem::path& part);

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> paths_;
};

// The temporary name a download writes to: the extension replaced by "part" (x.jar -> x.part,
// x.tar.gz -> x.tar.part, .cfg -> .cfg.part, x -> x.part).
std::filesystem::path part_path_for(const std::filesystem::path& dest);

// Per-item temporary file names. The usual name replaces the extension with "part"; when that
// name is another item's temporary file or any item's destination (x.part itself, or x.jar
// beside x.part), the item gets the next free name of the form "<name>.part", "<name>.1.part",
// ... The choice depends only on the list, so an interrupted file is found again next time.
// Planned in one pass over the list, keeping only the names that are not the usual ones: a list
// of tens of thousands of files costs a few bytes per file while it is planned and nothing after.
class PartNames {
 public:
  PartNames() = default;
  // `dest(i)` is item i's destination; its text need only last until the next call.
  PartNames(size_t count, const std::function<std::string_view(size_t)>& dest);
  // The file name (no folder) of item `index`, whose destination is `dest`.
  std::filesystem::path name(size_t index, std::string_view dest) const;

 private:
  std::unordered_map<size_t, std::string> unusual_;
};

// The resume arithmetic of one attempt. A bound is the size a file must not exceed; kNoLimit
// when there is none.
inline constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
// An item's bound: its size; for an item without one, its own cap, or else `unsized_cap`. A
// size of 0 binds only an item that expects the digest of empty content: for any other item it
// says that no size is known.
uint64_t size_bound(const DownloadItem& item, uint64_t unsized_cap);
// Where an attempt resumes: the bytes of the temporary file, or 0 when it holds more than the
// whole file (it is then no beginning of it).
uint64_t resume_offset(uint64_t part_size, uint64_t bound);
// What one response may bring: the rest of the bound after a resumed offset, and no more than
// its own Content-Length; nothing when that length is over it.
std::optional<uint64_t> body_limit(uint64_t bound, uint64_t resumed_offset,
                                   std::optional<uint64_t> content_length);

// A folder where a file or its temporary file goes is nobody's to empty, and no further attempt
// can do better: such a failure is an Io error naming the path, and ends its job at once.
LauncherError folder_in_the_way(std::string_view what, const std::filesystem::path& path);
bool is_folder_in_the_way(const LauncherError& error);

// Looks at `name` in the folder before a file is fetched to go there: nothing or a file of any
// kind passes (it is replaced); a link is refused; a folder is in the way.
Status look_at_destination(const OpenFolder& folder, const std::string& name);

// One attempt's temporary file: claimed in the registry for as long as it lives, resumed where
// an earlier attempt left it, moved into place once whole. Everything it makes, opens, looks at
// and moves goes through the folder its attempt opened, so a folder swapped for a link meanwhile
// leads nothing elsewhere.
class FileSink {
 public:
  // Claims `name` in `folder`, the temporary file of a destination bounded by `bound`. What is
  // there and is no beginning of the file goes without being opened: a file longer than the
  // bound, a FIFO, a socket, a device, and a file with another name too (a hard link: what is
  // written to it would be written there too). Nothing when another download writes it right
  // now; a symbolic link is refused, a folder is in the way. `unlisted`: a listing of its folder
  // lacked it, so it is not looked at.
  static Result<std::optional<FileSink>> claim(PartFiles& registry, OpenFolder folder,
                                               std::string name, uint64_t bound,
                                               bool unlisted = false);
  FileSink(FileSink&& other) noexcept;
  FileSink& operator=(FileSink&&) = delete;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink();

  // The bytes already there: where the attempt resumes.
  uint64_t offset() const { return offset_; }
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return file_.get(); }
  // The open file once more, for reading (what is written is open for writing only); invalid
  // when its name in the folder no longer leads to it.
  UniqueFd reopen_for_reading() const;

  // Opens the file for the response: appended to when the host resumed it, else written anew.
  // Where the claim found nothing, the file is created and nothing is opened: whatever appeared
  // there since (a link, a FIFO, another run's file) fails the attempt, and the next attempt
  // looks at it. A file the claim kept must still be that file, with no other name, or the
  // attempt fails before anything of it is changed. A file made ahead is used as it is.
  Status open(bool resumed);
  // Where the claim found nothing (so nothing is resumed), creates the file ahead of the
  // response, while the request is on its way: the wait for the folder's lock, which the other
  // transfers in that folder take to make and place their files, is spent then rather than after
  // the response.
  Status make_ahead();
  // A file made ahead that nothing reached goes: an attempt that fails before its body leaves
  // nothing behind.
  void drop_if_unwritten();
  // Takes a piece of the body. Pieces are gathered and written a quarter of a mebibyte at a
  // time (a system call per piece of a few kilobytes costs a long body much of its time);
  // returns how many bytes reached the file with this piece.
  Result<size_t> write(const char* data, size_t size);
  // Writes what is gathered; returns how many bytes that was. What is gathered is also
  // written when the sink goes, unless it was discarded, so an attempt that fails leaves
  // what arrived for the next one to resume.
  Result<size_t> flush();
  bool gathering() const { return !gathered_.empty(); }
  // The file cannot be resumed (a range refused, a body past its size, a full disk): it goes.
  void discard();
  // Writes what is gathered, closes the file and moves it to `target`, a name in its folder.
  // What is moved must still be the file written: the same file at its name, with no other
  // name, holding exactly what was written; else it goes, and the attempt fails. The target is
  // taken where nothing is; a link there is refused, a folder is in the way (and the file goes),
  // anything else is replaced.
  Status place_beside(const std::string& target);

 private:
  FileSink(PartFiles& registry, OpenFolder folder, std::string name);
  // What the claim finds at the name.
  Status look(uint64_t bound);
  // Where the written file is, from the descriptor: for the checks of its name.
  Status note_opened();

  PartFiles* registry_;
  OpenFolder folder_;
  std::string name_;
  std::filesystem::path path_;  // the folder's path and the name: the claim, the messages
  uint64_t offset_ = 0;
  bool found_ = false;  // the claim kept a file there, of `dev_` and `ino_`
  bool made_ = false;
  bool written_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint64_t size_ = 0;  // what the file holds of what this sink resumed and wrote
  UniqueFd file_;
  std::string gathered_;
};

}  // namespace zern
