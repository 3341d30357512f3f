#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "download/request.h"

namespace zern {

// Hashes destinations that are already present, off the transfer loop's thread: every queued
// file gets a thread of its own, up to the limit, and the threads end with the pool.
class CheckPool {
 public:
  struct Outcome {
    size_t job;
    Result<std::string> digest;
  };

  // `finished` runs on a pool thread after each outcome is stored (it wakes the loop).
  CheckPool(size_t max_threads, std::function<void()> finished);
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  void submit(size_t job, std::filesystem::path path, ExpectedHash::Kind kind);
  // The outcomes stored since the last call.
  std::vector<Outcome> take();

 private:
  struct Task {
    size_t job;
    std::filesystem::path path;
    ExpectedHash::Kind kind;
  };

  void work();

  size_t max_threads_;
  std::function<void()> finished_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::vector<Outcome> done_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace zern
