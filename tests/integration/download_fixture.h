// What the download suites share: a host on loopback HTTPS, a base folder, the job's
// counters, and a stall clock that moves only when a test moves it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "download/transfer_job.h"
#include "fake_network/download_host.h"
#include "support/bytes.h"
#include "support/conditions.h"
#include "support/manual_clock.h"
#include "support/test_support.h"

namespace zern {

// Waits until the host has stopped handing bytes to the socket: the reader no longer reads.
inline bool host_goes_quiet(const test::DownloadHost& host) {
  using namespace std::chrono_literals;
  uint64_t last = host.bytes_sent();
  int quiet_rounds = 0;
  return test::eventually([&] {
    std::this_thread::sleep_for(50ms);
    uint64_t now = host.bytes_sent();
    quiet_rounds = now == last ? quiet_rounds + 1 : 0;
    last = now;
    return quiet_rounds >= 6;
  });
}

inline uint64_t file_size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(p, ec);
  return ec ? 0 : size;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest()
      : client_(HttpClient::Options{"ZERN-Test/1", test::TestCa::get().ca_cert, 5, 60}) {}

  void SetUp() override {
    base_ = dir_.path() / "inst";
    std::filesystem::create_directories(base_);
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
    if (options.stall_timeout.count() == 0) options.stall_timeout = std::chrono::seconds(5);
    if (!options.stall_clock) options.stall_clock = stall_clock_;
    return options;
  }

  Status run(std::vector<DownloadItem> items, DownloadOptions options = {}) {
    return download_all(std::move(items), {}, client_, parts_, base_, control_,
                        this->options(std::move(options)));
  }

  test::TempDir dir_;
  std::filesystem::path base_;
  test::DownloadHost host_;
  HttpClient client_;
  PartFiles parts_;
  UpdateControl control_;
  test::ManualClock stall_clock_;
};

}  // namespace zern
