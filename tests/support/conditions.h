#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/error.h"

namespace zern::test {

// Success, or the error's technical text in the failure message.
inline ::testing::AssertionResult ok(const Status& status) {
  if (status) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << status.error().display();
}

// Waits for a condition the code under test brings about; false once 60 s have gone by, far
// above what any condition here needs even on a busy machine.
inline bool eventually(const std::function<bool()>& condition) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Runs `fn` when the scope ends, also when a failed assertion ends it early: declared after a
// thread, it lets that thread go (opens what it waits on) before the thread is joined.
template <class F>
class AtScopeEnd {
 public:
  explicit AtScopeEnd(F fn) : fn_(std::move(fn)) {}
  ~AtScopeEnd() { fn_(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  F fn_;
};

}  // namespace zern::test
