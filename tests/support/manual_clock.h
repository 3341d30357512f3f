#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace zern::test {

// A monotonic clock the test moves by hand; copies share one offset.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> offset_ns = std::make_shared<std::atomic<int64_t>>(0);
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  std::chrono::steady_clock::time_point operator()() const {
    return start + std::chrono::nanoseconds(offset_ns->load());
  }
  void advance(std::chrono::nanoseconds by) const { *offset_ns += by.count(); }
};

}  // namespace zern::test
