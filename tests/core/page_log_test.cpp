/*
 * Tests the log path for messages sent by the page. launcher_log_at maps a free-form level name to
 * a log level, cuts the scope to 48 characters and the message to 4000 bytes on a character
 * boundary, redacts secrets and escapes control characters. It also drops a repeat of the same
 * scope and message seen within a second of its last sighting. Each test opens a fresh log file in
 * its own folder and reads it back through lines(), which parses every line after the header.
 */
#include "log/page_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "log/log.h"
#include "support/test_support.h"

namespace zern {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One parsed log line: the mapped level, the bracketed scope and the message text.
struct Line {
  std::string level, target, message;
};

// The page-log map lives as long as the process, so every test uses scopes of its own and a
// clock far from the other tests'.
class PageLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_log_state();
    ASSERT_TRUE(open_log_file(dir_.path()).has_value());
    static int test_index = 0;
    // Each test's base time sits ten hours past the previous one's (1h, 11h, 21h), so no sighting
    // left by an earlier test falls within the one-second window.
    t0_ = Clock::now() + std::chrono::hours(1 + 10 * test_index++);
  }
  void TearDown() override { reset_log_state(); }

  // The lines after the header.
  std::vector<Line> lines() const {
    // Matches a timestamp, the space-padded level, the scope in brackets, a fixed build tag and
    // the message after "| ". The lazy scope group stops at the first "]".
    static const std::regex kLine(R"(\S+ (\S+) +\[(.*?)\] v0\.2\.9 linux/x86_64 \| (.*))");
    std::string text = read_file(dir_ / "logs" / "launcher.log");
    std::vector<Line> out;
    // Starts after the first newline, skipping the header line.
    size_t start = text.find('\n') + 1;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, kLine)) << line;
      out.push_back({m[1], m[2], m[3]});
      start = end + 1;
    }
    return out;
  }

  Clock::time_point at(Clock::duration d) const { return t0_ + d; }

  TempDir dir_;
  Clock::time_point t0_;
};

TEST(PageLogLevel, Table) {
  struct Row {
    const char* page;
    const char* log;
  } rows[] = {
      {"error", "ERROR"}, {"ERROR", "ERROR"},  {"Error", "ERROR"},  {"warn", "WARN"},
      {"WARN", "WARN"},   {"Warning", "WARN"}, {"warning", "WARN"}, {"debug", "DEBUG"},
      {"DEBUG", "DEBUG"}, {"info", "INFO"},    {"Info ", "INFO"},   {"warn ", "INFO"},
      {" error", "INFO"}, {"trace", "INFO"},   {"", "INFO"},        {"fatal", "INFO"},
      {"ошибка", "INFO"},
  };
  // As the rows show, lowercase, uppercase and capitalized "error", "warn" and "debug" map to
  // their levels, and "Warning" and "warning" go to WARN. Surrounding spaces, other words and the
  // empty string fall back to INFO.
  for (const Row& row : rows) EXPECT_EQ(page_log_level(row.page), row.log) << row.page;
}

TEST_F(PageLogTest, WritesTheMappedLevelTargetAndMessage) {
  launcher_log_at(at(0s), "Warning", "page:write", "first");
  launcher_log_at(at(0s), "error", "page:write", "second");
  launcher_log_at(at(0s), "whatever", "", "third");
  auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].level, "WARN");
  EXPECT_EQ(got[0].target, "page:write");
  EXPECT_EQ(got[0].message, "first");
  EXPECT_EQ(got[1].level, "ERROR");
  EXPECT_EQ(got[2].level, "INFO");
  EXPECT_EQ(got[2].target, "");
}

TEST_F(PageLogTest, ScopeIsCutTo48Characters) {
  std::string latin = "scope-cut-" + std::string(50, 'a');  // 60 characters
  launcher_log_at(at(0s), "info", latin, "m");
  std::string cyr;
  for (int i = 0; i < 60; ++i) cyr += "ы";
  launcher_log_at(at(0s), "info", cyr, "m");
  // Differs from the first only after the 48th character: the same repeat key.
  launcher_log_at(at(0s), "info", latin.substr(0, 48) + "ZZZZ", "m");
  auto got = lines();
  // The third call cuts down to the first call's key and is dropped as a repeat, leaving two
  // lines.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, latin.substr(0, 48));
  EXPECT_EQ(got[1].target, truncate_chars(cyr, 48));
  // 48 two-byte letters make 96 bytes, so the cut counts characters, not bytes.
  EXPECT_EQ(got[1].target.size(), 96u);
}

TEST_F(PageLogTest, MessageIsCutTo4000Bytes) {
  std::string cyr;
  while (cyr.size() < 5000) cyr += "д";
  launcher_log_at(at(0s), "info", "cut-4000", cyr);
  std::string odd = "x" + cyr;  // every character boundary moves by one byte
  launcher_log_at(at(0s), "info", "cut-4000-odd", odd);
  launcher_log_at(at(0s), "info", "cut-4000-ascii", std::string(4001, 'q'));
  auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, cyr.substr(0, 4000));
  // With the leading "x", byte 4000 would split a two-byte letter, so the cut backs off to 3999
  // bytes and the message stays valid UTF-8.
  EXPECT_EQ(got[1].message, odd.substr(0, 3999));
  EXPECT_TRUE(is_valid_utf8(got[1].message));
  EXPECT_EQ(got[2].message, std::string(4000, 'q'));
}

TEST_F(PageLogTest, OneSecondRepeatWindowFromTheLastSighting) {
  // Sightings at 0, 100, 300 and 1200 ms each fall under a second after the one before, so the
  // window keeps sliding. Only the first is written, even though 1200 ms is past a second from the
  // first.
  for (auto d : {0ms, 100ms, 300ms, 1200ms}) launcher_log_at(at(d), "info", "repeat", "same");
  EXPECT_EQ(lines().size(), 1u);
  // 2500 ms is 1300 ms after the last sighting at 1200, so this one is written.
  launcher_log_at(at(2500ms), "info", "repeat", "same");
  EXPECT_EQ(lines().size(), 2u);
  // Exactly one second after the last sighting counts as a pause.
  launcher_log_at(at(3500ms), "info", "repeat", "same");
  EXPECT_EQ(lines().size(), 3u);
  // Another message or another scope is another key.
  launcher_log_at(at(3600ms), "info", "repeat", "other");
  launcher_log_at(at(3600ms), "info", "repeat2", "same");
  EXPECT_EQ(lines().size(), 5u);
}

TEST_F(PageLogTest, LevelIsNotPartOfTheRepeatKey) {
  launcher_log_at(at(0s), "error", "levels", "boom");
  launcher_log_at(at(200ms), "info", "levels", "boom");
  auto got = lines();
  // The second call differs only in level, so it is dropped, and the written line keeps the first
  // call's ERROR.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, "ERROR");
}

TEST_F(PageLogTest, SecretsAreRedactedInTheLog) {
  launcher_log_at(at(0s), "error", "secrets", "login failed password=hunter2 for x");
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  // The marker replaces the value together with its equals sign.
  EXPECT_EQ(got[0].message, "login failed password[REDACTED] for x");
}

TEST_F(PageLogTest, ControlCharactersCannotForgeLines) {
  std::string forged =
      "ok\n2026-01-01T00:00:00.000Z ERROR [auth] v0.2.9 linux/x86_64 | fake\rtab\tbell\x07"
      "del\x7f"
      "csi\xC2\x9B"
      "31m end";
  // Newlines in both the scope and the message are written as escapes, so the whole entry stays on
  // one line.
  launcher_log_at(at(0s), "info", "ctl\nscope", forged);
  std::string text = read_file(dir_ / "logs" / "launcher.log");
  // Header plus exactly one line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "ctl\\nscope");
  EXPECT_EQ(got[0].message,
            "ok\\n2026-01-01T00:00:00.000Z ERROR [auth] v0.2.9 linux/x86_64 | "
            "fake\\rtab\\tbell\\x07del\\x7fcsi\\u009b31m end");
  // Every byte of the message is at least 0x20, so no raw control byte reaches the file.
  for (char c : got[0].message) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
  // Cyrillic and other printable characters are untouched.
  launcher_log_at(at(0s), "info", "ctl", "Привет — мир");
  EXPECT_EQ(lines().back().message, "Привет — мир");
}

TEST_F(PageLogTest, RealClockEntryPointWrites) {
  // launcher_log uses the real clock rather than the fixture's offset base, so the scope carries
  // the current clock count to avoid matching a key left by an earlier test.
  launcher_log("info", "real-clock-" + std::to_string(Clock::now().time_since_epoch().count()),
               "hello");
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "hello");
}

}  // namespace
}  // namespace zern
