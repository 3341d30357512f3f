/*
 * Checks that a pack sync failing at the manifest stage leaves an existing install exactly as it
 * was and reports the right error kind. The manifest can fail by status, address, digest,
 * signature, body, size or a stalled reply; another test points the install records through
 * symbolic links. FailedSyncTest installs version 1.0 in SetUp, adds a player file and snapshots
 * the instance folder. It then clears the shell events and the Java counter, so that
 * expect_unchanged compares only the sync under test against that snapshot. next_ is the 2.0
 * release each test publishes and then breaks.
 */
#include "pack/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "download/transfer_job.h"
#include "fake_network/api_network.h"
#include "integration/pack_sync_support.h"
#include "manifest/manifest.h"
#include "support/conditions.h"
#include "support/scoped_worker.h"
#include "support/signed_pack.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::FileFaults;
using test::ok;
using test::PackPublisher;
using test::PackSpec;
using test::PackSyncTest;
using test::read_file;
using test::TempDir;
using test::write_file;

// Every entry under a folder: file contents, "dir", or the target of a symbolic link.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keyed by generic relative path in a std::map, so two snapshots compare equal whatever order
  // the directory walk took.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(root).generic_string();
    // symlink_status looks at the link itself, so a link is recorded by its target and not
    // followed.
    fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "dir";
    } else {
      out[rel] = read_file(it->path());
    }
  }
  return out;
}

// A previous install that a failing sync must leave exactly as it was.
class FailedSyncTest : public PackSyncTest {
 protected:
  void SetUp() override {
    PackSpec spec;
    spec.version = "1.0";
    spec.files = {pub_.file("mods/old.jar", "old"), pub_.file("config/x.cfg", "x")};
    // If the baseline install fails, the ASSERT ends the test, since every check compares against
    // it.
    ASSERT_TRUE(ok(sync(pub_.publish(spec, "v1.json"))));
    write_file(instance_ / "options.txt", "fov=90");
    before_ = snapshot(instance_);
    // Clearing events and the Java counter here makes phases() and calls_->java reflect only the
    // failing sync.
    shell_.clear_events();
    calls_->java = 0;
    next_.version = "2.0";
    next_.files = {pub_.file("mods/new.jar", "new")};
  }

  void expect_unchanged() {
    EXPECT_EQ(snapshot(instance_), before_);
    // A failure while the manifest is handled stops before the Java phase, so "pack" is the only
    // progress phase.
    EXPECT_EQ(phases(), std::vector<std::string>{"pack"});
    EXPECT_EQ(calls_->java, 0);
    // The new release's only file was never requested, so the failure came before any file
    // download.
    EXPECT_EQ(host_.request_count(PackPublisher::blob_path(sha256_hex("new"))), 0u);
  }

  std::map<std::string, std::string> before_;
  PackSpec next_;
};

TEST_F(FailedSyncTest, ManifestErrorStatusIsNetAndChangesNothing) {
  // Each status is tried against a fresh publish of v2.json, and events are cleared so each
  // iteration is judged alone.
  for (int status : {404, 410, 500, 503}) {
    SCOPED_TRACE(status);
    PackLatest release = pub_.publish(next_, "v2.json");
    FileFaults faults;
    faults.status = status;
    host_.set_faults("v2.json", faults);
    shell_.clear_events();
    Status result = sync(release);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Net);
    expect_unchanged();
  }
}

TEST_F(FailedSyncTest, MissingManifestAndBadAddressAreNet) {
  for (std::string url : {host_.url("nowhere.json"), std::string("not a url"),
                          std::string("https://127.0.0.1:1/manifest.json")}) {
    SCOPED_TRACE(url);
    PackLatest release = pub_.publish(next_, "v2.json");
    release.manifest_url = url;
    shell_.clear_events();
    Status result = sync(release);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Net);
    expect_unchanged();
  }
}

TEST_F(FailedSyncTest, ManifestDigestMismatchNamesManifestJson) {
  PackLatest good = pub_.publish(next_, "v2.json");
  // Another body's digest, the real digest one character short, one character long, and empty;
  // every one is a hash mismatch whose message names manifest.json.
  for (std::string digest : {sha256_hex("something else"), good.manifest_sha256.substr(1),
                             good.manifest_sha256 + "0", std::string()}) {
    SCOPED_TRACE(digest);
    PackLatest release = good;
    release.manifest_sha256 = digest;
    shell_.clear_events();
    Status result = sync(release);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::HashMismatch);
    EXPECT_NE(result.error().display().find("manifest.json"), std::string::npos)
        << result.error().display();
    expect_unchanged();
  }
}

TEST_F(FailedSyncTest, BadSignatureOrBodyChangesNothing) {
  PackLatest good = pub_.publish(next_, "v2.json");
  test::PackKey other = test::PackKey::generate();

  PackLatest foreign = good;
  // Signed by a key the sync was not given, so the signature cannot check out.
  foreign.signature = other.sign(test::manifest_value(next_));
  PackLatest empty = good;
  empty.signature = "";
  PackLatest garbled = good;
  garbled.signature = "not base64!";
  // A body that is not JSON, and a correctly signed value that is not a manifest.
  host_.add_file("junk.json", "not json");
  PackLatest not_json = good;
  not_json.manifest_url = host_.url("junk.json");
  not_json.manifest_sha256 = sha256_hex("not json");
  // Digest and signature are both genuine for this body, so only the check that the value is a
  // manifest can reject it.
  nlohmann::json odd = {{"server", 1}};
  host_.add_file("odd.json", odd.dump());
  PackLatest not_manifest = good;
  not_manifest.manifest_url = host_.url("odd.json");
  not_manifest.manifest_sha256 = sha256_hex(odd.dump());
  not_manifest.signature = pub_.key().sign(odd);

  // Signature faults map to Signature, and bodies that parse wrong map to Json.
  const std::vector<std::pair<PackLatest, ErrorKind>> cases = {
      {foreign, ErrorKind::Signature}, {empty, ErrorKind::Signature},
      {garbled, ErrorKind::Signature}, {not_json, ErrorKind::Json},
      {not_manifest, ErrorKind::Json},
  };
  for (const auto& [release, kind] : cases) {
    SCOPED_TRACE(release.manifest_url + " " + release.signature);
    shell_.clear_events();
    Status result = sync(release);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), kind) << result.error().display();
    expect_unchanged();
  }
}

TEST_F(FailedSyncTest, EndlessManifestStopsAtTheCapAsNet) {
  test::LogCapture log;
  PackLatest release = pub_.publish(next_, "v2.json");
  // The host keeps sending body bytes for as long as the client reads.
  host_.set_faults("v2.json", {.endless = true});
  Status result = sync(release);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Net);
  // The user sees the same texts as for any network error; only the display text and the log carry
  // the cap.
  EXPECT_EQ(user_error_texts(result.error()), user_error_texts(LauncherError::net("")));
  EXPECT_NE(result.error().display().find(std::to_string(kDocumentReplyCap)), std::string::npos)
      << result.error().display();
  // The fetch stopped at the cap: the host got out the cap and what the sockets buffer.
  ASSERT_TRUE(eventually([&] { return host_.requests_for("v2.json").at(0).finished; }));
  // The host sent less than the cap plus what the sockets can buffer, which shows the client
  // stopped reading at the cap.
  EXPECT_LT(host_.requests_for("v2.json").at(0).bytes_sent,
            kDocumentReplyCap + test::bytes_in_flight_allowance());
  std::vector<std::string> lines = log.messages("pack");
  // Exactly one "pack" log line, naming both the manifest URL and the cap.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(release.manifest_url), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(std::to_string(kDocumentReplyCap)), std::string::npos) << lines[0];
  expect_unchanged();
}

TEST_F(FailedSyncTest, CancelEndsASilentManifestFetch) {
  PackLatest release = pub_.publish(next_, "v2.json");
  // The host holds back the reply head, so without a cancel the fetch would wait.
  host_.set_faults("v2.json", {.head_stall = -1ms});
  Status result;
  // The second callable cancels and releases the stall, so the worker can finish even when the
  // test stops early.
  test::ScopedWorker worker([&] { result = sync(release); },
                            [&] {
                              control_->cancelled = true;
                              host_.release_stalls();
                            });
  // Cancel only once the request has reached the host, so the flag is seen during the fetch.
  ASSERT_TRUE(eventually([&] { return !host_.server().requests_to("/v2.json").empty(); }));
  control_->cancelled = true;
  // The fetch looks at the flag several times a second; without the cancel only the client's
  // minute-long stall window would end it.
  ASSERT_TRUE(worker.returns_within(30s)) << "the cancel did not end the fetch";
  worker.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Stopped);
  expect_unchanged();
}

TEST_F(FailedSyncTest, RecordsAreWrittenOnlyThroughTheInstanceFolder) {
  TempDir outside;
  write_file(outside / "installed.json", "mine");

  // The record a symbolic link to a file elsewhere: the write is refused, the file untouched.
  fs::remove(instance_ / ".zern/installed.json");
  // The record path now resolves to a file outside the instance folder.
  fs::create_symlink(outside / "installed.json", instance_ / ".zern/installed.json");
  Status result = sync(pub_.publish(next_, "v2.json"));
  ASSERT_FALSE(result);
  EXPECT_EQ(read_file(outside / "installed.json"), "mine");
  EXPECT_EQ(calls_->java, 0);
  // The stored manifest is written first and is already the new one.
  EXPECT_EQ(read_manifest(instance_)->version, "2.0");

  // The whole record folder a link to another folder: nothing is written there.
  fs::remove_all(instance_ / ".zern");
  // The whole record folder is replaced by a link, so any write through it would land in the
  // outside folder.
  fs::create_symlink(outside.path(), instance_ / ".zern");
  result = sync(pub_.publish(next_, "v2.json"));
  ASSERT_FALSE(result);
  EXPECT_EQ(snapshot(outside.path()),
            (std::map<std::string, std::string>{{"installed.json", "mine"}}));
}

}  // namespace
}  // namespace zern
