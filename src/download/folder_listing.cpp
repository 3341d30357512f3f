#include "download/folder_listing.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

namespace zern::transfer {

namespace {

// Beyond these, the listings least recently used go: a list that reaches a folder again after
// that lists it again.
constexpr size_t kKeepNames = 1 << 16;
constexpr size_t kKeepFolders = 1 << 10;

uint64_t name_hash(std::string_view name) {
  return std::hash<std::string_view>{}(name);
}

// The hashes of the folder's names, sorted; nothing when it cannot be read.
std::optional<std::vector<uint64_t>> read_folder(const std::string& folder) {
  std::vector<uint64_t> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) return names;
    return std::nullopt;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) names.push_back(name_hash(entry->d_name));
  const bool whole = errno == 0;
  ::closedir(dir);
  if (!whole) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool Listing::lacks(std::string_view name) const {
  return !std::binary_search(names_.begin(), names_.end(), name_hash(name));
}

std::shared_ptr<const Listing> FolderListings::find(std::string_view folder) {
  if (!listed_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = folders_.find(folder);
  if (it == folders_.end()) return nullptr;
  it->second.used = ++clock_;
  return it->second.listing;
}

std::shared_ptr<const Listing> FolderListings::list(std::string_view folder) {
  std::string key(folder);
  {
    std::lock_guard lock(mutex_);
    auto [it, added] = folders_.try_emplace(key);
    it->second.used = ++clock_;
    if (!added) return it->second.listing;
    listed_.store(true, std::memory_order_release);
  }
  // Read outside the lock: the other threads go on with looks of their own meanwhile.
  std::shared_ptr<Listing> listing;
  if (std::optional<std::vector<uint64_t>> names = read_folder(key)) {
    listing = std::make_shared<Listing>();
    listing->names_ = std::move(*names);
  }
  std::lock_guard lock(mutex_);
  auto it = folders_.find(key);
  if (it == folders_.end()) return listing;  // dropped meanwhile: used this once
  it->second.listing = listing;
  if (listing) names_ += listing->names_.size();
  if (names_ > kKeepNames || folders_.size() > kKeepFolders) drop_least_used(it);
  return listing;
}

// Down to three quarters of the bounds at once, so that a list of very many folders does not
// look through them all for each new one. The folder just listed stays, however large: it is
// the one being worked.
void FolderListings::drop_least_used(Folders::iterator kept) {
  std::vector<std::pair<uint64_t, Folders::iterator>> order;
  order.reserve(folders_.size());
  for (auto it = folders_.begin(); it != folders_.end(); ++it)
    if (it != kept) order.emplace_back(it->second.used, it);
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [used, it] : order) {
    if (names_ <= kKeepNames * 3 / 4 && folders_.size() <= kKeepFolders * 3 / 4) break;
    if (it->second.listing) names_ -= it->second.listing->names_.size();
    folders_.erase(it);
  }
}

std::optional<FolderAndName> split_destination(std::string_view dest) {
  const size_t slash = dest.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string_view name = dest.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return FolderAndName{dest.substr(0, slash), name};
}

}  // namespace zern::transfer
