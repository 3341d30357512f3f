// The download job under the player's pause and cancel, silent hosts, and many transfers at once.
#include "integration/download_fixture.h"

#include <fmt/format.h>

#include "support/scoped_worker.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::FileFaults;
using test::ok;
using test::read_file;
using test::ScopedWorker;
using test::write_file;

TEST_F(DownloadTest, CancelEndsSilentAndTricklingTransfersAtOnce) {
  struct Case {
    const char* name;
    FileFaults faults;
  } cases[] = {
      {"silent after the headers", {.stall = -1ms}},
      {"silent after one byte", {.stall = -1ms, .stall_after = 1}},
      {"one byte an hour", {.throttle_chunk = 1, .throttle_delay = 1h}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = fmt::format("{}.bin", &c - cases);
    DownloadItem item = serve(name, test::pattern_bytes(10'000));
    host_.set_faults(name, c.faults);
    control_.cancelled = false;
    control_.done = 0;
    Status result;
    // The stall window never passes on the test's clock and the next byte is an hour away:
    // only the cancel can end these. Should it not, stopping the host does.
    ScopedWorker worker([&] { result = run({item}); }, [&] { host_.stop(); });
    ASSERT_TRUE(eventually([&] { return host_.request_count(name) == 1; }));
    if (c.faults.stall_after > 0 || c.faults.throttle_chunk > 0) {
      // Right after a byte arrived, so the next one is as far away as it gets.
      ASSERT_TRUE(eventually([&] { return control_.done.load() > 0; }));
    }
    control_.cancelled = true;
    // The loop looks at the flags ten times a second; a minute is only ever reached by a
    // transfer that waits for its host.
    ASSERT_TRUE(worker.returns_within(60s)) << "the cancel did not end the transfer";
    worker.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Stopped);
    EXPECT_EQ(host_.request_count(name), 1u);
  }
}

TEST_F(DownloadTest, AtMostEightTransfersAtOnce) {
  // Every response is held open after its headers until the host lets them all go.
  std::vector<DownloadItem> items;
  for (int i = 0; i < 24; ++i) {
    std::string name = fmt::format("f/{}.bin", i);
    items.push_back(serve(name, test::pattern_bytes(16'384, static_cast<unsigned>(i))));
    host_.set_faults(name, {.stall = -1ms});
  }
  Status result;
  ScopedWorker worker([&] { result = run(items); }, [&] { host_.release_stalls(); });
  ASSERT_TRUE(eventually([&] { return host_.in_flight() == 8; }));
  std::this_thread::sleep_for(100ms);  // room for a ninth request, if one were coming
  EXPECT_EQ(host_.requests().size(), 8u);
  host_.release_stalls();
  worker.join();
  ASSERT_TRUE(ok(result));
  EXPECT_EQ(host_.max_in_flight(), 8);
  EXPECT_EQ(host_.requests().size(), 24u);
  for (int i = 0; i < 24; ++i)
    EXPECT_EQ(read_file(base_ / fmt::format("f/{}.bin", i)),
              test::pattern_bytes(16'384, static_cast<unsigned>(i)));
}

TEST_F(DownloadTest, PauseHoldsTheResponseOpenAndResumeContinuesIt) {
  // Larger than what the loopback socket buffers can hold, so a reader that stops reading
  // stops the host.
  std::string bytes = test::pattern_bytes(8 << 20);
  DownloadItem item = serve("big.bin", bytes);
  control_.paused = true;
  Status result;
  ScopedWorker worker([&] { result = run({item}); }, [&] { control_.cancelled = true; });
  // The first piece opens the temporary file; paused, the transfer holds it there.
  ASSERT_TRUE(eventually([&] { return fs::exists(base_ / "big.part"); }));
  ASSERT_TRUE(host_goes_quiet(host_));
  EXPECT_LT(host_.bytes_sent(), bytes.size());
  EXPECT_EQ(control_.done.load(), 0u);
  EXPECT_EQ(file_size_or_zero(base_ / "big.part"), 0u);
  EXPECT_EQ(host_.in_flight(), 1);  // the response is still open

  control_.paused = false;
  worker.join();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(host_.request_count("big.bin"), 1u);  // continued, not asked again
  EXPECT_EQ(read_file(base_ / "big.bin"), bytes);
  EXPECT_EQ(control_.done.load(), bytes.size());
}

TEST_F(DownloadTest, CancelWhilePausedStopsWithoutReadingOrStartingMore) {
  std::vector<DownloadItem> items;
  for (int i = 0; i < 10; ++i)
    items.push_back(
        serve(fmt::format("{}.bin", i), test::pattern_bytes(4 << 20, static_cast<unsigned>(i))));
  control_.paused = true;
  Status result;
  ScopedWorker worker([&] { result = run(items); }, [&] { control_.cancelled = true; });
  ASSERT_TRUE(eventually([&] { return host_.requests().size() == 8; }));
  // Each of the eight has taken its first piece (which opens its temporary file) and holds it.
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < 8; ++i)
      if (!fs::exists(base_ / fmt::format("{}.part", i))) return false;
    return true;
  }));
  control_.cancelled = true;
  worker.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Stopped);
  EXPECT_EQ(host_.requests().size(), 8u);  // the last two were never asked for
  EXPECT_EQ(control_.done.load(), 0u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(fs::exists(base_ / fmt::format("{}.bin", i)));
    EXPECT_EQ(file_size_or_zero(base_ / fmt::format("{}.part", i)), 0u);
  }
}

// A long body paused part-way: what arrived is in its file while it is held (pieces are
// gathered before they are written), and the thread that hashes it from the file still sees
// every byte once it goes on.
TEST_F(DownloadTest, LongBodyPausedPartWayHasWhatArrivedInItsFile) {
  constexpr uint64_t kBefore = (2 << 20) + 100'000;  // not a whole number of gathered blocks
  const std::string bytes = test::pattern_bytes(6 << 20);
  DownloadItem item = serve("long.bin", bytes);
  host_.set_faults("long.bin", {.stall = -1ms, .stall_after = kBefore});
  Status result;
  ScopedWorker worker([&] { result = run({item}); },
                      [&] {
                        control_.paused = false;
                        host_.release_stalls();
                      });
  ASSERT_TRUE(eventually([&] { return control_.done.load() == kBefore; }));
  control_.paused = true;
  host_.release_stalls();  // the next piece is taken and held
  ASSERT_TRUE(eventually([&] { return file_size_or_zero(base_ / "long.part") == kBefore; }));
  EXPECT_EQ(read_file(base_ / "long.part"), bytes.substr(0, kBefore));
  control_.paused = false;
  worker.join();
  ASSERT_TRUE(ok(result));
  EXPECT_TRUE(read_file(item.dest) == bytes);
  EXPECT_EQ(host_.request_count("long.bin"), 1u);
}

TEST_F(DownloadTest, CancelKeepsWhatArrivedForTheNextUpdate) {
  std::string bytes = test::pattern_bytes(2 << 20);
  DownloadItem item = serve("slow.bin", bytes);
  // Some pieces, then nothing until the cancel.
  host_.set_faults("slow.bin",
                   {.throttle_chunk = 16'384, .stall = -1ms, .stall_after = 4 * 16'384});
  Status result;
  ScopedWorker worker([&] { result = run({item}); }, [&] { host_.release_stalls(); });
  ASSERT_TRUE(eventually([&] { return control_.done.load() > 0; }));
  control_.cancelled = true;
  worker.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Stopped);
  // What arrived stays for the next update and stays counted.
  uint64_t kept = file_size_or_zero(base_ / "slow.part");
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 4u * 16'384);
  EXPECT_EQ(read_file(base_ / "slow.part"), bytes.substr(0, kept));
  EXPECT_EQ(control_.done.load(), kept);
  EXPECT_EQ(host_.request_count("slow.bin"), 1u);
}

TEST_F(DownloadTest, CancelledBeforeStartStillSkipsFilesInPlace) {
  std::string bytes = test::pattern_bytes(1'000);
  DownloadItem present = serve("present.jar", bytes);
  DownloadItem missing = serve("missing.jar", test::pattern_bytes(1'000, 2));
  write_file(base_ / "present.jar", bytes);
  control_.cancelled = true;
  auto only_present = run({present});
  EXPECT_TRUE(only_present.has_value());
  auto both = run({present, missing});
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().kind(), ErrorKind::Stopped);
  EXPECT_TRUE(host_.requests().empty());
}

TEST_F(DownloadTest, StalledTransferFailsItsAttemptAndIsFetchedAgain) {
  std::string bytes = test::pattern_bytes(100'000);
  DownloadItem item = serve("s.bin", bytes);
  host_.set_faults("s.bin", {.stall = -1ms, .stall_after = 30'000, .stall_times = 1});
  Status result;
  ScopedWorker worker([&] { result = run({item}, {.stall_timeout = 300ms}); },
                      [&] { host_.release_stalls(); });
  // Everything the host sends before it falls silent has arrived; then the window passes.
  ASSERT_TRUE(eventually([&] { return control_.done.load() == 30'000; }));
  stall_clock_.advance(301ms);
  worker.join();
  ASSERT_TRUE(ok(result));
  EXPECT_EQ(read_file(base_ / "s.bin"), bytes);
  auto reqs = host_.requests_for("s.bin");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].range, "bytes=30000-");
  EXPECT_EQ(control_.done.load(), 100'000u);
}

TEST_F(DownloadTest, StalledTransferCanBeCancelled) {
  DownloadItem item = serve("s.bin", test::pattern_bytes(100'000));
  host_.set_faults("s.bin", {.stall = -1ms});
  Status result;
  // Silent within its window (the test's clock stands still): the cancel ends it, and no
  // attempt follows.
  ScopedWorker worker([&] { result = run({item}, {.stall_timeout = 300ms}); },
                      [&] { host_.release_stalls(); });
  ASSERT_TRUE(eventually([&] { return host_.request_count("s.bin") == 1; }));
  control_.cancelled = true;
  worker.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Stopped);
  EXPECT_EQ(host_.request_count("s.bin"), 1u);
}

TEST_F(DownloadTest, SameFileInTwoConcurrentRunsIsFetchedOnce) {
  std::string bytes = test::pattern_bytes(200'000);
  DownloadItem item = serve("shared/lib.jar", bytes);
  host_.set_faults("shared/lib.jar", {.throttle_chunk = 16'384, .throttle_delay = 5ms});
  UpdateControl other;
  Status first, second;
  ScopedWorker a([&] { first = run({item}); }, [&] { control_.cancelled = true; });
  ASSERT_TRUE(eventually([&] { return host_.request_count("shared/lib.jar") == 1; }));
  ScopedWorker b(
      [&] { second = download_all({item}, {}, client_, parts_, base_, other, options()); },
      [&] { other.cancelled = true; });
  a.join();
  b.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(read_file(base_ / "shared/lib.jar"), bytes);
  EXPECT_EQ(host_.request_count("shared/lib.jar"), 1u);
  EXPECT_EQ(other.done.load(), bytes.size());
}

TEST_F(DownloadTest, FirstFailureInFinishingOrderIsReturnedAndTheRestStillRuns) {
  // The slow file is listed first but fails last: every attempt falls silent after a few bytes,
  // and its window passes only when the test moves the clock, once the missing file has used
  // up its attempts.
  DownloadItem slow = serve("slow.bin", test::pattern_bytes(64'000, 1));
  host_.set_faults("slow.bin", {.stall = -1ms, .stall_after = 1'000});
  DownloadItem missing = serve("gone.bin", "x");
  host_.remove_file("gone.bin");
  DownloadItem fine = serve("fine.bin", test::pattern_bytes(1'000, 3));
  Status result;
  ScopedWorker worker(
      [&] {
        result = run({slow, missing, fine});
      },
      [&] { host_.release_stalls(); });
  ASSERT_TRUE(eventually([&] { return host_.request_count("gone.bin") == 3; }));
  for (size_t attempt = 1; attempt <= 3; ++attempt) {
    // This attempt's bytes are in (each resumes where the last one stopped) and the host is
    // silent: its window may pass.
    ASSERT_TRUE(eventually([&] {
      return host_.request_count("slow.bin") == attempt && fs::exists(fine.dest) &&
             control_.done.load() == 1'000 + attempt * 1'000;
    }));
    stall_clock_.advance(6s);
  }
  worker.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Net);
  EXPECT_NE(result.error().display().find("gone.bin"), std::string::npos)
      << result.error().display();
  EXPECT_EQ(host_.request_count("slow.bin"), 3u);
  EXPECT_EQ(read_file(base_ / "fine.bin"), test::pattern_bytes(1'000, 3));
}

}  // namespace
}  // namespace zern
