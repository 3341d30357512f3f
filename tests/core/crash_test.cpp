#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/fd.h"
#include "base/threads.h"
#include "crash/crash_marker.h"
#include "crash/panic.h"
#include "log/log.h"
#include "report/crash_report.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// ---- taking the previous crash -----------------------------------------------------------------

class PreviousCrashTest : public ::testing::Test {
 protected:
  fs::path root() const { return temp / "root"; }
  fs::path data() const { return temp / "data"; }
  fs::path marker() const { return root() / "native-crash.marker"; }
  void write_log(std::string_view text) { write_file(data() / "logs" / "launcher.log", text); }
  TempDir temp;
};

TEST_F(PreviousCrashTest, NoMarkerMeansNoCrash) {
  write_log("old log\n");
  EXPECT_EQ(take_previous_crash(root(), data()), std::nullopt);
}

TEST_F(PreviousCrashTest, MarkerIsReadTrimmedAndDeletedWithTheWholeShortLog) {
  write_file(marker(), "\n  signal=7 \t\n");
  std::string log(1000, 'x');
  write_log(log);
  auto crash = take_previous_crash(root(), data());
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->marker_text, "signal=7");
  EXPECT_EQ(crash_signal_name(crash->marker_text), "SIGBUS");
  EXPECT_EQ(crash->previous_log_tail, log);
  EXPECT_FALSE(fs::exists(marker()));
  // Taken once: the next start finds nothing.
  EXPECT_EQ(take_previous_crash(root(), data()), std::nullopt);
}

TEST_F(PreviousCrashTest, EmptyMarkerAndMissingLog) {
  write_file(marker(), " \n");
  auto crash = take_previous_crash(root(), data());
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->marker_text, "signal=?");
  EXPECT_EQ(crash->previous_log_tail, "");
}

TEST_F(PreviousCrashTest, LongLogLosesItsBeginningAndACutCharacterBecomesOneReplacement) {
  write_file(marker(), "signal=11\n");
  // "ж" is two bytes; the cut falls inside the first one that is kept.
  std::string body;
  while (body.size() < 60000) body += "ж";
  std::string log = "HEAD" + std::string(10, 'a') + body + "END\n";
  if ((log.size() - kPreviousLogTailBytes - 14) % 2 == 0) log += "\n";
  write_log(log);
  auto crash = take_previous_crash(root(), data());
  ASSERT_TRUE(crash);
  std::string tail_bytes = log.substr(log.size() - kPreviousLogTailBytes);
  ASSERT_EQ(static_cast<unsigned char>(tail_bytes[0]), 0xB6);  // a continuation byte
  EXPECT_TRUE(crash->previous_log_tail.starts_with("\xEF\xBF\xBDж"));
  EXPECT_EQ(crash->previous_log_tail.substr(3), tail_bytes.substr(1));
  EXPECT_NE(crash->previous_log_tail.find("END\n"), std::string::npos);
  EXPECT_EQ(crash->previous_log_tail.find("HEAD"), std::string::npos);
}

// The marker's text as the next start reads it: decoded with every invalid sequence replaced,
// trimmed, "signal=?" only when nothing is left; the name from what follows the leading
// "signal=" prefixes, compared exactly.
TEST_F(PreviousCrashTest, TheMarkerTextAndItsSignalName) {
  const struct {
    std::string bytes;
    const char* text;
    const char* name;
  } cases[] = {
      {"signal=11\n", "signal=11", "SIGSEGV"},
      {"\n  signal=7 \t\n", "signal=7", "SIGBUS"},
      {"signal=10", "signal=10", "SIGBUS"},
      {"signal=6\n", "signal=6", "SIGABRT"},
      {"signal=signal=8", "signal=signal=8", "SIGFPE"},
      {" signal=signal=4 ", "signal=signal=4", "SIGILL"},
      {"signal=011", "signal=011", "signal"},
      {"signal=9", "signal=9", "signal"},
      {"signal=\xFF"
       "1",
       "signal=\xEF\xBF\xBD"
       "1",
       "signal"},
      {"signal=1\xC3", "signal=1\xEF\xBF\xBD", "signal"},
      {"", "signal=?", "signal"},
      {" \n\t", "signal=?", "signal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    write_file(marker(), c.bytes);
    auto crash = take_previous_crash(root(), data());
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->marker_text, c.text);
    EXPECT_EQ(crash_signal_name(crash->marker_text), c.name);
    EXPECT_FALSE(fs::exists(marker()));
  }
}

// A marker is at most a few bytes long; a longer file there (a huge one among them) is not
// read, as a marker that cannot be read is not: no crash, and it stays.
TEST_F(PreviousCrashTest, AFileLongerThanAMarkerIsNotTaken) {
  write_log("old log\n");
  const struct {
    off_t size;
    bool taken;
  } cases[] = {{64, true}, {65, false}, {off_t{1} << 40, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    if (c.size < 4096) {
      write_file(marker(), "signal=11" + std::string(static_cast<size_t>(c.size) - 9, ' '));
    } else {
      // Sparse: nothing on the disk, but its size asks for a tebibyte.
      write_file(marker(), "signal=11");
      ASSERT_EQ(::truncate(marker().c_str(), c.size), 0);
    }
    auto crash = take_previous_crash(root(), data());
    EXPECT_EQ(crash.has_value(), c.taken);
    if (crash) {
      EXPECT_EQ(crash->marker_text, "signal=11");
    }
    EXPECT_EQ(fs::exists(marker()), !c.taken);
  }
}

// A file with another name besides, planted at the marker's place, is not the handler's: its
// content is neither quoted nor sent, and the other name keeps it.
TEST_F(PreviousCrashTest, AMarkerWithAnotherNameIsNotRead) {
  write_log("old log\n");
  fs::create_directories(root());
  for (const char* content : {"signal=11\n", "-----BEGIN OPENSSH PRIVATE KEY-----\n"}) {
    SCOPED_TRACE(content);
    std::error_code ec;
    fs::remove(marker(), ec);
    write_file(temp / "id_ed25519", content);
    fs::create_hard_link(temp / "id_ed25519", marker());
    EXPECT_EQ(take_previous_crash(root(), data()), std::nullopt);
    EXPECT_EQ(read_file(temp / "id_ed25519"), content);
    fs::remove(temp / "id_ed25519");
  }
}

TEST_F(PreviousCrashTest, AMarkerThatIsALinkIsNotFollowed) {
  write_file(temp / "secret", "signal=11");
  fs::create_directories(root());
  fs::create_symlink(temp / "secret", marker());
  EXPECT_EQ(take_previous_crash(root(), data()), std::nullopt);
  EXPECT_EQ(read_file(temp / "secret"), "signal=11");
}

TEST_F(PreviousCrashTest, APreviousLogThatIsALinkOrAFifoGivesAnEmptyTail) {
  write_file(temp / "secret", "SECRET CONTENT\n");
  fs::create_directories(data() / "logs");
  fs::create_symlink(temp / "secret", data() / "logs" / "launcher.log");
  write_file(marker(), "signal=11\n");
  auto linked = take_previous_crash(root(), data());
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->previous_log_tail, "");

  fs::remove(data() / "logs" / "launcher.log");
  ASSERT_EQ(::mkfifo((data() / "logs" / "launcher.log").c_str(), 0600), 0);
  write_file(marker(), "signal=11\n");
  std::optional<PendingCrash> piped;
  ASSERT_TRUE(test::finishes_without_fifo_peer(data() / "logs" / "launcher.log", [&] {
    piped = take_previous_crash(root(), data());
  })) << "the start-up waited for a writer of the FIFO";
  ASSERT_TRUE(piped);
  EXPECT_EQ(piped->previous_log_tail, "");
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(PreviousCrashTest, CrashLineGoesToTheLog) {
  reset_log_state();
  ASSERT_TRUE(open_log_file(data()));
  report_previous_crash("signal=11", "tail");
  std::string log = read_file(data() / "logs" / "launcher.log");
  EXPECT_NE(log.find("ERROR [crash] v0.2.9 linux/x86_64 | Лаунчер аварийно завершился в прошлый "
                     "раз (SIGSEGV, signal=11)\n"),
            std::string::npos)
      << log;
  reset_log_state();
}

// ---- fatal signals (each in a child process) ---------------------------------------------------

class FatalSignalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "fast"); }
  void SetUp() override {
    if (test::kUnderSanitizer) GTEST_SKIP() << "the sanitizer handles fatal signals itself";
  }
  fs::path marker() const { return temp / "native-crash.marker"; }
  TempDir temp;
};

[[gnu::noinline]] void write_through_null() {
  volatile int* volatile p = nullptr;
  *p = 1;
}

TEST_F(FatalSignalTest, ASegmentationFaultLeavesTheMarkerAndEndsTheProcess) {
  EXPECT_EXIT(
      {
        install_fatal_signal_handlers(temp.path());
        write_through_null();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(read_file(marker()), "signal=11\n");
  struct stat st;
  ASSERT_EQ(::stat(marker().c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
      }());
}

TEST_F(FatalSignalTest, ASignalSentFromOutsideIsNotSwallowed) {
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
    std::error_code ec;
    fs::remove(marker(), ec);
    EXPECT_EXIT(
        {
          install_fatal_signal_handlers(temp.path());
          ::kill(::getpid(), sig);
          // Still alive after the handler: it must not get this far.
          ::_exit(3);
        },
        ::testing::KilledBySignal(sig), "");
    EXPECT_EQ(read_file(marker()), "signal=" + std::to_string(sig) + "\n");
  }
}

TEST_F(FatalSignalTest, AbortIsRecorded) {
  write_file(marker(), "leftover text that is longer than a marker\n");
  EXPECT_EXIT(
      {
        install_fatal_signal_handlers(temp.path());
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // Truncated at the write.
  EXPECT_EQ(read_file(marker()), "signal=6\n");
}

int g_previous_handler_fd = -1;
void previous_handler(int sig, siginfo_t*, void*) {
  char text[] = "previous handler ran";
  ssize_t ignored = ::write(g_previous_handler_fd, text, sizeof text - 1);
  (void)ignored;
  ::_exit(40 + sig % 10);
}

TEST_F(FatalSignalTest, TheHandlerInstalledBeforeIsCalledAfterTheMarker) {
  fs::path witness = temp / "witness";
  EXPECT_EXIT(
      {
        g_previous_handler_fd = ::open(witness.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        struct sigaction action {};
        action.sa_sigaction = previous_handler;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGFPE, &action, nullptr);
        install_fatal_signal_handlers(temp.path());
        ::raise(SIGFPE);
        ::_exit(3);
      },
      ::testing::ExitedWithCode(40 + SIGFPE % 10), "");
  EXPECT_EQ(read_file(marker()), "signal=8\n");
  EXPECT_EQ(read_file(witness), "previous handler ran");
}

TEST_F(FatalSignalTest, InstallingTwiceKeepsTheFirstPath) {
  TempDir other;
  EXPECT_EXIT(
      {
        bool first = install_fatal_signal_handlers(temp.path());
        bool second = install_fatal_signal_handlers(other.path());
        if (!first || second) ::_exit(1);
        if (std::string(crash_marker_path()) != marker().string()) ::_exit(2);
        if (set_marker_path("/elsewhere")) ::_exit(4);
        ::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(read_file(marker()), "signal=11\n");
  EXPECT_FALSE(fs::exists(other / "native-crash.marker"));
}

TEST_F(FatalSignalTest, TheMarkerIsNeverWrittenThroughALink) {
  write_file(temp / "victim", "precious");
  fs::create_symlink(temp / "victim", marker());
  EXPECT_EXIT(
      {
        install_fatal_signal_handlers(temp.path());
        ::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(read_file(temp / "victim"), "precious");
}

// A hard link planted at the marker's place: the line goes into a new marker, never into the
// file that has the other name.
TEST_F(FatalSignalTest, TheMarkerIsNeverWrittenThroughAnotherName) {
  write_file(temp / "victim", "precious");
  fs::create_hard_link(temp / "victim", marker());
  EXPECT_EXIT(
      {
        install_fatal_signal_handlers(temp.path());
        ::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(read_file(temp / "victim"), "precious");
  EXPECT_EQ(read_file(marker()), "signal=11\n");
  EXPECT_EQ(fs::hard_link_count(marker()), 1u);
}

// A FIFO planted as the marker: without a reader it must not hold the crashing process in the
// open; with one, the reader must not get the signal. Either way the process ends by its signal.
TEST_F(FatalSignalTest, AFifoAsTheMarkerNeitherHoldsTheCrashNorGetsItsLine) {
  for (bool reader_waiting : {false, true}) {
    SCOPED_TRACE(reader_waiting ? "a reader holds the FIFO open" : "nobody holds the FIFO open");
    std::error_code ec;
    fs::remove(marker(), ec);
    ASSERT_EQ(::mkfifo(marker().c_str(), 0600), 0);
    UniqueFd reader;
    if (reader_waiting) reader.reset(::open(marker().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    auto crash = [&] {
      EXPECT_EXIT(
          {
            install_fatal_signal_handlers(temp.path());
            ::raise(SIGSEGV);
          },
          ::testing::KilledBySignal(SIGSEGV), "");
    };
    EXPECT_TRUE(test::finishes_without_fifo_peer(marker(), crash))
        << "the crashing process did not end within 60 s: it waited on the FIFO";
    if (reader) {
      char got[32];
      EXPECT_LE(::read(reader.get(), got, sizeof got), 0) << "the reader got the marker line";
    }
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(marker())));
  }
}

[[gnu::noinline]] int recurse_forever(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return frame[0];
  return recurse_forever(depth + 1) + frame[0];
}

TEST_F(FatalSignalTest, AStackOverflowOnALauncherThreadIsStillRecorded) {
  EXPECT_EXIT(
      {
        install_fatal_signal_handlers(temp.path());
        spawn_thread([] { recurse_forever(0); }).join();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(read_file(marker()), "signal=11\n");
}

TEST_F(FatalSignalTest, ABrokenPipeDoesNotEndTheProcess) {
  EXPECT_EXIT(
      {
        ignore_sigpipe();
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(2);
        ::close(fds[0]);
        char byte = 'x';
        bool failed = ::write(fds[1], &byte, 1) < 0 && errno == EPIPE;
        ::raise(SIGPIPE);
        ::_exit(failed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- the panic hook ----------------------------------------------------------------------------

TEST(PanicPayload, TextOrPanic) {
  EXPECT_EQ(panic_payload(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(panic_payload(std::make_exception_ptr(std::string("owned"))), "owned");
  EXPECT_EQ(panic_payload(std::make_exception_ptr("borrowed")), "borrowed");
  EXPECT_EQ(panic_payload(std::make_exception_ptr(17)), "panic");
  EXPECT_EQ(panic_payload(nullptr), "panic");
}

TEST(PanicHook, AnUncaughtExceptionIsLoggedBeforeTheProcessAborts) {
  TempDir temp;
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        reset_log_state();
        (void)open_log_file(temp.path());
        install_panic_hook([](const std::string&, const std::string&) {});
        // An exception that leaves a thread's function reaches std::terminate.
        std::thread([] { throw std::logic_error("nobody catches this"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::string log = read_file(temp / "logs" / "launcher.log");
  EXPECT_NE(
      log.find("ERROR [panic] v0.2.9 linux/x86_64 | panic at <uncaught>: nobody catches this"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR [panic] v0.2.9 linux/x86_64 | backtrace:\n"), std::string::npos);
}

}  // namespace
}  // namespace zern
