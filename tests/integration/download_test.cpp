#include "download/transfer_job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/fd.h"
#include "base/paths.h"
#include "download/digest_validator.h"
#include "fake_network/download_host.h"
#include "support/bytes.h"
#include "support/conditions.h"
#include "support/manual_clock.h"
#include "support/scoped_worker.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DownloadHost;
using test::eventually;
using test::FileFaults;
using test::ok;
using test::read_file;
using test::ScopedWorker;
using test::TempDir;
using test::write_file;

// Waits until the host has stopped handing bytes to the socket: the reader no longer reads.
bool host_goes_quiet(const DownloadHost& host) {
  uint64_t last = host.bytes_sent();
  int quiet_rounds = 0;
  return eventually([&] {
    std::this_thread::sleep_for(50ms);
    uint64_t now = host.bytes_sent();
    quiet_rounds = now == last ? quiet_rounds + 1 : 0;
    last = now;
    return quiet_rounds >= 6;
  });
}

uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  uint64_t size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest()
      : client_(HttpClient::Options{"ZERN-Test/1", test::TestCa::get().ca_cert, 5, 60}) {}

  void SetUp() override {
    base_ = dir_.path() / "inst";
    fs::create_directories(base_);
  }

  // Serves `bytes` under `name` and returns an item that wants it at base/name.
  DownloadItem serve(const std::string& name, const std::string& bytes,
                     ExpectedHash::Kind kind = ExpectedHash::Kind::Sha256) {
    host_.add_file(name, bytes);
    DownloadItem item;
    item.url = host_.url(name);
    item.dest = base_ / name;
    item.size = bytes.size();
    if (kind == ExpectedHash::Kind::Sha256) item.expected = ExpectedHash::sha256(sha256_hex(bytes));
    if (kind == ExpectedHash::Kind::Sha1) item.expected = ExpectedHash::sha1(test::sha1_hex(bytes));
    return item;
  }

  // The stall window is measured on the test's clock, which moves only when a test moves it:
  // a transfer is never stalled because the machine was slow.
  DownloadOptions options(DownloadOptions options = {}) {
    if (options.stall_timeout.count() == 0) options.stall_timeout = 5s;
    if (!options.stall_clock) options.stall_clock = stall_clock_;
    return options;
  }

  Status run(std::vector<DownloadItem> items, DownloadOptions options = {}) {
    return download_all(std::move(items), {}, client_, parts_, base_, control_,
                        this->options(std::move(options)));
  }

  TempDir dir_;
  fs::path base_;
  DownloadHost host_;
  HttpClient client_;
  PartFiles parts_;
  UpdateControl control_;
  test::ManualClock stall_clock_;
};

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
// into it without end either.
TEST_F(DownloadTest, BodyLongerThanItsSizeFailsEveryAttemptAndLeavesNothing) {
  struct Case {
    const char* name;
    uint64_t declared;  // the item's size
    size_t served;      // bytes of the file on the host
    FileFaults faults;
  } cases[] = {
      {"endless body", 100'000, 100'000, {.endless = true}},
      {"longer file than the item says", 100'000, 200'000, {}},
      {"Content-Length beyond the size", 100'000, 100'000, {.content_length = 50u << 20}},
      {"size 0, endless body", 0, 1, {.endless = true}},
      {"size 0, Content-Length: 1", 0, 1, {.content_length = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = fmt::format("{}.bin", &c - cases);
    std::string bytes = test::pattern_bytes(c.served, 7);
    // The digest is that of what the host serves: only the size can stop it.
    DownloadItem item = serve(name, bytes);
    item.size = c.declared;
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
    auto result = run({item});
    running = false;
    watch.join();

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Net) << result.error().display();
    EXPECT_EQ(host_.request_count(name), 3u);
    EXPECT_LE(most_done, c.declared);
    EXPECT_LE(longest_part, c.declared);
    EXPECT_EQ(control_.done.load(), 0u);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(item.dest));
    // The reader stopped soon after the size: what the host got out is what the sockets
    // buffer, not the body.
    for (const auto& r : host_.requests_for(name)) EXPECT_LT(r.bytes_sent, 16u << 20);
  }
}

TEST_F(DownloadTest, NoSpaceLeftDropsThePartAndTheNextAttemptStartsClean) {
  std::string bytes = test::pattern_bytes(50'000);
  DownloadItem item = serve("full.jar", bytes);
  // A device that answers every write with ENOSPC, where the temporary file goes.
  if (::mknod(part_path_for(item.dest).c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
    GTEST_SKIP() << "cannot make a device node here";
  ASSERT_TRUE(ok(run({item})));
  EXPECT_EQ(read_file(item.dest), bytes);
  EXPECT_FALSE(fs::exists(part_path_for(item.dest)));
  auto reqs = host_.requests_for("full.jar");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].range, "");
  EXPECT_EQ(control_.done.load(), bytes.size());
}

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

TEST_F(DownloadTest, OnlyHttpAndHttpsAreFetched) {
  write_file(dir_ / "secret.txt", "local file");
  host_.add_route("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(fmt::format("http://127.0.0.1:{}/plain.txt", host_.port()));
  });
  host_.add_route("/to-file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname");
  });
  host_.add_route("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(host_.url("target.txt"));
  });
  host_.add_file("target.txt", "arrived");

  for (std::string url : {fmt::format("file://{}", (dir_ / "secret.txt").string()),
                          std::string("ftp://127.0.0.1/x"), std::string("gopher://127.0.0.1/x"),
                          std::string("not a url"), host_.url("to-http"), host_.url("to-file")}) {
    SCOPED_TRACE(url);
    DownloadItem item{ExpectedHash::none(), url, base_ / "out.txt", 0};
    auto result = run({item});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Net);
    EXPECT_FALSE(fs::exists(base_ / "out.txt"));
    EXPECT_FALSE(fs::exists(base_ / "out.part"));
  }
  EXPECT_EQ(host_.server().requests_to("/plain.txt").size(), 0u);

  DownloadItem moved{ExpectedHash::sha256(sha256_hex("arrived")), host_.url("moved"),
                     base_ / "moved.txt", 7};
  ASSERT_TRUE(ok(run({moved})));
  EXPECT_EQ(read_file(base_ / "moved.txt"), "arrived");
}

TEST_F(DownloadTest, DestinationOutsideTheBaseIsRefused) {
  DownloadItem item = serve("a.txt", "abc");
  item.dest = dir_.path() / "elsewhere" / "a.txt";
  auto result = run({item});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Message);
  EXPECT_TRUE(result.error().text().starts_with("Путь вне каталога данных"))
      << result.error().text();
  EXPECT_TRUE(host_.requests().empty());
}

TEST_F(DownloadTest, SymlinkDestinationIsRefused) {
  DownloadItem item = serve("a.txt", "abc");
  write_file(dir_ / "target.txt", "keep");
  fs::create_symlink(dir_ / "target.txt", base_ / "a.txt");
  auto result = run({item});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Message);
  EXPECT_EQ(read_file(dir_ / "target.txt"), "keep");
}

// A FIFO planted where a file or its temporary file goes must not hold the download: opening
// one for reading or writing waits for the other end, which never comes.
TEST_F(DownloadTest, AFifoInPlaceOfAFileOrItsPartHoldsNothing) {
  std::string bytes = test::pattern_bytes(3'000);
  DownloadItem in_place = serve("mods/a.jar", bytes);
  DownloadItem at_part = serve("mods/b.jar", bytes);
  fs::create_directories(base_ / "mods");
  ASSERT_EQ(::mkfifo((base_ / "mods/a.jar").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((base_ / "mods/b.part").c_str(), 0644), 0);
  std::promise<Status> finished;
  std::thread runner([&] { finished.set_value(run({in_place, at_part})); });
  auto outcome = finished.get_future();
  const bool ended = outcome.wait_for(10s) == std::future_status::ready;
  // Opens the far ends until the download ends, so that held opens return and the thread can
  // be joined.
  for (int round = 0; !ended && round < 100 && outcome.wait_for(100ms) != std::future_status::ready;
       ++round) {
    for (const char* fifo : {"mods/a.jar", "mods/b.part"}) {
      int fd = ::open((base_ / fifo).c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  runner.join();
  ASSERT_TRUE(ended) << "the download waited on a FIFO";
  // The file in place is not a file: it is fetched and put in the FIFO's place. A FIFO at the
  // temporary name is not ours to write into: the file fails with the reason.
  EXPECT_EQ(read_file(base_ / "mods/a.jar"), bytes);
  Status result = outcome.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(fs::exists(base_ / "mods/b.jar"));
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

// The client's one certificate store still decides: a host signed by a CA the client was
// not given is refused on every attempt, and one it was given is trusted, connection after
// connection of many transfers at once.
TEST_F(DownloadTest, OnlyHostsTheClientTrustsAreFetchedFrom) {
  std::vector<DownloadItem> items;
  for (int i = 0; i < 24; ++i)
    items.push_back(serve(fmt::format("t{}.bin", i), test::pattern_bytes(5'000, i)));
  HttpClient stranger(HttpClient::Options{"ZERN-Test/1", std::nullopt, 5, 60});
  auto refused = download_all({items[0]}, {}, stranger, parts_, base_, control_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Net);
  EXPECT_FALSE(fs::exists(base_ / "t0.bin"));
  EXPECT_TRUE(host_.requests().empty());
  ASSERT_TRUE(ok(run(items)));
  for (int i = 0; i < 24; ++i)
    EXPECT_EQ(read_file(base_ / fmt::format("t{}.bin", i)), test::pattern_bytes(5'000, i));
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

TEST_F(DownloadTest, TemporaryNameCollisionsCorruptNothing) {
  // x.jar and x.zip would both write x.part, which is also a file of the list, already in
  // place; x.part itself would download into its own name.
  std::string jar = test::pattern_bytes(30'000, 1), zip = test::pattern_bytes(30'000, 2),
              part = test::pattern_bytes(30'000, 3);
  std::vector<DownloadItem> items = {serve("d/x.jar", jar), serve("d/x.zip", zip),
                                     serve("d/x.part", part)};
  fs::create_directories(base_ / "d");
  write_file(base_ / "d/x.part", part);
  ASSERT_TRUE(ok(run(items)));
  EXPECT_EQ(read_file(base_ / "d/x.jar"), jar);
  EXPECT_EQ(read_file(base_ / "d/x.zip"), zip);
  EXPECT_EQ(read_file(base_ / "d/x.part"), part);
  EXPECT_EQ(host_.request_count("d/x.part"), 0u);
  for (const char* name : {"d/x.jar", "d/x.zip"}) {
    auto reqs = host_.requests_for(name);
    ASSERT_EQ(reqs.size(), 1u) << name;
    EXPECT_EQ(reqs[0].range, "") << name;  // nobody resumed from another file
  }

  // The same destination when it has to be fetched: it must not be truncated mid-way by its
  // own download either.
  fs::remove(base_ / "d/x.part");
  write_file(base_ / "d/x.part", "outdated");
  ASSERT_TRUE(ok(run({items[2]})));
  EXPECT_EQ(read_file(base_ / "d/x.part"), part);
  EXPECT_EQ(host_.requests_for("d/x.part").at(0).range, "");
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

// Waits until files in the folder watched by `watch` have been closed `count` times after
// reading only; false after 20 s.
bool closed_after_reading(int watch, size_t count) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  alignas(inotify_event) char events[4096];
  while (count > 0 && std::chrono::steady_clock::now() < until) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    ssize_t n = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if ((event->mask & IN_CLOSE_NOWRITE) && count > 0) --count;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return count == 0;
}

ListTail tail_of(std::vector<DownloadItem> items) {
  ListTail tail{items.size(), 0, nullptr};
  for (const auto& item : items) tail.size_sum += item.size;
  tail.make = [items = std::move(items)](size_t i, DownloadItem& item) { item = items[i]; };
  return tail;
}

// A watch on a folder, made before the download starts so that no read of its files is missed.
UniqueFd watch_reads(const fs::path& folder) {
  UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ::inotify_add_watch(watch.get(), folder.c_str(), IN_CLOSE_NOWRITE);
  return watch;
}

// The tail of a list made while its first items are checked: nothing goes on the wire and
// nothing is counted before it is there; then every item is worked once, in place or not.
TEST_F(DownloadTest, ListTailMadeWhileTheFirstItemsAreCheckedCountsEverythingOnce) {
  std::string in_place = test::pattern_bytes(3'000, 1);
  std::string rest_in_place = test::pattern_bytes(2'000, 2);
  std::vector<DownloadItem> first = {serve("a/in-place.jar", in_place),
                                     serve("a/outdated.jar", test::pattern_bytes(5'000, 3))};
  std::vector<DownloadItem> rest = {
      serve("b/in-place.bin", rest_in_place, ExpectedHash::Kind::Sha1),
      serve("b/missing.bin", test::pattern_bytes(7'000, 4), ExpectedHash::Kind::Sha1)};
  write_file(base_ / "a/in-place.jar", in_place);
  write_file(base_ / "a/outdated.jar", "an older release");
  write_file(base_ / "b/in-place.bin", rest_in_place);
  UniqueFd first_read = watch_reads(base_ / "a");
  bool quiet_while_made = false;
  ItemsToCome tail = [&](const CheckAhead&) -> Result<ListTail> {
    // Both first items have been checked, one in place and one to fetch.
    quiet_while_made = closed_after_reading(first_read.get(), 2) && host_.requests().empty() &&
                       control_.total.load() == 0 && control_.done.load() == 0;
    return tail_of(rest);
  };
  ASSERT_TRUE(ok(download_all(first, tail, client_, parts_, base_, control_, options())));
  EXPECT_TRUE(quiet_while_made);
  EXPECT_EQ(control_.total.load(), 17'000u);
  EXPECT_EQ(control_.done.load(), 17'000u);
  EXPECT_EQ(host_.requests().size(), 2u);
  EXPECT_EQ(host_.request_count("a/outdated.jar"), 1u);
  EXPECT_EQ(host_.request_count("b/missing.bin"), 1u);
  EXPECT_EQ(read_file(base_ / "a/outdated.jar"), test::pattern_bytes(5'000, 3));
  EXPECT_EQ(read_file(base_ / "b/missing.bin"), test::pattern_bytes(7'000, 4));
}

// Files the maker of the tail offers ahead are checked by the threads that wait for it. One
// found in place then is not read again for the finished list: these are overwritten after
// that check, so a second read would fetch them. An offer that was not found in place, or
// whose digest differs from the listed one, is worked as usual; one never listed costs
// nothing but its check.
TEST_F(DownloadTest, FilesOfferedAheadAreCheckedWhileTheTailIsMadeAndNotReadAgain) {
  std::vector<DownloadItem> found, rest;
  for (int i = 0; i < 13; ++i) {
    std::string bytes = test::pattern_bytes(1'000 + i, i);
    found.push_back(serve(fmt::format("o/{}.bin", i), bytes, ExpectedHash::Kind::Sha1));
    write_file(found.back().dest, bytes);
  }
  std::string listed_bytes = test::pattern_bytes(2'000, 20);
  DownloadItem other_digest = serve("o/other-digest.bin", listed_bytes, ExpectedHash::Kind::Sha1);
  write_file(other_digest.dest, listed_bytes);
  DownloadItem missing = serve("o/missing.bin", test::pattern_bytes(3'000, 21));
  std::string never_bytes = test::pattern_bytes(500, 22);
  DownloadItem never_listed = serve("o/never.bin", never_bytes);
  write_file(never_listed.dest, never_bytes);
  rest = found;
  rest.push_back(other_digest);
  rest.push_back(missing);

  bool checked_ahead = false;
  ItemsToCome tail = [&](const CheckAhead& ahead) -> Result<ListTail> {
    UniqueFd watch = watch_reads(base_ / "o");
    ahead(other_digest.dest, ExpectedHash::sha1(test::sha1_hex("not these bytes")));
    ahead(missing.dest, missing.expected);
    ahead(never_listed.dest, never_listed.expected);
    for (const auto& item : found) ahead(item.dest, item.expected);
    // Every offered file that is there is read once: the found ones, the one of another
    // digest and the one never listed.
    checked_ahead = closed_after_reading(watch.get(), found.size() + 2);
    for (const auto& item : found) write_file(item.dest, "changed after the check");
    return tail_of(rest);
  };
  ASSERT_TRUE(ok(download_all({}, tail, client_, parts_, base_, control_, options())));
  EXPECT_TRUE(checked_ahead);
  EXPECT_EQ(host_.requests().size(), 1u);
  EXPECT_EQ(host_.request_count("o/missing.bin"), 1u);
  EXPECT_EQ(read_file(missing.dest), test::pattern_bytes(3'000, 21));
  for (const auto& item : found) EXPECT_EQ(read_file(item.dest), "changed after the check");
  uint64_t listed = 0;
  for (const auto& item : rest) listed += item.size;
  EXPECT_EQ(control_.total.load(), listed);
  EXPECT_EQ(control_.done.load(), listed);
}

TEST_F(DownloadTest, ListTailThatFailsTransfersAndCountsNothing) {
  std::string in_place = test::pattern_bytes(3'000, 1);
  std::vector<DownloadItem> first = {serve("in-place.jar", in_place),
                                     serve("outdated.jar", test::pattern_bytes(5'000, 3))};
  write_file(base_ / "in-place.jar", in_place);
  write_file(base_ / "outdated.jar", "an older release");
  UniqueFd first_read = watch_reads(base_);
  bool checked = false;
  ItemsToCome tail = [&](const CheckAhead&) -> Result<ListTail> {
    // The first items have been checked, and one of them waits to be fetched.
    checked = closed_after_reading(first_read.get(), 2);
    return fail(LauncherError::json("index.json: invalid JSON"));
  };
  auto result = download_all(first, tail, client_, parts_, base_, control_, options());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Json);
  EXPECT_TRUE(checked);
  EXPECT_TRUE(host_.requests().empty());
  EXPECT_EQ(control_.total.load(), 0u);
  EXPECT_EQ(control_.done.load(), 0u);
  EXPECT_EQ(read_file(base_ / "outdated.jar"), "an older release");
}

}  // namespace
}  // namespace zern
