#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace zern::test {

// Work on a thread of its own that a failed assertion cannot leave running: going out of scope
// before the work has returned calls `end` (a cancel, a host let go: whatever makes the work
// return), then joins the thread.
class ScopedWorker {
 public:
  ScopedWorker(std::function<void()> work, std::function<void()> end) : end_(std::move(end)) {
    std::packaged_task<void()> task(std::move(work));
    returned_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  ~ScopedWorker() {
    if (!thread_.joinable()) return;
    if (!returned()) end_();
    thread_.join();
  }
  ScopedWorker(const ScopedWorker&) = delete;
  ScopedWorker& operator=(const ScopedWorker&) = delete;

  // Waits for the work to return; false when it has not within `limit`, which the caller
  // picks far above the work, so that only a fault reaches it.
  bool returns_within(std::chrono::milliseconds limit) {
    return returned_.wait_for(limit) == std::future_status::ready;
  }
  // Waits for the work to return, however long that takes.
  void join() { thread_.join(); }

 private:
  bool returned() {
    return returned_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  std::function<void()> end_;
  std::future<void> returned_;
  std::thread thread_;
};

}  // namespace zern::test
