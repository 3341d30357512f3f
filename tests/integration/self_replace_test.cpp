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

extern char** environ;

namespace zern {
namespace {

namespace fs = std::filesystem;
using test::read_file;

struct Finished {
  pid_t pid = -1;
  int status = -1;
};

Finished run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Finished r;
  if (::posix_spawn(&r.pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return r;
  int status = 0;
  ::waitpid(r.pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The probe built as 1.0.0 installed in a folder of its own, and a feed offering 1.0.1.
class SelfReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(ZERN_PROBE_OLD, exe_);
    ::chmod(exe_.c_str(), 0755);
  }

  // Publishes 1.0.1 signed by `signer` and runs the installed probe to its end.
  Finished run_probe(const test::UpdateSigner& signer) {
    const std::string bundle = test::make_bundle(new_bytes_);
    const std::string feed = test::publish_release(
        host_, "1.0.1", bundle, signer.sign(bundle, test::release_comment("1.0.1")));
    return run({exe_.string(), notes_.string(), feed, signer_.pubkey_base64(),
                test::TestCa::get().ca_cert.string()});
  }

  test::TempDir install_;
  test::TempDir work_;
  test::DownloadHost host_;
  test::UpdateSigner signer_;
  const fs::path exe_ = install_ / "zern-launcher";
  const fs::path notes_ = work_ / "notes.txt";
  const std::string new_bytes_ = read_file(ZERN_PROBE_NEW);
};

TEST_F(SelfReplace, TheProbeReExecutesAsTheNewVersion) {
  const Finished r = run_probe(signer_);
  ASSERT_EQ(r.status, 0) << read_file(notes_);
  const std::string expected = "version=1.0.0 pid=" + std::to_string(r.pid) +
                               "\nversion=1.0.1 pid=" + std::to_string(r.pid) + "\n";
  EXPECT_EQ(read_file(notes_), expected);
  EXPECT_EQ(read_file(exe_), new_bytes_);
  struct stat st;
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // No temporary file is left beside it.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(install_.path()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"zern-launcher"});
  EXPECT_EQ(host_.request_count("launcher/latest.json"), 2u);
  EXPECT_EQ(host_.request_count("launcher/zern-launcher-1.0.1.tar.gz"), 1u);
}

TEST_F(SelfReplace, AReleaseSignedWithAnotherKeyIsNotRun) {
  const std::string before = read_file(exe_);
  test::UpdateSigner stranger;
  const Finished r = run_probe(stranger);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(read_file(notes_).starts_with("version=1.0.0 pid=" + std::to_string(r.pid) +
                                            "\nerror=the update is signed with another key"))
      << read_file(notes_);
  EXPECT_EQ(read_file(exe_), before);
}

}  // namespace
}  // namespace zern
