/*
 * Tests the thread helpers: threads they start get an alternate signal stack and the requested
 * stack size, and an exception escaping a thread is logged and reported as a panic instead of
 * ending the process. PanicTest points logging at a temporary directory and installs a hook that
 * records each report message, so tests can read both the log file and the reports. The
 * ThreadOwner tests cover joining against a deadline, stop requests reaching tasks, and refusal of
 * new tasks once a stop has been requested.
 */
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/threads.h"
#include "crash/panic.h"
#include "log/log.h"
#include "support/conditions.h"
#include "support/test_support.h"

namespace zern {
namespace {

using test::read_file;
using test::TempDir;

// Reads the calling thread's alternate stack without changing it; it counts only when the call
// succeeds, the stack is not disabled and its size is nonzero.
bool has_alt_stack() {
  stack_t ss{};
  return ::sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE) && ss.ss_size > 0;
}

TEST(Threads, EveryLauncherThreadHasAnAlternateSignalStack) {
  std::atomic<bool> spawned{false};
  spawn_thread([&] { spawned = has_alt_stack(); }).join();
  EXPECT_TRUE(spawned);

  std::atomic<bool> stacked{false};
  EXPECT_EQ(run_on_thread_with_stack(1 << 20, [&] { stacked = has_alt_stack(); }),
            ThreadRun::Completed);
  EXPECT_TRUE(stacked);

  // A plain thread has none until it asks for one; asking twice keeps the first.
  std::thread([] {
    // Skipped under a sanitizer, since sanitizer runtimes can install an alternate stack on plain
    // threads themselves.
    if (!test::kUnderSanitizer) {
      EXPECT_FALSE(has_alt_stack());
    }
    install_alt_signal_stack();
    stack_t first{};
    ::sigaltstack(nullptr, &first);
    install_alt_signal_stack();
    stack_t second{};
    ::sigaltstack(nullptr, &second);
    EXPECT_TRUE(has_alt_stack());
    EXPECT_EQ(first.ss_sp, second.ss_sp);
  }).join();
}

TEST(Threads, StackSizeIsHonoured) {
  size_t size = 0;
  EXPECT_EQ(run_on_thread_with_stack(8388608,
                                     [&] {
                                       pthread_attr_t attr;
                                       ::pthread_getattr_np(::pthread_self(), &attr);
                                       ::pthread_attr_getstacksize(&attr, &size);
                                       ::pthread_attr_destroy(&attr);
                                     }),
            ThreadRun::Completed);
  // Only a lower bound is checked, because the size the thread reports may be larger than the one
  // requested.
  EXPECT_GE(size, 8388608u);
}

class PanicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_log_state();
    // A failed open is fatal in SetUp, so no test body runs without a log file to read.
    ASSERT_TRUE(open_log_file(temp.path()));
    // The hook can run on the panicking thread, so each push happens under the mutex; the second
    // argument is ignored.
    install_panic_hook([this](const std::string& message, const std::string&) {
      std::lock_guard lock(reports_mutex);
      reports.push_back(message);
    });
  }
  // Resetting here as well as in SetUp keeps one test's open log file from carrying into the next.
  void TearDown() override { reset_log_state(); }
  std::string log() const { return read_file(temp / "logs" / "launcher.log"); }
  TempDir temp;
  std::mutex reports_mutex;
  std::vector<std::string> reports;
};

TEST_F(PanicTest, AnExceptionLeavingAThreadIsAPanicNotTheEndOfTheProcess) {
  std::thread t = spawn_thread([] { throw std::runtime_error("worker broke token=abc123"); });
  t.join();
  std::string text = log();
  EXPECT_NE(text.find("ERROR [panic] v0.2.9 linux/x86_64 | panic at "), std::string::npos) << text;
  EXPECT_NE(text.find("threads_test.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find(": worker broke token"), std::string::npos);
  // The value after "token" must be absent from the log, even though the words before it appear.
  EXPECT_EQ(text.find("abc123"), std::string::npos);
  EXPECT_NE(text.find("ERROR [panic] v0.2.9 linux/x86_64 | backtrace:\n"), std::string::npos);
  // The report goes through the sender the hook was installed with.
  std::lock_guard lock(reports_mutex);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("panic at ")) << reports[0];
}

TEST_F(PanicTest, OwnedAndStackedThreadsCatchToo) {
  {
    ThreadOwner owner;
    owner.spawn([] { throw 7; });
    // A panicking thread still counts as ended.
    EXPECT_TRUE(owner.join_all(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  }
  // A thrown value that is not an exception type, here an int, is logged with the bare message
  // "panic".
  EXPECT_NE(log().find(": panic\n"), std::string::npos);
  // When the body throws, run_on_thread_with_stack returns Panicked rather than Completed.
  EXPECT_EQ(run_on_thread_with_stack(1 << 20, [] { throw std::logic_error("context broke"); }),
            ThreadRun::Panicked);
  EXPECT_NE(log().find(": context broke"), std::string::npos);
}

TEST_F(PanicTest, RunCatchingPanicTellsWhetherTheBodyFinished) {
  EXPECT_TRUE(run_catching_panic([] {}));
  // A thrown std::string also has its own text written to the log.
  EXPECT_FALSE(run_catching_panic([] { throw std::string("owned text"); }));
  EXPECT_NE(log().find(": owned text\n"), std::string::npos);
}

TEST(ThreadOwnerTest, JoinsWhatEndedAndWaitsForTheRestOnlyUntilTheDeadline) {
  using Clock = std::chrono::steady_clock;
  ThreadOwner owner;
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) owner.spawn([&] { ++ran; });
  owner.spawn([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // Releasing on scope exit lets the spinning task end even if an ASSERT leaves the test early.
  test::AtScopeEnd let_go([&] { release = true; });
  // A join whose deadline has passed still joins the three once they have ended, however
  // slow a busy machine is to run them.
  ASSERT_TRUE(test::eventually([&] {
    EXPECT_FALSE(owner.join_all(Clock::now()));
    return owner.count() == 1u;
  })) << "the three that ended were never joined";
  EXPECT_EQ(ran.load(), 3);
  auto start = Clock::now();
  EXPECT_FALSE(owner.join_all(start + std::chrono::milliseconds(100)));
  // With a future deadline, join_all waits the whole 100 ms for the unfinished task before
  // returning false.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(owner.count(), 1u);
  release = true;
  EXPECT_TRUE(owner.join_all(Clock::now() + std::chrono::seconds(20)));
  EXPECT_EQ(owner.count(), 0u);
}

TEST(ThreadOwnerTest, StoppingReachesTheTasksAndRefusesNewOnes) {
  ThreadOwner owner;
  std::atomic<bool> saw_stop{false};
  // The task takes its own copy of the owner's stop token before spawn and polls it every
  // millisecond.
  owner.spawn([&, stop = owner.stop_token()] {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    saw_stop = true;
  });
  owner.request_stop();
  EXPECT_TRUE(owner.join_all(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_TRUE(saw_stop.load());
  // Once a stop has been requested, spawn throws std::system_error and the refused task is not
  // counted.
  EXPECT_THROW(owner.spawn([] {}), std::system_error);
  EXPECT_EQ(owner.count(), 0u);
}

}  // namespace
}  // namespace zern
