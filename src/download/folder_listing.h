#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zern::transfer {

// The names one folder held when it was listed, kept as sorted 64-bit hashes: eight bytes a
// name, so a folder of tens of thousands of files costs a few hundred kilobytes while it is
// worked.
class Listing {
 public:
  // True when the folder held nothing of this name when it was listed. Two names with one hash
  // only make a missing name look present, which costs a look at it.
  bool lacks(std::string_view name) const;

 private:
  friend class FolderListings;
  std::vector<uint64_t> names_;
};

// The folders of one download list, each listed once, when the list first finds a file missing
// in it: the names a listing lacks need no look of their own (a file that is not there is
// neither opened to be checked nor looked up before its temporary file is made). A lookup of a
// name that is not there waits for the folder's lock while the other transfers in that folder
// create and rename their files, which is most of what a list of many small files costs.
//
// A listing is only ever trusted to say what is not there, and only before anything of the job
// is written: a name that appears later (another run placing its file) costs at most a second
// download of that file, since links are refused where files are made and moved into place.
// Listings are dropped, least recently used first, beyond a few tens of thousands of names.
class FolderListings {
 public:
  // The listing of `folder` (its text as a destination gives it), when there is one.
  std::shared_ptr<const Listing> find(std::string_view folder);
  // The listing of `folder`, made now when there is none; nothing while another thread makes
  // it, or when the folder cannot be read. A folder not there yet holds nothing.
  std::shared_ptr<const Listing> list(std::string_view folder);

 private:
  struct Entry {
    std::shared_ptr<const Listing> listing;  // null: being made, or the folder unreadable
    uint64_t used = 0;
  };
  using Folders = std::map<std::string, Entry, std::less<>>;
  void drop_least_used(Folders::iterator kept);

  // Whether any folder was listed: a list whose files are all in place takes no lock for this.
  std::atomic<bool> listed_{false};
  std::mutex mutex_;
  Folders folders_;
  uint64_t clock_ = 0;
  size_t names_ = 0;  // in every listing kept
};

// A destination's folder and file name as texts: the folder listed and the name looked for.
// Nothing for a name no listing answers for ("", ".", "..", or no folder).
struct FolderAndName {
  std::string_view folder;
  std::string_view name;
};
std::optional<FolderAndName> split_destination(std::string_view dest);

}  // namespace zern::transfer
