/*
 * End-to-end pack sync tests over the fake download host, with the Java and game steps recorded by
 * PackSyncTest. They cover a full install with both records, and stale files removed while player
 * files stay. They also cover unsafe and differently spelled paths, switched-off twins, retried
 * and resumed downloads, an endless empty body and a failed Java step. When ZERN_PACK_SYNC_CHILD
 * names a helper binary, a sync is also killed part-way in a child process and then finished by a
 * second run.
 */
#include "pack/sync.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/paths.h"
#include "fake_network/api_network.h"
#include "fake_network/download_host.h"
#include "integration/pack_sync_support.h"
#include "manifest/manifest.h"
#include "pack/install_record.h"
#include "support/bytes.h"
#include "support/conditions.h"
#include "support/signed_pack.h"
#include "support/test_support.h"

// posix_spawn is handed this environment, so the child runs with the test's variables.
extern char** environ;

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::exists_no_follow;
using test::FileFaults;
using test::ok;
using test::PackPublisher;
using test::PackSpec;
using test::PackSyncTest;
using test::pattern_bytes;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST_F(PackSyncTest, InstallsTheReleaseAndWritesBothRecords) {
  // Distinct sizes make the byte total at the end check which entries were counted.
  const std::string a = pattern_bytes(5000, 1), a2 = pattern_bytes(6000, 2);
  const std::string b = pattern_bytes(70000, 3), cfg = "key=value\n";
  const std::string srv = pattern_bytes(100, 4);
  PackSpec spec;
  spec.version = "1.4.0";
  // mods/a.jar appears twice so the later entry wins, config/./zern.cfg carries a "." component,
  // and server-only.jar is left to the server.
  spec.files = {pub_.file("mods/a.jar", a), pub_.file("mods/b.jar", b, /*optional=*/true),
                pub_.file("config/./zern.cfg", cfg),
                pub_.file("server-only.jar", srv, false, "server"), pub_.file("mods/a.jar", a2)};
  PackLatest release = pub_.publish(spec);

  ASSERT_TRUE(ok(sync(release)));

  EXPECT_EQ(read_file(instance_ / "mods/a.jar"), a2);
  EXPECT_EQ(read_file(instance_ / "mods/b.jar"), b);
  EXPECT_EQ(read_file(instance_ / "config/zern.cfg"), cfg);
  EXPECT_FALSE(exists_no_follow(instance_ / "server-only.jar"));
  // The earlier entry of mods/a.jar was never fetched, nor the server's file.
  EXPECT_EQ(host_.request_count(PackPublisher::blob_path(sha256_hex(a))), 0u);
  EXPECT_EQ(host_.request_count(PackPublisher::blob_path(sha256_hex(srv))), 0u);

  std::string expected = fmt::format(
      "{{\n"
      "  \"version\": \"1.4.0\",\n"
      "  \"manifest_sha256\": \"{}\",\n"
      "  \"forge\": \"47.2.0\",\n"
      "  \"files\": {{\n"
      "    \"config/zern.cfg\": \"{}\",\n"
      "    \"mods/a.jar\": \"{}\",\n"
      "    \"mods/b.jar\": \"{}\"\n"
      "  }}\n"
      "}}",
      release.manifest_sha256, sha256_hex(cfg), sha256_hex(a2), sha256_hex(b));
  EXPECT_EQ(installed_text(), expected);

  auto stored = read_manifest(instance_);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->version, "1.4.0");
  // The stored manifest keeps all five entries, the duplicate and the server file included, while
  // the record lists three.
  EXPECT_EQ(stored->files.size(), 5u);
  EXPECT_EQ(read_file(instance_ / ".zern/manifest.json"), serialize_manifest(*stored));
  // Atomic writes leave nothing behind but the two records.
  std::set<std::string> zern_dir;
  for (const auto& e : fs::directory_iterator(instance_ / ".zern"))
    zern_dir.insert(e.path().filename().string());
  EXPECT_EQ(zern_dir, (std::set<std::string>{"installed.json", "manifest.json"}));

  // One plain GET of the manifest, with no authorisation.
  auto manifest_requests = host_.server().requests_to("/manifest.json");
  ASSERT_EQ(manifest_requests.size(), 1u);
  EXPECT_EQ(manifest_requests[0].method, "GET");
  EXPECT_EQ(manifest_requests[0].header("Authorization"), "");

  // A successful sync reports the pack, Java and runtime phases in that order.
  EXPECT_EQ(phases(), (std::vector<std::string>{"pack", "java", "runtime"}));
  EXPECT_EQ(calls_->java, 1);
  EXPECT_EQ(calls_->java_major, 17u);
  EXPECT_EQ(calls_->game, 1);
  EXPECT_EQ(calls_->java_seen, fs::path("/opt/java-17/bin/java"));
  EXPECT_EQ(calls_->forge, "47.2.0");
  // Only wanted files count: 6000 + 70000 + 10 = 76010 bytes; the earlier a.jar and the server
  // file add nothing.
  EXPECT_EQ(control_->total.load(), a2.size() + b.size() + cfg.size());
  EXPECT_EQ(control_->done.load(), control_->total.load());
}

TEST_F(PackSyncTest, UpperCaseReleaseDigestIsAcceptedAndStoredAsGiven) {
  PackSpec spec;
  spec.files = {pub_.file("a.txt", "alpha")};
  PackLatest release = pub_.publish(spec);
  std::string upper = release.manifest_sha256;
  // Hex digits a to f become upper case, so the ASSERT holds unless the digest has no letters.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_NE(upper, release.manifest_sha256);
  release.manifest_sha256 = upper;

  ASSERT_TRUE(ok(sync(release)));
  EXPECT_EQ(installed().manifest_sha256, upper);
  EXPECT_EQ(read_file(instance_ / "a.txt"), "alpha");
}

TEST_F(PackSyncTest, StaleFilesGoAndEverythingElseStays) {
  PackSpec v1;
  v1.version = "1";
  // to-server.jar moves to the server side in v2, and linked/ and old/ are tampered with before v2
  // runs.
  v1.files = {pub_.file("mods/keep.jar", "keep"),       pub_.file("mods/gone.jar", "gone"),
              pub_.file("mods/opt.jar", "opt", true),   pub_.file("mods/to-server.jar", "ts"),
              pub_.file("mods/missing.jar", "missing"), pub_.file("linked/victim.txt", "v"),
              pub_.file("old/deep/file.txt", "deep")};
  ASSERT_TRUE(ok(sync(pub_.publish(v1, "v1.json"))));

  // The player's own files, a switched-off mod, a stale file already gone, a recorded path
  // that is unsafe, and a folder that became a link to somewhere else.
  write_file(instance_ / "options.txt", "fov=90");
  write_file(instance_ / "saves/world/level.dat", "world");
  write_file(instance_ / "mods/mine.jar", "player's own");
  fs::rename(instance_ / "mods/opt.jar", instance_ / "mods/opt.jar.disabled");
  fs::remove(instance_ / "mods/missing.jar");
  fs::remove_all(instance_ / "old");
  write_file(dir_ / "data/instances/outside.txt", "not yours");
  TempDir elsewhere;
  write_file(elsewhere / "victim.txt", "v");
  fs::remove_all(instance_ / "linked");
  fs::create_symlink(elsewhere.path(), instance_ / "linked");
  Installed record = installed();
  // An unsafe recorded path that points outside the instance; it must never be removed.
  record.files["../outside.txt"] = sha256_hex("not yours");
  ASSERT_TRUE(ok(write_installed(instance_, serialize_installed(record))));

  PackSpec v2;
  v2.version = "2";
  v2.files = {pub_.file("mods/keep.jar", "keep"),
              pub_.file("mods/to-server.jar", "ts", false, "server")};
  // Clears v1's requests so keep.jar's count covers only the v2 sync.
  host_.clear_requests();
  ASSERT_TRUE(ok(sync(pub_.publish(v2, "v2.json"))));

  EXPECT_EQ(read_file(instance_ / "mods/keep.jar"), "keep");
  // Stale files go together with any .disabled twin, and files already missing are no error.
  for (const char* gone : {"mods/gone.jar", "mods/opt.jar", "mods/opt.jar.disabled",
                           "mods/to-server.jar", "mods/missing.jar"})
    EXPECT_FALSE(exists_no_follow(instance_ / gone)) << gone;
  // Removing a file already gone does not bring its folders back.
  EXPECT_FALSE(exists_no_follow(instance_ / "old"));
  EXPECT_EQ(read_file(instance_ / "options.txt"), "fov=90");
  EXPECT_EQ(read_file(instance_ / "saves/world/level.dat"), "world");
  EXPECT_EQ(read_file(instance_ / "mods/mine.jar"), "player's own");
  EXPECT_EQ(read_file(dir_ / "data/instances/outside.txt"), "not yours");
  EXPECT_EQ(read_file(elsewhere / "victim.txt"), "v");
  // The file already in place cost no request.
  EXPECT_EQ(host_.request_count(PackPublisher::blob_path(sha256_hex("keep"))), 0u);
  EXPECT_EQ(installed().files,
            (std::map<std::string, std::string>{{"mods/keep.jar", sha256_hex("keep")}}));
}

TEST_F(PackSyncTest, UnsafeManifestPathsAreSkippedWithOneWarningEach) {
  test::LogCapture log;
  // Each unsafe entry gets its own content, so its blob path is distinct and can be counted.
  auto unsafe = [&](std::string path, std::string side = "client") {
    FileEntry e = pub_.file("served.jar", "x-" + path, false, std::move(side));
    e.path = std::move(path);
    return e;
  };
  PackSpec spec;
  spec.files = {pub_.file("mods/ok.jar", "ok"), unsafe("../evil.jar"), unsafe("/abs.jar"),
                unsafe("line\nbreak.jar"), unsafe("../server-only.jar", "server")};
  ASSERT_TRUE(ok(sync(pub_.publish(spec))));

  EXPECT_EQ(read_file(instance_ / "mods/ok.jar"), "ok");
  EXPECT_EQ(installed().files.size(), 1u);
  // One line per skipped client entry, its path quoted so that it stays on that line; a server
  // file is not the launcher's to install anyway.
  EXPECT_EQ(log.messages("pack"), (std::vector<std::string>{
                                      R"(manifest entry skipped, unsafe path "../evil.jar")",
                                      R"(manifest entry skipped, unsafe path "/abs.jar")",
                                      R"(manifest entry skipped, unsafe path "line\nbreak.jar")",
                                  }));
  // Index 0 is the safe file; no unsafe entry was fetched.
  for (size_t i = 1; i < spec.files.size(); ++i)
    EXPECT_EQ(host_.request_count(PackPublisher::blob_path(spec.files[i].sha256)), 0u) << i;
}

TEST_F(PackSyncTest, ARecordedPathSpelledDifferentlyIsNotStale) {
  PackSpec v1;
  v1.files = {pub_.file("config/a.cfg", "a1")};
  ASSERT_TRUE(ok(sync(pub_.publish(v1, "v1.json"))));
  // A record that names the same file with a "." component.
  Installed record = installed();
  // The record names the file as config/./a.cfg, which must still match config/a.cfg.
  record.files = {{"config/./a.cfg", sha256_hex("a1")}};
  ASSERT_TRUE(ok(write_installed(instance_, serialize_installed(record))));

  PackSpec v2;
  v2.files = {pub_.file("config/a.cfg", "a2")};
  ASSERT_TRUE(ok(sync(pub_.publish(v2, "v2.json"))));
  EXPECT_EQ(read_file(instance_ / "config/a.cfg"), "a2");
  EXPECT_EQ(installed().files,
            (std::map<std::string, std::string>{{"config/a.cfg", sha256_hex("a2")}}));
}

TEST_F(PackSyncTest, SwitchedOffFilesStayOffAndRequiredOnesComeBackOn) {
  PackSpec v1;
  // All three are optional in v1, so the player may switch any of them off.
  v1.files = {pub_.file("mods/opt.jar", "opt1", true), pub_.file("mods/req.jar", "req1", true),
              pub_.file("mods/on.jar", "on1", true)};
  ASSERT_TRUE(ok(sync(pub_.publish(v1, "v1.json"))));
  // The player switches two of them off.
  fs::rename(instance_ / "mods/opt.jar", instance_ / "mods/opt.jar.disabled");
  fs::rename(instance_ / "mods/req.jar", instance_ / "mods/req.jar.disabled");

  PackSpec v2;
  // req.jar turns required, and new.jar is new in v2.
  v2.files = {pub_.file("mods/opt.jar", "opt2", true), pub_.file("mods/req.jar", "req2", false),
              pub_.file("mods/on.jar", "on1", true), pub_.file("mods/new.jar", "new", true)};
  ASSERT_TRUE(ok(sync(pub_.publish(v2, "v2.json"))));

  // Kept up to date under its twin; the switched-on name is not created.
  EXPECT_EQ(read_file(instance_ / "mods/opt.jar.disabled"), "opt2");
  EXPECT_FALSE(exists_no_follow(instance_ / "mods/opt.jar"));
  // Now required: installed under its own name, its twin gone.
  EXPECT_EQ(read_file(instance_ / "mods/req.jar"), "req2");
  EXPECT_FALSE(exists_no_follow(instance_ / "mods/req.jar.disabled"));
  // Left on: stays on.
  EXPECT_EQ(read_file(instance_ / "mods/on.jar"), "on1");
  EXPECT_FALSE(exists_no_follow(instance_ / "mods/on.jar.disabled"));
  // Never installed before: switched on.
  EXPECT_EQ(read_file(instance_ / "mods/new.jar"), "new");
  EXPECT_FALSE(exists_no_follow(instance_ / "mods/new.jar.disabled"));
  // The record names the files by their paths, switched off or not.
  EXPECT_EQ(installed().files,
            (std::map<std::string, std::string>{{"mods/new.jar", sha256_hex("new")},
                                                {"mods/on.jar", sha256_hex("on1")},
                                                {"mods/opt.jar", sha256_hex("opt2")},
                                                {"mods/req.jar", sha256_hex("req2")}}));
}

TEST_F(PackSyncTest, PackFileErrorStatusFailsBeforeAnyFileIsOpened) {
  PackSpec spec;
  spec.files = {pub_.file("mods/a.jar", "a"), pub_.file("mods/b.jar", "bbb")};
  spec.files.push_back(pub_.file("mods/c.jar", "ccccc"));
  PackLatest release = pub_.publish(spec);
  FileFaults faults;
  faults.status = 503;
  const std::string b_blob = PackPublisher::blob_path(sha256_hex("bbb"));
  const std::string c_blob = PackPublisher::blob_path(sha256_hex("ccccc"));
  host_.set_faults(b_blob, faults);
  host_.set_faults(c_blob, faults);
  // A partial download of c from an earlier run.
  write_file(instance_ / "mods/c.part", "cc");

  Status result = sync(release);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Net);
  // Three attempts in all for b.jar before the sync gives up.
  EXPECT_EQ(host_.request_count(b_blob), 3u);
  EXPECT_FALSE(exists_no_follow(instance_ / "mods/b.jar"));
  // An error answer creates no .part file; the part name swaps the extension, so mods/b.jar uses
  // mods/b.part.
  EXPECT_FALSE(exists_no_follow(instance_ / "mods/b.part"));
  // The error answers never touched the partial file.
  EXPECT_EQ(read_file(instance_ / "mods/c.part"), "cc");
  EXPECT_EQ(read_file(instance_ / "mods/a.jar"), "a");
  // No install record is written for a failed pack phase.
  EXPECT_FALSE(exists_no_follow(instance_ / ".zern/installed.json"));
  EXPECT_EQ(phases(), std::vector<std::string>{"pack"});

  // A single failed attempt is retried.
  faults.status_times = 1;
  host_.set_faults(b_blob, faults);
  host_.clear_faults(c_blob);
  host_.clear_requests();
  ASSERT_TRUE(ok(sync(release)));
  EXPECT_EQ(read_file(instance_ / "mods/b.jar"), "bbb");
  EXPECT_EQ(read_file(instance_ / "mods/c.jar"), "ccccc");
  ASSERT_EQ(host_.request_count(c_blob), 1u);
  // c.part already holds 2 bytes, so the download resumes with a Range starting at byte 2.
  EXPECT_EQ(host_.requests_for(c_blob)[0].range, "bytes=2-");
}

// An empty file is ordinary in a pack. Its signed size of 0 holds against its host, or any host
// a redirect names, that sends a body anyway and never ends it: the first byte fails the
// attempt, and nothing of it stays on disk.
TEST_F(PackSyncTest, AnEmptyFileWhoseHostStreamsForEverFailsAtItsFirstByte) {
  host_.add_file("endless/empty", "");
  host_.set_faults("endless/empty", {.endless = true});
  host_.add_route("/moved/empty", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(host_.url("endless/empty"));
  });
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"its own host", host_.url("endless/empty")},
      {"the host a redirect names", host_.url("moved/empty")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.clear_requests();
    PackSpec spec;
    spec.files = {pub_.file("mods/a.jar", "a"), pub_.file("config/empty.cfg", "")};
    // Only the empty file's URL is changed, while mods/a.jar is served normally.
    spec.files.back().url = c.url;
    Status result = sync(pub_.publish(spec));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Net) << result.error().display();
    EXPECT_FALSE(exists_no_follow(instance_ / "config/empty.cfg"));
    EXPECT_FALSE(exists_no_follow(instance_ / "config/empty.part"));
    EXPECT_FALSE(exists_no_follow(instance_ / ".zern/installed.json"));
    EXPECT_EQ(calls_->java, 0);
    // Every attempt stopped reading at once: the host got out what the sockets buffer.
    ASSERT_TRUE(eventually([&] {
      auto requests = host_.requests_for("endless/empty");
      // Three attempts, each one finished by the host.
      return requests.size() == 3 && std::all_of(requests.begin(), requests.end(),
                                                 [](const auto& r) { return r.finished; });
    }));
    for (const auto& r : host_.requests_for("endless/empty"))
      EXPECT_LT(r.bytes_sent, test::bytes_in_flight_allowance());
  }
}

TEST_F(PackSyncTest, FailedJavaStepLeavesThePackInstalled) {
  // Only the Java step fails, after the pack phase has finished.
  calls_->java_error = LauncherError::message("no java");
  PackSpec spec;
  spec.version = "3";
  spec.files = {pub_.file("a", "a")};
  Status result = sync(pub_.publish(spec));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Message);
  EXPECT_EQ(installed().version, "3");
  EXPECT_EQ(read_manifest(instance_)->version, "3");
  EXPECT_EQ(calls_->game, 0);
  EXPECT_EQ(phases(), (std::vector<std::string>{"pack", "java"}));
}

TEST_F(PackSyncTest, AnotherServersCorrectlySignedManifestIsInstalledAsGiven) {
  PackSpec spec;
  // The manifest names another server and the release claims another version, yet the manifest's
  // own version is recorded.
  spec.server = "other";
  spec.version = "9.9";
  spec.files = {pub_.file("a", "a")};
  PackLatest release = pub_.publish(spec);
  release.version = "1.0";
  ASSERT_TRUE(ok(sync(release)));
  EXPECT_EQ(installed().version, "9.9");
}

// --- an interrupted sync ---

#ifdef ZERN_PACK_SYNC_CHILD
TEST_F(PackSyncTest, SyncKilledHalfWayIsFinishedWithoutFetchingDoneFilesAgain) {
  PackSpec spec;
  std::vector<FileEntry> small, big;
  for (int i = 0; i < 10; ++i) {
    // Ten small files of 4096 to 4105 bytes, each with its own pattern.
    small.push_back(pub_.file(fmt::format("a/small{}.bin", i), pattern_bytes(4096 + i, 100 + i)));
  }
  // The large files fall silent part-way until the host is let go, so the sync cannot end
  // by itself before it is killed.
  FileFaults slow;
  // Big files come in 16 KiB chunks and stall after 32 KiB until release_stalls.
  slow.throttle_chunk = 16 * 1024;
  slow.stall = -1ms;
  slow.stall_after = 32 * 1024;
  for (int i = 0; i < 4; ++i) {
    // Each big file is 1 MiB, far beyond the 32 KiB stall point.
    big.push_back(pub_.file(fmt::format("z/big{}.bin", i), pattern_bytes(1 << 20, 200 + i)));
    host_.set_faults(PackPublisher::blob_path(big.back().sha256), slow);
  }
  spec.files = small;
  spec.files.insert(spec.files.end(), big.begin(), big.end());
  PackLatest release = pub_.publish(spec);

  // The helper binary comes first, then the instance and runtime folders, release details, public
  // key and CA certificate path.
  std::vector<std::string> args = {
      ZERN_PACK_SYNC_CHILD,       instance_.string(),
      runtime_.string(),          release.manifest_url,
      release.manifest_sha256,    release.signature,
      pub_.key().public_base64(), test::TestCa::get().ca_cert.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

  auto part_size = [&](const FileEntry& e) -> uint64_t {
    std::error_code ec;
    // A missing part file counts as size 0.
    uint64_t size = fs::file_size(part_path_for(instance_ / e.path), ec);
    return ec ? 0 : size;
  };
  // Halfway means every small file is in place and at least one big file has 16 KiB in its part
  // file.
  bool halfway = eventually([&] {
    bool small_done = std::all_of(small.begin(), small.end(), [&](const FileEntry& e) {
      return exists_no_follow(instance_ / e.path);
    });
    bool big_started = std::any_of(big.begin(), big.end(),
                                   [&](const FileEntry& e) { return part_size(e) >= 16 * 1024; });
    return small_done && big_started;
  });
  // Kill before checking halfway, so a failed wait never leaves the child running.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(halfway);
  ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL)
      << "the sync ended by itself before it was killed";

  // What the killed sync finished, and how far it got with the rest.
  std::vector<const FileEntry*> finished;
  std::map<std::string, uint64_t> partial;
  for (const FileEntry& e : spec.files) {
    if (exists_no_follow(instance_ / e.path)) {
      EXPECT_EQ(sha256_hex(read_file(instance_ / e.path)), e.sha256) << e.path;
      finished.push_back(&e);
    } else if (uint64_t size = part_size(e); size > 0) {
      partial[e.path] = size;
    }
  }
  // At least the small files were finished, and each finished file already matches its digest.
  ASSERT_GE(finished.size(), small.size());
  ASSERT_FALSE(partial.empty());
  // A killed sync never reaches the record.
  EXPECT_FALSE(exists_no_follow(instance_ / ".zern/installed.json"));

  // Releasing stalls and faults lets the second run complete.
  host_.release_stalls();
  host_.clear_requests();
  for (const FileEntry& e : big) host_.clear_faults(PackPublisher::blob_path(e.sha256));
  ASSERT_TRUE(ok(sync(release)));

  // Files the killed run finished are not fetched again.
  for (const FileEntry* e : finished)
    EXPECT_EQ(host_.request_count(PackPublisher::blob_path(e->sha256)), 0u) << e->path;
  for (const FileEntry& e : big) {
    auto requests = host_.requests_for(PackPublisher::blob_path(e.sha256));
    auto it = partial.find(e.path);
    if (it == partial.end()) continue;
    ASSERT_FALSE(requests.empty()) << e.path;
    // Each partly fetched big file resumes from exactly the size its part file had.
    EXPECT_EQ(requests.front().range, fmt::format("bytes={}-", it->second)) << e.path;
  }
  for (const FileEntry& e : spec.files)
    EXPECT_EQ(sha256_hex(read_file(instance_ / e.path)), e.sha256) << e.path;
  EXPECT_EQ(installed().files.size(), spec.files.size());
  EXPECT_EQ(installed().manifest_sha256, release.manifest_sha256);
}
#endif

}  // namespace
}  // namespace zern
