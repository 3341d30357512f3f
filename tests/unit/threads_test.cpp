/*
 * Checks that threads started through the launcher's helpers get an alternate signal stack and the
 * requested stack size, and that an exception escaping a thread body is logged as a panic instead
 * of ending the process. PanicTest opens the log in a temporary folder and installs the panic hook
 * before each test; its tests then read launcher.log back and search it for the panic header,
 * location, message and backtrace lines.
 */
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "base/threads.h"
#include "crash/panic.h"
#include "log/log.h"
#include "support/test_support.h"

namespace zern {
namespace {

using test::read_file;
using test::TempDir;

bool has_alt_stack() {
  stack_t ss{};
  // Passing nullptr as the new stack only queries the current one; SS_DISABLE or a zero size means
  // none is installed.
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
    // Sanitizer runtimes may give every thread an alternate stack of their own, so the "none yet"
    // check would not hold there.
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
    // An unchanged stack pointer shows the second install left the first stack in place.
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
  // At least, not equal: the reported size may be rounded up from the requested 8 MiB.
  EXPECT_GE(size, 8388608u);
}

class PanicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_log_state();
    ASSERT_TRUE(open_log_file(temp.path()));
    install_panic_hook();
  }
  // Resetting again keeps the opened log from leaking into the next test.
  void TearDown() override { reset_log_state(); }
  std::string log() const { return read_file(temp / "logs" / "launcher.log"); }
  TempDir temp;
};

TEST_F(PanicTest, AnExceptionLeavingAThreadIsAPanicNotTheEndOfTheProcess) {
  std::thread t = spawn_thread([] { throw std::runtime_error("worker broke token=abc123"); });
  // The join returns normally, so the process outlived the exception.
  t.join();
  std::string text = log();
  EXPECT_NE(text.find("ERROR [panic] v0.2.9 linux/x86_64 | panic at "), std::string::npos) << text;
  EXPECT_NE(text.find("threads_test.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find(": worker broke token"), std::string::npos);
  // Only the words before the value after "token" may reach the log.
  EXPECT_EQ(text.find("abc123"), std::string::npos);
  EXPECT_NE(text.find("ERROR [panic] v0.2.9 linux/x86_64 | backtrace:\n"), std::string::npos);
}

TEST_F(PanicTest, DetachedAndStackedThreadsCatchToo) {
  std::atomic<bool> done{false};
  spawn_detached([&] {
    done = true;
    throw 7;
  });
  while (!done) std::this_thread::yield();
  EXPECT_EQ(run_on_thread_with_stack(1 << 20, [] { throw std::logic_error("context broke"); }),
            ThreadRun::Panicked);
  EXPECT_NE(log().find(": context broke"), std::string::npos);
}

TEST_F(PanicTest, RunCatchingPanicTellsWhetherTheBodyFinished) {
  EXPECT_TRUE(run_catching_panic([] {}));
  // A thrown std::string is logged by its text too.
  EXPECT_FALSE(run_catching_panic([] { throw std::string("owned text"); }));
  EXPECT_NE(log().find(": owned text\n"), std::string::npos);
}

}  // namespace
}  // namespace zern
