/*
 * Fixture that runs the real pack sync against the fake download host, with the Java and game
 * steps replaced by lambdas. It creates the instance and runtime folders under a temporary folder
 * and builds one HTTP client that trusts the test certificate authority. The lambdas record each
 * call into a RuntimeCalls they share with the test. sync() fills SyncInputs from the fixture's
 * fields and the publisher's public key, then calls sync_pack with the fixture's steps and
 * recording shell.
 */
#pragma once

// The pack sync against the fake download host, with the Java and game steps stood in for, so
// that a test sees what the sync asked of them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "fake_network/download_host.h"
#include "net/api_client.h"
#include "pack/install_record.h"
#include "pack/sync.h"
#include "support/recording_shell.h"
#include "support/signed_pack.h"
#include "support/test_support.h"

namespace zern::test {

// symlink_status does not follow links, so a dangling link still counts as existing; an error
// makes the answer false.
inline bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

struct RuntimeCalls {
  // Guards the fields, since the steps may run on the sync's thread while a test reads them.
  std::mutex mutex;
  int java = 0;
  int game = 0;
  uint32_t java_major = 0;
  fs::path java_seen;
  std::string forge;
  std::optional<LauncherError> java_error;
};

class PackSyncTest : public ::testing::Test {
 protected:
  PackSyncTest()
      : client_(std::make_shared<const HttpClient>(
            HttpClient::Options{"ZERN-Test/1", TestCa::get().ca_cert, 5, 60})) {
    fs::create_directories(dir_ / "data/instances/tfg");
    fs::create_directories(dir_ / "data/runtime");
    // Canonical paths have every link in the temporary path resolved, so instance_ and runtime_
    // are absolute and link-free.
    instance_ = fs::canonical(dir_ / "data/instances/tfg");
    runtime_ = fs::canonical(dir_ / "data/runtime");
    // Each lambda captures the shared_ptr by value, so the counters live as long as the steps do.
    steps_.ensure_java = [calls = calls_](const SyncInputs&, uint32_t major) -> Result<fs::path> {
      std::lock_guard lock(calls->mutex);
      ++calls->java;
      calls->java_major = major;
      // A test sets java_error to make the Java step fail; otherwise it hands back a fixed java
      // path.
      if (calls->java_error) return fail(*calls->java_error);
      return fs::path("/opt/java-17/bin/java");
    };
    steps_.install_game = [calls = calls_](const SyncInputs&, const fs::path& java, const Manifest&,
                                           const std::string& forge) -> Status {
      std::lock_guard lock(calls->mutex);
      ++calls->game;
      calls->java_seen = java;
      calls->forge = forge;
      return {};
    };
  }

  Status sync(const PackLatest& release) {
    SyncInputs in;
    in.server = "tfg";
    in.instance = instance_;
    in.client = client_;
    in.release = release;
    in.control = control_;
    in.runtime = runtime_;
    in.signing_key = pub_.key().public_base64();
    return sync_pack(in, steps_, shell_);
  }

  // The phase of every pack-progress event the shell recorded, in order.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& [event, payload] : shell_.events())
      if (event == "pack-progress") out.push_back(payload.at("phase").get<std::string>());
    return out;
  }

  std::string installed_text() { return read_file(instance_ / ".zern/installed.json"); }
  Installed installed() { return read_installed(instance_); }

  TempDir dir_;
  DownloadHost host_;
  PackPublisher pub_{host_};
  std::shared_ptr<const HttpClient> client_;
  RuntimeSteps steps_;
  RecordingShell shell_;
  fs::path instance_;
  fs::path runtime_;
  // Shared with the sync, so a test can set cancelled and read the done and total byte counts.
  std::shared_ptr<UpdateControl> control_ = std::make_shared<UpdateControl>();
  std::shared_ptr<RuntimeCalls> calls_ = std::make_shared<RuntimeCalls>();
};

}  // namespace zern::test
