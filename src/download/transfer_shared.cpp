/*
 * Holds what the lanes of one download share: the job list, the files its maker checks ahead, and
 * the wait for the list's rest. The maker gathers destinations with offer() and queues them in
 * batches. Lanes blocked in settled() take batches, hash them outside the lock and record the
 * matches in ahead_found. settle() drops what is still queued, waits for batches in hand, then
 * publishes the list state, so every match is recorded before the list reads as complete.
 */
#include "download/transfer_shared.h"

#include <algorithm>
#include <iterator>

namespace zern::transfer {

namespace fs = std::filesystem;

namespace {

// Files offered ahead are handed to the waiting threads this many at a time, and each takes
// up to this many: a wake-up or a lock per file would cost more than reading a small file.
constexpr size_t kAheadBatch = 16;

}  // namespace

uint64_t size_sum(const std::vector<DownloadItem>& items) {
  uint64_t total = 0;
  for (const auto& item : items) total += item.size;
  return total;
}

Shared::Shared(std::vector<DownloadItem> items, ListTail tail, bool rest_to_come,
               const HttpClient& client, PartFiles& parts, const fs::path& base,
               UpdateControl& control, const DownloadOptions& options)
    : client(client),
      parts(parts),
      folders(base),
      control(control),
      options(options),
      first(std::move(items)),
      rest(std::move(tail)),
      list(rest_to_come ? List::Growing : List::Complete) {
  // A zero or negative stall_timeout falls back to the client's, which is in seconds: 30 becomes
  // 30000 ms.
  stall = options.stall_timeout.count() > 0
              ? options.stall_timeout
              : std::chrono::milliseconds(client.options().stall_timeout_seconds * 1000);
}

Shared::List Shared::settled(FileDigestCheck& check) {
  List now = list.load(std::memory_order_acquire);
  if (now != List::Growing) return now;
  std::vector<Ahead> batch;
  std::unique_lock lock(ahead_mutex);
  for (;;) {
    now = list.load(std::memory_order_acquire);
    if (now != List::Growing) return now;
    if (ahead_queue.empty()) {
      ahead_wake.wait(lock);
      continue;
    }
    // Takes from the back, at most kAheadBatch: with 20 queued, the last 16 move out and 4 remain.
    size_t take = std::min(ahead_queue.size(), kAheadBatch);
    batch.assign(std::make_move_iterator(ahead_queue.end() - static_cast<ptrdiff_t>(take)),
                 std::make_move_iterator(ahead_queue.end()));
    ahead_queue.resize(ahead_queue.size() - take);
    // Counts batches in hand, so settle() waits until their matches are recorded.
    ++ahead_checking;
    lock.unlock();
    // Only items whose file on disk matches the expected digest are kept.
    std::erase_if(batch, [&](const Ahead& a) { return !check.matches(a.dest, a.expected); });
    lock.lock();
    for (auto& a : batch) ahead_found.insert_or_assign(std::move(a.dest), std::move(a.expected));
    // The last checker to finish while the queue is empty wakes a waiting settle().
    if (--ahead_checking == 0 && ahead_queue.empty()) ahead_wake.notify_all();
  }
}

void Shared::offer(std::string_view dest, const ExpectedHash& expected) {
  // Items with no expected hash are never checked ahead.
  if (expected.kind == ExpectedHash::Kind::None) return;
  ahead_pending.push_back({std::string(dest), expected});
  // Offers build up unlocked on the maker's thread; only a full batch takes the lock and wakes the
  // lanes.
  if (ahead_pending.size() < kAheadBatch) return;
  {
    std::lock_guard lock(ahead_mutex);
    std::move(ahead_pending.begin(), ahead_pending.end(), std::back_inserter(ahead_queue));
  }
  ahead_pending.clear();
  ahead_wake.notify_all();
}

void Shared::complete_with(ListTail tail) {
  rest = std::move(tail);
  control.total.fetch_add(size_sum(first) + rest.size_sum);
  settle(List::Complete);
}

fs::path Shared::part_name(size_t job, std::string_view dest) {
  // The first caller plans names for every job, reading tail items one by one into its own
  // scratch.
  std::call_once(parts_planned, [&] {
    DownloadItem scratch;
    part_names =
        PartNames(size(), [&](size_t i) -> std::string_view { return item(i, scratch).dest; });
  });
  return part_names.name(job, dest);
}

void Shared::settle(List to) {
  {
    std::unique_lock lock(ahead_mutex);
    ahead_queue.clear();
    // Waiting releases the lock, so lanes can record their batches.
    ahead_wake.wait(lock, [&] { return ahead_checking == 0; });
    list.store(to, std::memory_order_release);
  }
  ahead_wake.notify_all();
}

}  // namespace zern::transfer
