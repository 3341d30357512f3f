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
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "download/transfer_phase.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FileFaults;
using test::ok;
using test::read_file;
using test::write_file;

// A file by its bytes, or by their length and digest when they are many.
std::string file_seen(const fs::path& path) {
  const std::string bytes = read_file(path);
  if (bytes.size() <= 100) return bytes;
  return fmt::format("{} bytes, sha256 {}", bytes.size(), sha256_hex(bytes));
}

// Everything under `root` but the data folder `base`: files (file_seen), folders, and links by
// their targets. What a download may never make, write or move.
std::map<std::string, std::string> outside_of(const fs::path& root, const fs::path& base) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path() == base) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = it->path().lexically_relative(root).native();
    const fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "link to " + fs::read_symlink(it->path()).native();
    } else if (fs::is_directory(st)) {
      out[rel] = "folder";
    } else {
      out[rel] = file_seen(it->path());
    }
  }
  return out;
}

uint64_t link_count(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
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
  // temporary name is no beginning of the file: it goes, and the file is fetched.
  EXPECT_TRUE(ok(outcome.get()));
  EXPECT_EQ(read_file(base_ / "mods/a.jar"), bytes);
  EXPECT_EQ(read_file(base_ / "mods/b.jar"), bytes);
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "mods/b.part")));
}

// Whatever is at a temporary name and is not a file would fail every later sync too if it
// stayed. A FIFO, a socket or a device goes without being opened, and the file is fetched; so
// does a file with another name outside (a hard link is no beginning of the file, and what is
// written to it would be written there too), whether or not the host honours a range. A folder
// is nobody's to empty, at the temporary name or at the destination: the file fails naming it
// before any request, the folder keeps what it holds, and the next sync says the same.
TEST_F(DownloadTest, NoFileAtATemporaryNameGoesUnlessItIsAFolder) {
  auto socket_at = [](const fs::path& path, const fs::path&) {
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
  auto folder = [](const fs::path& p, const fs::path&) {
    fs::create_directories(p);
    write_file(p / "kept.txt", "the player's");
    return true;
  };
  auto hard_link = [](const fs::path& p, const fs::path& outside) {
    write_file(outside, "the player's own file, with another name outside the data folder");
    return ::link(outside.c_str(), p.c_str()) == 0;
  };
  struct Case {
    const char* what;
    bool at_destination;  // else at the temporary name
    // Plants it at the path; a file outside, when it needs one, at the second. False: it cannot
    // be made here.
    std::function<bool(const fs::path&, const fs::path&)> plant;
    bool placed;
    FileFaults faults = {};
  } cases[] = {
      {"a FIFO", false,
       [](const fs::path& p, const fs::path&) { return ::mkfifo(p.c_str(), 0644) == 0; }, true},
      {"a Unix socket", false, socket_at, true},
      {"a device that swallows what is written (like /dev/null)", false,
       [](const fs::path& p, const fs::path&) {
         return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
       },
       true},
      {"a hard link to a file outside, the host honouring a range", false, hard_link, true},
      {"a hard link to a file outside, the host ignoring a range",
       false,
       hard_link,
       true,
       {.ignore_range = true}},
      {"a folder with a file in it", false, folder, false},
      {"a folder with a file in it at the destination", true, folder, false},
  };
  fs::create_directories(base_ / "mods");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("mods/{}.jar", &c - cases);
    const std::string bytes = test::pattern_bytes(3'000, static_cast<unsigned>(&c - cases));
    DownloadItem item = serve(name, bytes);
    host_.set_faults(name, c.faults);
    const fs::path dest = item.dest, part = part_path_for(item.dest);
    const fs::path planted = c.at_destination ? dest : part;
    if (!c.plant(planted, dir_ / fmt::format("outside{}.txt", &c - cases))) {
      std::printf("skipped: %s cannot be made here\n", c.what);
      continue;
    }
    const auto outside = outside_of(dir_.path(), base_);
    Status result = run({item});
    EXPECT_EQ(outside_of(dir_.path(), base_), outside);
    if (c.placed) {
      EXPECT_TRUE(ok(result));
      EXPECT_TRUE(read_file(item.dest) == bytes);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(item.dest)));
      EXPECT_EQ(link_count(item.dest), 1u);
      EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
      // One request, asking for no range: nothing there was the file's beginning.
      const auto requests = host_.requests_for(name);
      EXPECT_EQ(requests.size(), 1u);
      for (const auto& request : requests) EXPECT_EQ(request.range, "");
      continue;
    }
    // Once, and again as the next sync would: the same text, and still no request.
    for (int sync = 1; sync <= 2; ++sync) {
      SCOPED_TRACE(sync);
      if (sync == 2) result = run({item});
      EXPECT_FALSE(result.has_value());
      const LauncherError error = result ? LauncherError::io("none") : result.error();
      EXPECT_EQ(error.kind(), ErrorKind::Io);
      EXPECT_NE(error.display().find(path_display(planted)), std::string::npos) << error.display();
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(planted)));
      EXPECT_EQ(read_file(planted / "kept.txt"), "the player's");
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.at_destination ? part : dest)));
      EXPECT_EQ(host_.request_count(name), 0u);
    }
  }
}

#if ZERN_TEST_BUILD
// A folder is listed when a file is first found missing in it, and the names its listing lacks
// are not looked at again. What another writer puts there after the listing and before the job
// comes to it still ends right: the right file in place, a link refused, or a folder at the
// destination named after the one request that found it; nothing written through a link or to
// a file with another name outside, and a folder in the way left as it was, the next sync
// saying the same without a request.
TEST_F(DownloadTest, WhatAppearsAfterTheFolderIsListedEndsRight) {
  enum class Planted {
    RightFile,
    OtherFile,
    PartOfIt,
    Fifo,
    LinkAtFile,
    LinkAtPart,
    HardLinkAtPart,
    FolderAtFile,
  };
  enum class Ends { Placed, RefusedAsALink, NamingTheFolder };
  struct Case {
    const char* what;
    Planted planted;
    Ends ends;
    FileFaults faults = {};
  } cases[] = {
      {"the file itself, placed by another writer", Planted::RightFile, Ends::Placed},
      {"another file at the destination", Planted::OtherFile, Ends::Placed},
      {"the temporary file, with the file's first half", Planted::PartOfIt, Ends::Placed},
      {"a FIFO at the temporary name", Planted::Fifo, Ends::Placed},
      {"a link at the destination", Planted::LinkAtFile, Ends::RefusedAsALink},
      {"a link at the temporary name", Planted::LinkAtPart, Ends::RefusedAsALink},
      {"a hard link at the temporary name to a file outside, the host honouring a range",
       Planted::HardLinkAtPart, Ends::Placed},
      {"a hard link at the temporary name to a file outside, the host ignoring a range",
       Planted::HardLinkAtPart,
       Ends::Placed,
       {.ignore_range = true}},
      {"a folder at the destination", Planted::FolderAtFile, Ends::NamingTheFolder},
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
    host_.set_faults(rel + "/b.bin", c.faults);
    const fs::path dest = second.dest, part = part_path_for(second.dest);
    const fs::path victim = dir_ / fmt::format("victim{}.txt", &c - cases);
    write_file(victim, "not the launcher's");
    const auto outside = outside_of(dir_.path(), base_);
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
        case Planted::HardLinkAtPart:
          fs::create_hard_link(victim, part);
          break;
        case Planted::FolderAtFile:
          write_file(dest / "kept.txt", "the player's");
          break;
      }
    };
    Status result = run({first, second}, {.max_parallel = 1});
    transfer::phase_watch = nullptr;

    EXPECT_EQ(read_file(first.dest), test::pattern_bytes(1'000, 99));
    EXPECT_EQ(outside_of(dir_.path(), base_), outside);
    switch (c.ends) {
      case Ends::Placed:
        EXPECT_TRUE(ok(result));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest)));
        EXPECT_TRUE(read_file(dest) == bytes);
        EXPECT_EQ(link_count(dest), 1u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
        EXPECT_LE(host_.request_count(rel + "/b.bin"), 2u);  // at most one download more
        break;
      case Ends::RefusedAsALink: {
        const fs::path link = c.planted == Planted::LinkAtFile ? dest : part;
        if (result.has_value()) {
          ADD_FAILURE() << "placed through a link";
          break;
        }
        EXPECT_EQ(result.error().kind(), ErrorKind::Message);
        EXPECT_EQ(result.error().text(),
                  fmt::format("Симлинк запрещён: {}",
                              path_display(fs::canonical(folder) / link.filename())));
        EXPECT_TRUE(fs::is_symlink(link));
        if (c.planted == Planted::LinkAtPart) {
          EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
        }
        break;
      }
      case Ends::NamingTheFolder:
        // Found only when the one response was whole; the next sync looks before any request.
        for (int sync = 1; sync <= 2; ++sync) {
          SCOPED_TRACE(sync);
          if (sync == 2) result = run({first, second});
          const LauncherError error = result ? LauncherError::io("placed") : result.error();
          EXPECT_EQ(error.kind(), ErrorKind::Io);
          EXPECT_NE(error.display().find(path_display(fs::canonical(folder) / "b.bin")),
                    std::string::npos)
              << error.display();
          EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest)));
          EXPECT_EQ(read_file(dest / "kept.txt"), "the player's");
          EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
          EXPECT_EQ(host_.request_count(rel + "/b.bin"), 1u);
        }
        break;
    }
  }
}

// What is swapped while an attempt is on. The item's folder for a link to a folder outside, its
// temporary file made or not yet, one of that name waiting out there or not: the file is made,
// written and placed in the folder the attempt opened, wherever it went, and nothing goes
// through the link. The temporary file, once its body is whole and hashed, moved away for
// another, linked to from outside, rewritten or extended: what is at its name is not the file
// written, so it is not placed, and the file is fetched again. A temporary file kept to be
// resumed and linked to from outside before its response is neither appended to nor emptied.
TEST_F(DownloadTest, WhatIsSwappedDuringAnAttemptIsNeverWrittenOrPlacedOutside) {
  using transfer::Phase;
  enum class Swap { FolderForALink, PartMovedAway, PartLinked, PartRewritten, PartExtended };
  struct Case {
    const char* what;
    Swap swap;
    Phase at;                   // in the first attempt
    size_t size;                // of the file
    size_t partial = 0;         // bytes of it in its temporary file before the sync
    bool part_outside = false;  // a temporary file of its name where the link leads
    FileFaults faults = {};
  } cases[] = {
      {"the folder for a link while sending", Swap::FolderForALink, Phase::Sending, 40'000},
      {"the folder for a link while sending a range of a long body, with a temporary file "
       "outside",
       Swap::FolderForALink, Phase::Sending, 6 << 20, 1 << 20, true},
      {"the folder for a link while receiving", Swap::FolderForALink, Phase::Receiving, 40'000},
      {"the folder for a link while receiving, with a temporary file outside", Swap::FolderForALink,
       Phase::Receiving, 40'000, 0, true},
      {"the temporary file moved away and another put in its place", Swap::PartMovedAway,
       Phase::Placing, 1 << 20},
      {"the temporary file linked to from outside", Swap::PartLinked, Phase::Placing, 1 << 20},
      {"the temporary file kept to be resumed linked to from outside while sending, the host "
       "honouring a range",
       Swap::PartLinked, Phase::Sending, 1 << 20, 300'000},
      {"the temporary file kept to be resumed linked to from outside while sending, the host "
       "ignoring a range",
       Swap::PartLinked,
       Phase::Sending,
       1 << 20,
       300'000,
       false,
       {.ignore_range = true}},
      {"the temporary file rewritten", Swap::PartRewritten, Phase::Placing, 1 << 20},
      {"the temporary file extended", Swap::PartExtended, Phase::Placing, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned row = static_cast<unsigned>(&c - cases);
    const std::string rel = fmt::format("s{}", row);
    const std::string bytes = test::pattern_bytes(c.size, row);
    DownloadItem item = serve(rel + "/x.bin", bytes);
    host_.set_faults(rel + "/x.bin", c.faults);
    const fs::path folder = base_ / rel, moved = base_ / (rel + ".moved");
    const fs::path part = part_path_for(item.dest);
    const fs::path outside = dir_ / fmt::format("outside{}", row);
    fs::create_directories(outside);
    if (c.partial > 0) write_file(part, bytes.substr(0, c.partial));
    if (c.part_outside) write_file(outside / "x.part", test::pattern_bytes(c.partial + 3'000, 66));
    auto expected_outside = outside_of(dir_.path(), base_);
    transfer::phase_watch = [&](const DownloadItem& watched, Phase phase, int attempt) {
      if (watched.dest != item.dest || phase != c.at || attempt != 1) return;
      // What the swap itself puts outside is the test's, as it was put there.
      auto taken = [&](const fs::path& path) {
        expected_outside[path.lexically_relative(dir_.path()).native()] = file_seen(path);
      };
      switch (c.swap) {
        case Swap::FolderForALink:
          fs::rename(folder, moved);
          fs::create_directory_symlink(outside, folder);
          break;
        case Swap::PartMovedAway:
          fs::rename(part, outside / "taken");
          taken(outside / "taken");
          write_file(part, test::pattern_bytes(c.size, 77));
          break;
        case Swap::PartLinked:
          fs::create_hard_link(part, outside / "stolen");
          taken(outside / "stolen");
          break;
        case Swap::PartRewritten:
          write_file(part, test::pattern_bytes(c.size / 2, 78));
          break;
        case Swap::PartExtended: {
          std::ofstream more(part, std::ios::binary | std::ios::app);
          more << bytes;
          break;
        }
      }
    };
    Status result = run({item});
    transfer::phase_watch = nullptr;

    EXPECT_EQ(outside_of(dir_.path(), base_), expected_outside);
    EXPECT_TRUE(ok(result));
    const auto requests = host_.requests_for(rel + "/x.bin");
    if (c.swap == Swap::FolderForALink) {
      EXPECT_TRUE(fs::is_symlink(folder));
      EXPECT_TRUE(read_file(moved / "x.bin") == bytes);
      EXPECT_EQ(link_count(moved / "x.bin"), 1u);
      EXPECT_FALSE(fs::exists(fs::symlink_status(moved / "x.part")));
      EXPECT_EQ(requests.size(), 1u);
      continue;
    }
    EXPECT_TRUE(read_file(item.dest) == bytes);
    EXPECT_EQ(link_count(item.dest), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
    // Fetched again from its start: what was not the file written is no beginning of it.
    EXPECT_EQ(requests.size(), 2u);
    if (requests.size() == 2) {
      EXPECT_EQ(requests[1].range, "");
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
