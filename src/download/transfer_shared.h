#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/paths.h"
#include "base/update_control.h"
#include "download/digest_validator.h"
#include "download/file_sink.h"
#include "download/folder_listing.h"
#include "download/request.h"
#include "net/http_client.h"

namespace zern::transfer {

using Clock = std::chrono::steady_clock;

uint64_t size_sum(const std::vector<DownloadItem>& items);

// What the lanes of one download_all share: the list, what its maker offers ahead, and the
// first failure.
struct Shared {
  // Whether the rest of the list has been made.
  enum class List { Growing, Complete, Abandoned };

  Shared(std::vector<DownloadItem> items, ListTail tail, bool rest_to_come,
         const HttpClient& client, PartFiles& parts, const std::filesystem::path& base,
         UpdateControl& control, const DownloadOptions& options);

  bool cancelled() const {
    return control.cancelled.load() || (options.cancelled && options.cancelled->load());
  }
  // Now on the clock of the stall window.
  Clock::time_point stall_now() const {
    return options.stall_clock ? options.stall_clock() : Clock::now();
  }
  size_t size() const { return first.size() + rest.count; }
  // Job `index`'s item: one of the first ones, or one of the rest made into `scratch`.
  const DownloadItem& item(size_t index, DownloadItem& scratch) const {
    if (index < first.size()) return first[index];
    rest.make(index - first.size(), scratch);
    return scratch;
  }
  bool complete() const { return list.load(std::memory_order_acquire) == List::Complete; }
  // Waits until the rest of the list is made or given up, checking meanwhile, with `check`,
  // what its maker offers ahead.
  List settled(FileDigestCheck& check);
  // Called only by the maker of the rest.
  void offer(std::string_view dest, const ExpectedHash& expected);
  // Whether the item's file was found in place with its digest while the list was being made.
  // Nothing is added once the list is complete, so this reads without the lock.
  bool found_ahead(const DownloadItem& item) const {
    if (!complete() || ahead_found.empty()) return false;
    auto it = ahead_found.find(item.dest);
    return it != ahead_found.end() && it->second == item.expected;
  }
  // Hands the rest of the list to the lanes; its sizes and the first items' go to the total
  // before anything can be counted as done.
  void complete_with(ListTail tail);
  void abandon() { settle(List::Abandoned); }
  // The next job in list order, or nothing once every job has been taken (or the list given
  // up).
  std::optional<size_t> take_job(FileDigestCheck& check) {
    size_t index = next.fetch_add(1);
    if (index < first.size()) return index;
    if (settled(check) != List::Complete || index >= size()) return std::nullopt;
    return index;
  }
  // Planned for the whole list, once, when the first transfer needs one: a list whose files
  // are all in place never plans any.
  std::filesystem::path part_name(size_t job, std::string_view dest);
  // Results arrive in finishing order; the first failure is the one returned.
  void finished(Status result) {
    if (result) return;
    std::lock_guard lock(mutex);
    if (!first_error) first_error = std::move(result.error());
  }

  // Nothing more is checked ahead; what is being checked is awaited (a batch at most per
  // lane), so that what was found is all in before the list is. Under the mutex, so that a
  // lane about to wait cannot miss it.
  void settle(List to);

  // A file offered ahead of the list.
  struct Ahead {
    std::string dest;
    ExpectedHash expected;
  };

  const HttpClient& client;
  PartFiles& parts;
  FolderResolver folders;
  FolderListings listings;
  UpdateControl& control;
  DownloadOptions options;
  std::chrono::milliseconds stall{};
  // A job is an item and the temporary name planned for it. Everything an attempt needs beyond
  // this lives in a Transfer, made only for items that are transferred. `rest` is written once,
  // before the list is complete, and only read after.
  std::vector<DownloadItem> first;
  ListTail rest;
  std::atomic<List> list;
  std::once_flag parts_planned;
  PartNames part_names;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::optional<LauncherError> first_error;
  // What the maker offers ahead: gathered on its thread, queued for the lanes, and what was
  // found in place, by destination.
  std::vector<Ahead> ahead_pending;
  std::mutex ahead_mutex;
  std::condition_variable ahead_wake;
  std::vector<Ahead> ahead_queue;
  size_t ahead_checking = 0;  // lanes checking a batch
  std::unordered_map<std::string, ExpectedHash> ahead_found;
};

}  // namespace zern::transfer
