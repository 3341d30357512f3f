// What the download job fetches, from whom, and where it may write.
#include "integration/download_fixture.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "download/transfer_phase.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ok;
using test::read_file;
using test::write_file;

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
  // temporary name is no beginning of the file: it goes, and the file is fetched.
  EXPECT_TRUE(ok(outcome.get()));
  EXPECT_EQ(read_file(base_ / "mods/a.jar"), bytes);
  EXPECT_EQ(read_file(base_ / "mods/b.jar"), bytes);
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "mods/b.part")));
}

// Whatever is at a temporary name and is not a file would fail every later sync too if it
// stayed. A FIFO, a socket or a device goes without being opened, and the file is fetched; a
// folder is nobody's to empty: the file fails naming it, and the folder keeps what it holds.
TEST_F(DownloadTest, NoFileAtATemporaryNameGoesUnlessItIsAFolder) {
  auto socket_at = [](const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound =
        fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return bound;
  };
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> plant;  // false: it cannot be made here
    bool placed;
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }, true},
      {"a Unix socket", socket_at, true},
      {"a device that swallows what is written (like /dev/null)",
       [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
       true},
      {"a folder with a file in it",
       [](const fs::path& p) {
         fs::create_directories(p);
         write_file(p / "kept.txt", "the player's");
         return true;
       },
       false},
  };
  fs::create_directories(base_ / "mods");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("mods/{}.jar", &c - cases);
    const std::string bytes = test::pattern_bytes(3'000, static_cast<unsigned>(&c - cases));
    DownloadItem item = serve(name, bytes);
    const fs::path part = part_path_for(item.dest);
    if (!c.plant(part)) {
      std::printf("skipped: %s cannot be made here\n", c.what);
      continue;
    }
    Status result = run({item});
    if (c.placed) {
      EXPECT_TRUE(ok(result));
      EXPECT_TRUE(read_file(item.dest) == bytes);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(item.dest)));
      EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
      EXPECT_EQ(host_.request_count(name), 1u);
    } else {
      EXPECT_FALSE(result.has_value());
      const LauncherError error = result ? LauncherError::io("none") : result.error();
      EXPECT_EQ(error.kind(), ErrorKind::Io);
      EXPECT_NE(error.display().find(path_display(part)), std::string::npos) << error.display();
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(part)));
      EXPECT_EQ(read_file(part / "kept.txt"), "the player's");
      EXPECT_FALSE(fs::exists(fs::symlink_status(item.dest)));
      EXPECT_EQ(host_.request_count(name), 0u);
    }
  }
}

#if ZERN_TEST_BUILD
// A folder is listed when a file is first found missing in it, and the names its listing lacks
// are not looked at again. What another writer puts there after the listing and before the job
// comes to it still ends right: the right file in place, or a link refused and nothing written
// through it.
TEST_F(DownloadTest, WhatAppearsAfterTheFolderIsListedEndsRight) {
  enum class Planted { RightFile, OtherFile, PartOfIt, Fifo, LinkAtFile, LinkAtPart };
  struct Case {
    const char* what;
    Planted planted;
    bool placed;  // else refused as a link
  } cases[] = {
      {"the file itself, placed by another writer", Planted::RightFile, true},
      {"another file at the destination", Planted::OtherFile, true},
      {"the temporary file, with the file's first half", Planted::PartOfIt, true},
      {"a FIFO at the temporary name", Planted::Fifo, true},
      {"a link at the destination", Planted::LinkAtFile, false},
      {"a link at the temporary name", Planted::LinkAtPart, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = base_ / fmt::format("d{}", &c - cases);
    const std::string bytes = test::pattern_bytes(40'000, static_cast<unsigned>(&c - cases));
    const std::string rel = folder.filename().native();
    // The first item has the folder listed (its file is missing); the second is worked after
    // it, on the one lane there is, so what the watch plants is there before its job starts.
    DownloadItem first = serve(rel + "/a.bin", test::pattern_bytes(1'000, 99));
    DownloadItem second = serve(rel + "/b.bin", bytes);
    const fs::path dest = second.dest, part = part_path_for(second.dest);
    const fs::path victim = dir_ / fmt::format("victim{}.txt", &c - cases);
    write_file(victim, "not the launcher's");
    transfer::phase_watch = [&](const DownloadItem& item, transfer::Phase phase, int attempt) {
      if (item.dest != first.dest || phase != transfer::Phase::Sending || attempt != 1) return;
      switch (c.planted) {
        case Planted::RightFile:
          write_file(dest, bytes);
          break;
        case Planted::OtherFile:
          write_file(dest, "another release");
          break;
        case Planted::PartOfIt:
          write_file(part, bytes.substr(0, bytes.size() / 2));
          break;
        case Planted::Fifo:
          ::mkfifo(part.c_str(), 0644);
          break;
        case Planted::LinkAtFile:
          fs::create_symlink(victim, dest);
          break;
        case Planted::LinkAtPart:
          fs::create_symlink(victim, part);
          break;
      }
    };
    Status result = run({first, second}, {.max_parallel = 1});
    transfer::phase_watch = nullptr;

    EXPECT_EQ(read_file(first.dest), test::pattern_bytes(1'000, 99));
    EXPECT_EQ(read_file(victim), "not the launcher's");
    if (c.placed) {
      EXPECT_TRUE(ok(result));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest)));
      EXPECT_TRUE(read_file(dest) == bytes);
      EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
      EXPECT_LE(host_.request_count(rel + "/b.bin"), 2u);  // at most one download more
      continue;
    }
    const fs::path link = c.planted == Planted::LinkAtFile ? dest : part;
    if (result.has_value()) {
      ADD_FAILURE() << "placed through a link";
      continue;
    }
    EXPECT_EQ(result.error().kind(), ErrorKind::Message);
    EXPECT_EQ(
        result.error().text(),
        fmt::format("Симлинк запрещён: {}", path_display(fs::canonical(folder) / link.filename())));
    EXPECT_TRUE(fs::is_symlink(link));
    if (c.planted == Planted::LinkAtPart) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
    }
  }
}
#endif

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

}  // namespace
}  // namespace zern
