#include "download/transfer_job.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/threads.h"
#include "download/transfer_lane.h"
#include "download/transfer_shared.h"

namespace zern {

namespace fs = std::filesystem;

namespace {

using transfer::Lane;
using transfer::Shared;

// Threads for the work: one per processor, no more than the transfers allowed at once or the
// items there are.
size_t lane_count(size_t items, size_t max_parallel) {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min({items, max_parallel, cores}));
}

void run_lane(Shared& shared, size_t budget) {
  try {
    Lane(shared, budget).run();
  } catch (const std::exception& e) {
    // Jobs this lane held are lost; the list as a whole has failed.
    shared.finished(fail(LauncherError::io(fmt::format("download lane failed: {}", e.what()))));
  }
}

}  // namespace

// Runs the lanes of one list: the first items and a tail, either given or, when it is still to
// come, made on the calling thread while the other lanes work on the first items, before the
// calling thread becomes a lane too.
Status download_all(std::vector<DownloadItem> items, RestOfList rest, const HttpClient& client,
                    PartFiles& parts, const fs::path& base, UpdateControl& control,
                    const DownloadOptions& options) {
  const ItemsToCome* make_rest = std::get_if<ItemsToCome>(&rest);
  ListTail tail = make_rest ? ListTail{} : std::move(std::get<ListTail>(rest));
  if (!make_rest) {
    control.total.fetch_add(transfer::size_sum(items) + tail.size_sum);
    if (items.empty() && tail.count == 0) return {};
  }
  Shared shared(std::move(items), std::move(tail), make_rest != nullptr, client, parts, base,
                control, options);
  const size_t max_parallel = static_cast<size_t>(std::max(1, options.max_parallel));
  // A list still growing may get long; one that is whole needs no more lanes than items.
  const size_t lanes = lane_count(make_rest ? max_parallel : shared.size(), max_parallel);
  // The transfers allowed at once, shared out among the lanes.
  auto budget = [&](size_t lane) { return max_parallel / lanes + (lane < max_parallel % lanes); };
  std::vector<std::thread> threads;
  threads.reserve(lanes - 1);
  // Whatever happens on this thread, the lanes are let go and joined before `shared` goes.
  struct Join {
    Shared& shared;
    std::vector<std::thread>& threads;
    ~Join() {
      if (shared.list.load() == Shared::List::Growing) shared.abandon();
      for (auto& thread : threads) thread.join();
    }
  } join{shared, threads};
  for (size_t lane = 1; lane < lanes; ++lane)
    threads.push_back(spawn_thread([&shared, b = budget(lane)] { run_lane(shared, b); }));
  if (make_rest) {
    Result<ListTail> made =
        (*make_rest)([&shared](std::string_view dest, const ExpectedHash& expected) {
          shared.offer(dest, expected);
        });
    if (!made) return fail(std::move(made.error()));
    shared.complete_with(std::move(*made));
  }
  run_lane(shared, budget(0));
  for (auto& thread : threads) thread.join();
  threads.clear();
  if (shared.first_error) return fail(std::move(*shared.first_error));
  return {};
}

}  // namespace zern
