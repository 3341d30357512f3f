#pragma once

// The launcher log written into a temporary data folder, with what its tests read back: lines,
// their messages, and files grown to a size that rotation reacts to.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "support/test_support.h"

namespace zern::test {

inline constexpr size_t kTwoMiB = 2097152;

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The message part of a log line (after " | ").
inline std::string message_of(const std::string& line) {
  size_t bar = line.find(" | ");
  return bar == std::string::npos ? std::string() : line.substr(bar + 3);
}

inline void append_bytes(const fs::path& p, size_t count, char fill = 'x') {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  std::string chunk(65536, fill);
  while (count > 0) {
    size_t n = std::min(count, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    count -= n;
  }
}

// Makes the file exactly `size` bytes long with real content, whatever it held before.
inline void fill_to(const fs::path& p, size_t size) {
  size_t now = fs::file_size(p);
  ASSERT_LE(now, size);
  append_bytes(p, size - now);
  ASSERT_EQ(fs::file_size(p), size);
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_log_state(); }
  void TearDown() override { reset_log_state(); }

  fs::path data() const { return dir_ / "data"; }
  fs::path logs() const { return dir_ / "data" / "logs"; }
  fs::path current() const { return logs() / "launcher.log"; }

  void open() { ASSERT_TRUE(open_log_file(data()).has_value()); }

  TempDir dir_;
};

inline const std::regex kHeader(
    R"(# ZERN launcher v0\.2\.9 os=linux arch=x86_64 started=\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");

}  // namespace zern::test
