// The download job bringing files into place: digests, resumes, sizes and failures.
#include "integration/download_fixture.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/paths.h"
#include "download/transfer_phase.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::FileFaults;
using test::ok;
using test::read_file;
using test::write_file;

TEST_F(DownloadTest, EmptyListSucceedsWithoutRequest) {
  EXPECT_TRUE(ok(run({})));
  EXPECT_EQ(control_.total.load(), 0u);
  EXPECT_TRUE(host_.requests().empty());
}

TEST_F(DownloadTest, FetchesVerifiesAndPlacesFilesOfEachDigestKind) {
  std::vector<DownloadItem> items = {
      serve("a/one.jar", test::pattern_bytes(70'000, 1), ExpectedHash::Kind::Sha256),
      serve("b/two.bin", test::pattern_bytes(5'000, 2), ExpectedHash::Kind::Sha1),
      serve("three.cfg", test::pattern_bytes(10, 3), ExpectedHash::Kind::None),
      serve("empty.txt", "", ExpectedHash::Kind::Sha256),
  };
  ASSERT_TRUE(ok(run(items)));
  EXPECT_EQ(read_file(base_ / "a/one.jar"), test::pattern_bytes(70'000, 1));
  EXPECT_EQ(read_file(base_ / "b/two.bin"), test::pattern_bytes(5'000, 2));
  EXPECT_EQ(read_file(base_ / "three.cfg"), test::pattern_bytes(10, 3));
  EXPECT_TRUE(fs::exists(base_ / "empty.txt"));
  EXPECT_EQ(control_.total.load(), 75'010u);
  EXPECT_EQ(control_.done.load(), 75'010u);
  for (const char* part : {"a/one.part", "b/two.part", "three.part", "empty.part"})
    EXPECT_FALSE(fs::exists(base_ / part)) << part;
  for (const auto& r : host_.requests()) EXPECT_EQ(r.range, "") << r.path;
}

TEST_F(DownloadTest, FileInPlaceIsSkippedWithoutRequest) {
  std::string bytes = test::pattern_bytes(3'000);
  DownloadItem hashed = serve("mods/a.jar", bytes);
  for (char& c : hashed.expected.hex) c = static_cast<char>(std::toupper(c));
  DownloadItem unhashed = serve("config.txt", "new content", ExpectedHash::Kind::None);
  fs::create_directories(base_ / "mods");
  write_file(base_ / "mods/a.jar", bytes);
  write_file(base_ / "config.txt", "the player's own");
  ASSERT_TRUE(ok(run({hashed, unhashed})));
  EXPECT_TRUE(host_.requests().empty());
  EXPECT_EQ(control_.done.load(), 3'000u + 11u);
  EXPECT_EQ(read_file(base_ / "config.txt"), "the player's own");
}

TEST_F(DownloadTest, WrongFileInPlaceIsReplaced) {
  std::string bytes = test::pattern_bytes(3'000);
  DownloadItem item = serve("a.jar", bytes);
  write_file(base_ / "a.jar", "old release");
  ASSERT_TRUE(ok(run({item})));
  EXPECT_EQ(read_file(base_ / "a.jar"), bytes);
  EXPECT_EQ(host_.request_count("a.jar"), 1u);
}

TEST_F(DownloadTest, PartialFileIsResumedWhenTheHostAnswers206) {
  std::string bytes = test::pattern_bytes(50'000);
  DownloadItem item = serve("pack/big.jar", bytes);
  fs::create_directories(base_ / "pack");
  write_file(base_ / "pack/big.part", bytes.substr(0, 1'000));
  ASSERT_TRUE(ok(run({item})));
  EXPECT_EQ(read_file(base_ / "pack/big.jar"), bytes);
  EXPECT_FALSE(fs::exists(base_ / "pack/big.part"));
  auto reqs = host_.requests_for("pack/big.jar");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].range, "bytes=1000-");
  EXPECT_EQ(reqs[0].status, 206);
  // The host logs what it sent once its writer returns, which can be just after the client has
  // the last byte.
  EXPECT_TRUE(
      eventually([&] { return host_.requests_for("pack/big.jar")[0].bytes_sent == 49'000u; }));
  EXPECT_EQ(control_.done.load(), 50'000u);
}

TEST_F(DownloadTest, PartialFileIsRewrittenWhenTheHostIgnoresRange) {
  std::string bytes = test::pattern_bytes(50'000);
  DownloadItem item = serve("big.jar", bytes);
  write_file(base_ / "big.part", std::string(1'000, 'x'));  // not even a prefix of the file
  host_.set_faults("big.jar", {.ignore_range = true});
  ASSERT_TRUE(ok(run({item})));
  EXPECT_EQ(read_file(base_ / "big.jar"), bytes);
  auto reqs = host_.requests_for("big.jar");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].range, "bytes=1000-");
  EXPECT_EQ(reqs[0].status, 200);
  EXPECT_EQ(control_.done.load(), 50'000u);
}

TEST_F(DownloadTest, DroppedTransferResumesAndCountsBytesOnce) {
  std::string bytes = test::pattern_bytes(300'000);
  DownloadItem item = serve("big.jar", bytes);
  host_.set_faults("big.jar", {.drop_after = 100'000, .drop_times = 1});
  ASSERT_TRUE(ok(run({item})));
  EXPECT_EQ(read_file(base_ / "big.jar"), bytes);
  auto reqs = host_.requests_for("big.jar");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].range, "");
  EXPECT_EQ(reqs[1].range, "bytes=100000-");
  EXPECT_EQ(reqs[1].status, 206);
  EXPECT_EQ(control_.done.load(), 300'000u);
}

TEST_F(DownloadTest, DamagedFileFailsAfterThreeAttemptsAndLeavesNothing) {
  std::vector<DownloadItem> items = {
      serve("lib.jar", test::pattern_bytes(40'000), ExpectedHash::Kind::Sha1),
      serve("asset.bin", test::pattern_bytes(40'000), ExpectedHash::Kind::Sha256)};
  for (const auto& item : items)
    host_.set_faults(fs::path(item.dest).filename().string(), {.corrupt_times = -1});
  for (const auto& item : items) {
    std::string name = fs::path(item.dest).filename().string();
    SCOPED_TRACE(name);
    control_.done = 0;
    auto result = run({item});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::HashMismatch);
    EXPECT_EQ(result.error().display(),
              fmt::format("Файл {} повреждён (sha256 не совпал)", path_display(item.dest)));
    EXPECT_EQ(host_.request_count(name), 3u);
    for (const auto& r : host_.requests_for(name)) EXPECT_EQ(r.range, "");
    EXPECT_EQ(control_.done.load(), 0u);
    EXPECT_FALSE(fs::exists(part_path_for(item.dest)));
    EXPECT_FALSE(fs::exists(item.dest));
  }
}

TEST_F(DownloadTest, DamagedOnceIsFetchedAgainFromTheStart) {
  std::string bytes = test::pattern_bytes(40'000);
  DownloadItem item = serve("lib.jar", bytes);
  host_.set_faults("lib.jar", {.corrupt_times = 1});
  ASSERT_TRUE(ok(run({item})));
  EXPECT_EQ(read_file(base_ / "lib.jar"), bytes);
  auto reqs = host_.requests_for("lib.jar");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].range, "");  // the damaged temporary file was deleted
  EXPECT_EQ(control_.done.load(), 40'000u);
}

// A long body is hashed on a thread of its own, reading back what its transfer wrote; the
// results are those of a short one, whatever the body goes through.
TEST_F(DownloadTest, LongBodiesEndAsShortOnesDo) {
  constexpr size_t kLong = 6 << 20;
  struct Case {
    const char* what;
    ExpectedHash::Kind kind;
    size_t partial;  // bytes of the file already in its temporary file
    FileFaults faults;
    size_t requests;
    bool placed;
  } cases[] = {
      {"fresh, sha256", ExpectedHash::Kind::Sha256, 0, {}, 1, true},
      {"fresh, sha1", ExpectedHash::Kind::Sha1, 0, {}, 1, true},
      {"resumed from a partial file", ExpectedHash::Kind::Sha256, 1 << 20, {}, 1, true},
      {"dropped and resumed",
       ExpectedHash::Kind::Sha256,
       0,
       {.drop_after = 2 << 20, .drop_times = 1},
       2,
       true},
      {"damaged once", ExpectedHash::Kind::Sha256, 0, {.corrupt_times = 1}, 2, true},
      {"damaged every time", ExpectedHash::Kind::Sha1, 0, {.corrupt_times = -1}, 3, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("long-{}.bin", n);
    const std::string bytes = test::pattern_bytes(kLong, static_cast<unsigned>(++n));
    DownloadItem item = serve(name, bytes, c.kind);
    host_.set_faults(name, c.faults);
    if (c.partial > 0) write_file(part_path_for(item.dest), bytes.substr(0, c.partial));
    control_.done = 0;
    Status result = run({item});
    EXPECT_EQ(host_.request_count(name), c.requests);
    if (c.placed) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_TRUE(read_file(item.dest) == bytes);
      EXPECT_EQ(control_.done.load(), kLong);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), ErrorKind::HashMismatch);
      EXPECT_FALSE(fs::exists(item.dest));
      EXPECT_EQ(control_.done.load(), 0u);
    }
    EXPECT_FALSE(fs::exists(part_path_for(item.dest)));
  }
}

TEST_F(DownloadTest, ErrorStatusNeverReachesTheDisk) {
  struct Case {
    int status;
    bool with_partial;
    ExpectedHash::Kind kind;
  } cases[] = {
      {404, true, ExpectedHash::Kind::Sha256}, {503, true, ExpectedHash::Kind::Sha256},
      {500, true, ExpectedHash::Kind::None},   {404, false, ExpectedHash::Kind::None},
      {403, false, ExpectedHash::Kind::Sha1},
  };
  std::vector<DownloadItem> items;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string name = fmt::format("f{}.jar", i);
    std::string bytes = test::pattern_bytes(20'000, static_cast<unsigned>(i));
    items.push_back(serve(name, bytes, cases[i].kind));
    host_.set_faults(name, {.status = cases[i].status});
    if (cases[i].with_partial) write_file(part_path_for(items[i].dest), bytes.substr(0, 5'000));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string name = fmt::format("f{}.jar", i);
    SCOPED_TRACE(name);
    control_.done = 0;
    auto result = run({items[i]});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Net);
    EXPECT_EQ(host_.request_count(name), 3u);
    EXPECT_FALSE(fs::exists(items[i].dest));
    if (cases[i].with_partial) {
      EXPECT_EQ(read_file(part_path_for(items[i].dest)),
                test::pattern_bytes(20'000, static_cast<unsigned>(i)).substr(0, 5'000));
    } else {
      EXPECT_FALSE(fs::exists(part_path_for(items[i].dest)));
    }
    EXPECT_EQ(control_.done.load(), 0u);
  }
}

TEST_F(DownloadTest, PartialFileLongerThanTheFileIsDroppedAndFetchedAgain) {
  std::string bytes = test::pattern_bytes(10'000);
  // With a size the item says the temporary file cannot be its beginning, and nothing is asked
  // for it; without one, the host's 416 to bytes=12000- says so.
  for (bool sized : {true, false}) {
    SCOPED_TRACE(sized);
    host_.clear_requests();
    fs::remove(base_ / "x.jar");
    DownloadItem item = serve("x.jar", bytes);
    item.size_unknown = !sized;
    write_file(base_ / "x.part", test::pattern_bytes(12'000, 9));
    ASSERT_TRUE(ok(run({item})));
    EXPECT_EQ(read_file(base_ / "x.jar"), bytes);
    auto reqs = host_.requests_for("x.jar");
    if (sized) {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].range, "");
    } else {
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[0].status, 416);
      EXPECT_EQ(reqs[1].range, "");
    }
  }
}

// A declared size is exact: an empty file is ordinary in a pack, and its host must not stream
// into it without end either. An item without a size is held to the cap instead, and so is one
// of size 0 that expects anything but empty content (a source wrote 0 for a file it did not
// measure): its file still arrives whole and is checked.
TEST_F(DownloadTest, BodyIsHeldToItsSizeOrToTheCap) {
  constexpr uint64_t kCap = 6 << 20;
  // The digest the item expects: that of what the host serves (only the bound can stop it),
  // that of empty content, or that of other bytes.
  enum class Digest { Served, Empty, Other };
  struct Case {
    const char* name;
    uint64_t declared;  // the item's size
    bool unknown;       // the item says it comes without one
    Digest digest;
    size_t served;  // bytes of the file on the host
    FileFaults faults;
    uint64_t bound;                  // the most that may reach `done` and the temporary file
    std::optional<ErrorKind> error;  // none: the file is placed
  } cases[] = {
      {"endless body",
       100'000,
       false,
       Digest::Served,
       100'000,
       {.endless = true},
       100'000,
       ErrorKind::Net},
      {"longer file than the item says",
       100'000,
       false,
       Digest::Served,
       200'000,
       {},
       100'000,
       ErrorKind::Net},
      {"Content-Length beyond the size",
       100'000,
       false,
       Digest::Served,
       100'000,
       {.content_length = 50u << 20},
       100'000,
       ErrorKind::Net},
      {"size 0 of empty content, endless body",
       0,
       false,
       Digest::Empty,
       1,
       {.endless = true},
       0,
       ErrorKind::Net},
      {"size 0 of empty content, Content-Length: 1",
       0,
       false,
       Digest::Empty,
       1,
       {.content_length = 1},
       0,
       ErrorKind::Net},
      {"no size, endless body",
       0,
       true,
       Digest::Served,
       1,
       {.endless = true},
       kCap,
       ErrorKind::Net},
      {"size 0 of other content, endless body",
       0,
       false,
       Digest::Served,
       1,
       {.endless = true},
       kCap,
       ErrorKind::Net},
      {"size 0 of other content, 5 MiB",
       0,
       false,
       Digest::Served,
       5 << 20,
       {},
       5 << 20,
       std::nullopt},
      {"size 0 of other content, 5 MiB of the wrong digest",
       0,
       false,
       Digest::Other,
       5 << 20,
       {},
       5 << 20,
       ErrorKind::HashMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = fmt::format("{}.bin", &c - cases);
    std::string bytes = test::pattern_bytes(c.served, 7);
    DownloadItem item = serve(name, bytes);
    if (c.digest == Digest::Empty) item.expected = ExpectedHash::sha256(sha256_hex(""));
    if (c.digest == Digest::Other) item.expected = ExpectedHash::sha256(sha256_hex("other"));
    item.size = c.declared;
    item.size_unknown = c.unknown;
    host_.set_faults(name, c.faults);
    control_.done = 0;
    control_.total = 0;
    fs::path part = part_path_for(item.dest);

    std::atomic<bool> running{true};
    uint64_t most_done = 0, longest_part = 0;
    std::thread watch([&] {
      while (running.load()) {
        most_done = std::max(most_done, control_.done.load());
        longest_part = std::max(longest_part, file_size_or_zero(part));
        std::this_thread::sleep_for(1ms);
      }
    });
    auto result = run({item}, {.unsized_cap = kCap});
    running = false;
    watch.join();

    EXPECT_LE(most_done, c.bound);
    EXPECT_LE(longest_part, c.bound);
    EXPECT_FALSE(fs::exists(part));
    if (!c.error) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(host_.request_count(name), 1u);
      EXPECT_TRUE(read_file(item.dest) == bytes);
      EXPECT_EQ(control_.done.load(), c.served);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), *c.error) << result.error().display();
    // A body stopped by its bound is stopped at that bound.
    if (c.error == ErrorKind::Net) {
      EXPECT_NE(result.error().display().find(std::to_string(c.bound)), std::string::npos)
          << result.error().display();
    }
    EXPECT_EQ(host_.request_count(name), 3u);
    EXPECT_EQ(control_.done.load(), 0u);
    EXPECT_FALSE(fs::exists(item.dest));
    // The reader stopped soon after the bound: what the host got out past it is what the
    // sockets buffer, not the body.
    const uint64_t read_up_to = c.bound == kCap ? kCap : 0;
    for (const auto& r : host_.requests_for(name))
      EXPECT_LT(r.bytes_sent, read_up_to + test::bytes_in_flight_allowance());
  }
}

#if ZERN_TEST_BUILD
TEST_F(DownloadTest, NoSpaceLeftDropsThePartAndTheNextAttemptStartsClean) {
  std::string bytes = test::pattern_bytes(50'000);
  DownloadItem item = serve("full.jar", bytes);
  const fs::path part = part_path_for(item.dest);
  // A device that answers every write with ENOSPC, put where the temporary file is once the
  // first attempt has looked at it (a device found there goes unopened).
  write_file(part, bytes.substr(0, 1'000));
  bool made = false;
  transfer::phase_watch = [&](const DownloadItem&, transfer::Phase phase, int attempt) {
    if (phase != transfer::Phase::Sending || attempt != 1) return;
    ::unlink(part.c_str());
    made = ::mknod(part.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
  };
  Status result = run({item});
  transfer::phase_watch = nullptr;
  if (!made) GTEST_SKIP() << "cannot make a device node here";
  ASSERT_TRUE(ok(result));
  EXPECT_EQ(read_file(item.dest), bytes);
  EXPECT_FALSE(fs::exists(part_path_for(item.dest)));
  auto reqs = host_.requests_for("full.jar");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].range, "");
  EXPECT_EQ(control_.done.load(), bytes.size());
}
#endif

}  // namespace
}  // namespace zern
