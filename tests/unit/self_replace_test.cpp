// The whole self-update path in a real process: a program built as version 1.0.0 finds 1.0.1 in
// the feed, downloads and verifies it, writes it over its own file and re-executes itself.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <string>

#include "fake_network/download_host.h"
#include "fake_network/update_releases.h"
#include "support/test_support.h"

// Passed to posix_spawn so the probe inherits this process's environment.
extern char** environ;

namespace zern {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// The spawned process id and how it ended; both stay -1 when the spawn itself failed.
struct Finished {
  pid_t pid = -1;
  int status = -1;
};

// The first element is used as the executable's path with no PATH search. A normal exit gives its
// code; a death by signal gives 128 plus the signal number, so SIGKILL (9) reads as 137.
Finished run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawn takes non-const char pointers; the strings in argv outlive the call, so pointing
  // into them is enough.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Finished r;
  if (::posix_spawn(&r.pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return r;
  int status = 0;
  ::waitpid(r.pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

TEST(SelfReplace, TheProbeReExecutesAsTheNewVersion) {
  test::TempDir install;
  test::TempDir work;
  test::DownloadHost host;
  test::UpdateSigner signer;
  const fs::path exe = install / "zern-launcher";
  // The installed file starts as the old build, and mode 0755 is set so the later check can show
  // that the replacement kept it.
  fs::copy_file(ZERN_PROBE_OLD, exe);
  ::chmod(exe.c_str(), 0755);
  const std::string new_bytes = read_file(ZERN_PROBE_NEW);
  const std::string bundle = test::make_bundle(new_bytes);
  const std::string feed = test::publish_release(
      host, "1.0.1", bundle, signer.sign(bundle, test::release_comment("1.0.1")));

  const fs::path notes = work / "notes.txt";
  // The arguments follow the probe's order: notes file, feed URL, trusted public key, CA file.
  const Finished r = run({exe.string(), notes.string(), feed, signer.pubkey_base64(),
                          test::TestCa::get().ca_cert.string()});
  ASSERT_EQ(r.status, 0) << read_file(notes);
  // Both lines carry the same pid because the new version runs by exec in the same process, not as
  // a child.
  const std::string expected = "version=1.0.0 pid=" + std::to_string(r.pid) +
                               "\nversion=1.0.1 pid=" + std::to_string(r.pid) + "\n";
  EXPECT_EQ(read_file(notes), expected);
  EXPECT_EQ(read_file(exe), new_bytes);
  struct stat st;
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // No temporary file is left beside it.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(install.path()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"zern-launcher"});
  // One feed request per version: 1.0.0 finds 1.0.1, then 1.0.1 finds nothing newer and exits 0.
  // The bundle is fetched only once.
  EXPECT_EQ(host.request_count("launcher/latest.json"), 2u);
  EXPECT_EQ(host.request_count("launcher/zern-launcher-1.0.1.tar.gz"), 1u);
}

// The release is signed by a key the probe was not given, so it must stop before install with
// status 1 and leave the installed bytes as they were.
TEST(SelfReplace, AReleaseSignedWithAnotherKeyIsNotRun) {
  test::TempDir install;
  test::TempDir work;
  test::DownloadHost host;
  test::UpdateSigner signer;
  test::UpdateSigner stranger;
  const fs::path exe = install / "zern-launcher";
  fs::copy_file(ZERN_PROBE_OLD, exe);
  const std::string before = read_file(exe);
  const std::string bundle = test::make_bundle(read_file(ZERN_PROBE_NEW));
  const std::string feed = test::publish_release(
      host, "1.0.1", bundle, stranger.sign(bundle, test::release_comment("1.0.1")));
  const fs::path notes = work / "notes.txt";
  const Finished r = run({exe.string(), notes.string(), feed, signer.pubkey_base64(),
                          test::TestCa::get().ca_cert.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(read_file(notes).starts_with("version=1.0.0 pid=" + std::to_string(r.pid) +
                                           "\nerror=the update is signed with another key"))
      << read_file(notes);
  EXPECT_EQ(read_file(exe), before);
}

}  // namespace
}  // namespace zern
