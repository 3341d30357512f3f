/*
 * Exercises the launcher log from the outside: the secret redactor as a whole-string function and
 * as a SecretRedactor fed in pieces, the timestamp and character-truncation helpers, then, through
 * the LogTest fixture, the lines written to launcher.log and the text read_log_tail builds from
 * the rotated files. Fixture tests call open() before writing, except the queue test, which writes
 * first to see what is held until a file exists. Written lines are checked by splitting the file
 * with lines_of and matching each one against kLine.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "core/log_support.h"
#include "support/test_support.h"

namespace zern {
namespace {

using test::append_bytes;
using test::fill_to;
using test::kHeader;
using test::kTwoMiB;
using test::lines_of;
using test::LogTest;
using test::message_of;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

// One formatted message per (thread, index).
std::string fmt_line(int t, int i) {
  // The text has a fixed form that sscanf can parse back into the thread and the index, so the
  // concurrency test can check each thread's order.
  return "t" + std::to_string(t) + " i" + std::to_string(i);
}

// Group 1 is the level field, which must be at least five characters, so shorter levels arrive
// space-padded and longer ones whole. Group 2 is the bracketed target and group 3 is everything
// after " | ", taken as the message.
const std::regex kLine(
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z (.{5,}) \[(.*)\] v0\.2\.9 linux/x86_64 \| (.*))");

// ---- redaction -----------------------------------------------------------------------------

struct RedactionRow {
  // One input and the exact text redact_secrets must return for it. The whole-text test and the
  // streaming test use the same rows.
  std::string in, out;
};

// The table is built once in a function-local static and returned by reference. The streaming test
// copies it before adding its own rows.
const std::vector<RedactionRow>& redaction_rows() {
  // As the rows show, key words match in any letter case and the separators after them are
  // dropped. The value runs up to the next space, ampersand, comma, semicolon, quote or line end
  // and becomes [REDACTED]. An Authorization header keeps its scheme word before the marker. A key
  // with nothing that counts as a value after it keeps its text.
  static const std::vector<RedactionRow> rows = {
      {"", ""},
      {"nothing to hide", "nothing to hide"},
      {"password=hunter2 rest", "password[REDACTED] rest"},
      {"PASSWORD=hunter2 rest", "PASSWORD[REDACTED] rest"},
      {"ToKeN=abc&x=1", "ToKeN[REDACTED]&x=1"},
      {"password: hunter2, next", "password[REDACTED], next"},
      {R"({"access_token": "abc.def", "x": 1})", R"({"access_token[REDACTED]", "x": 1})"},
      {R"({"refresh_token":"r1","token_type":"Bearer"})",
       R"({"refresh_token[REDACTED]","token[REDACTED]":"Bearer})"},
      {"refresh_token=abc&next=1", "refresh_token[REDACTED]&next=1"},
      {"server_token: abc", "server_token[REDACTED]"},
      {"Authorization: Bearer abc.def", "AuthorizationBearer[REDACTED]"},
      {"authorization: basic dXNlcjpwYXNz end", "authorizationbasic[REDACTED] end"},
      {"Basic dXNlcjpwYXNz", "Basic dXNlcjpwYXNz"},
      {"Bearer abc", "Bearer[REDACTED]"},
      {"bearer bearer x", "bearerbearer[REDACTED]"},
      {"token=Bearer", "tokenBearer"},
      {"token", "token"},
      {"see token", "see token"},
      {"token = ", "token"},
      {"token:\t'\"", "token"},
      {"token,next", "token,next"},
      {"[token]", "[token]"},
      {"token\nabc", "token\nabc"},
      {"token\r\nabc", "token\r\nabc"},
      {"token;abc", "token;abc"},
      {"secret=a:b:c d", "secret[REDACTED] d"},
      {"pwd('x')", "pwd[REDACTED]')"},
      {"passwd=x", "passwd[REDACTED]"},
      {"ticket=T-1 ok", "ticket[REDACTED] ok"},
      {"Tickets: 5", "Ticket[REDACTED] 5"},
      {"tokens=abc", "token[REDACTED]=abc"},
      {"Ключ token=abc ок", "Ключ token[REDACTED] ок"},
      {"пароль: 123", "пароль: 123"},
      {"token=значение;x", "token[REDACTED];x"},
      {"a=1&password=p&b=2", "a=1&password[REDACTED]&b=2"},
      {"tok", "tok"},
      {"secre", "secre"},
      {"{password}", "{password}"},
      {"password={x}", "password{x}"},
      // Broken UTF-8 neither hides a key nor is lost.
      {"a\xD0 token=x", "a\xD0 token[REDACTED]"},
      {"\xD0token=x", "\xD0token[REDACTED]"},
      {"\xF0\x9Fpassword=x", "\xF0\x9Fpassword[REDACTED]"},
      {"end\xE2\x80", "end\xE2\x80"},
  };
  return rows;
}

TEST(RedactSecrets, Table) {
  // The input is streamed into the failure message, so a mismatch names its row.
  for (const auto& row : redaction_rows()) EXPECT_EQ(redact_secrets(row.in), row.out) << row.in;
}

// A file streamed through the redactor comes out as the whole text would, wherever its pieces
// are cut: through a key, a scheme word, the separators or a value.
TEST(RedactSecrets, PiecesGiveWhatTheWholeTextGives) {
  std::vector<RedactionRow> rows = redaction_rows();
  // This row adds mixed case, tabs and spaces around the colon, and a line break between two
  // secrets.
  rows.push_back({"x AUTHORIZATION :\t Bearer abc.def\nnext password=p;q",
                  "x AUTHORIZATIONBearer[REDACTED]\nnext password[REDACTED];q"});
  // This row has a 100000-byte value, so cuts fall many times inside one value.
  rows.push_back(
      {"refresh_token=" + std::string(100000, 'v') + "\nkept", "refresh_token[REDACTED]\nkept"});
  // The text is fed to one redactor, split at the given ascending offsets, and appended into one
  // output. finish then flushes what the redactor still holds. A cut at 0, or two equal cuts,
  // gives an empty feed, and that must change nothing.
  auto in_pieces = [](std::string_view text, const std::vector<size_t>& cuts) {
    SecretRedactor redactor;
    std::string out;
    size_t from = 0;
    for (size_t cut : cuts) {
      redactor.feed(text.substr(from, cut - from), out);
      from = cut;
    }
    redactor.feed(text.substr(from), out);
    redactor.finish(out);
    return out;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in.substr(0, 60));
    const size_t n = row.in.size();
    // One cut anywhere, and a cut after every byte for the short texts.
    for (size_t cut = 0; cut <= n; cut += (n > 1000 ? 997 : 1))
      ASSERT_EQ(in_pieces(row.in, {cut}), row.out) << "cut at " << cut;
    if (n <= 1000) {
      // Cuts at 0 to n-1 give each byte its own feed, after an empty first one.
      std::vector<size_t> every(n);
      for (size_t i = 0; i < n; ++i) every[i] = i;
      EXPECT_EQ(in_pieces(row.in, every), row.out);
    }
  }
  // After finish the redactor starts a new text: a key at the end of one does not reach into
  // the next.
  SecretRedactor redactor;
  std::string out;
  redactor.feed("token", out);
  redactor.finish(out);
  redactor.feed("=abc", out);
  redactor.finish(out);
  // The first text's "token" has no value, and the second text carries no key, so the output is
  // the plain concatenation.
  EXPECT_EQ(out, "token=abc");
}

TEST(LogTimestamp, Form) {
  std::string ts = log_timestamp();
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")))
      << ts;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // Comparing the year with gmtime_r of the current time checks that the stamp is in UTC.
  gmtime_r(&t, &tm);
  EXPECT_EQ(ts.substr(0, 4), std::to_string(tm.tm_year + 1900));
}

TEST(TruncateChars, CountsCharacters) {
  std::string cyr;
  for (int i = 0; i < 60; ++i) cyr += "ж";
  // Sixty two-byte letters cut to 48 characters leave 96 bytes.
  EXPECT_EQ(truncate_chars(cyr, 48).size(), 96u);
  EXPECT_EQ(truncate_chars("abc", 48), "abc");
  EXPECT_EQ(truncate_chars("abc", 0), "");
  // The emoji counts as one character, so a limit of 2 keeps all four of its bytes.
  EXPECT_EQ(truncate_chars("a🙂b", 2), "a🙂");
}

// ---- lines ---------------------------------------------------------------------------------

TEST_F(LogTest, LineFormatAndPadding) {
  // open writes the header line, so the seven writes below make eight lines.
  open();
  write_log_line("INFO", "settings", "hello");
  write_log_line("ERROR", "auth", "bad");
  write_log_line("DEBUG", "pack", "d");
  write_log_line("WARN", "play", "w");
  write_log_line("VERBOSE", "x", "long level");
  write_log_line("", "", "empty");
  // The target is the word "password" and passes through untouched, since only the message is
  // redacted.
  write_log_line("INFO", "password", "target is not redacted");
  std::string text = read_file(current());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 8u) << text;
  EXPECT_TRUE(std::regex_match(lines[0], kHeader)) << lines[0];
  struct Want {
    std::string level_field, target, message;
  } want[] = {
      {"INFO ", "settings", "hello"},
      {"ERROR", "auth", "bad"},
      {"DEBUG", "pack", "d"},
      {"WARN ", "play", "w"},
      {"VERBOSE", "x", "long level"},
      {"     ", "", "empty"},
      {"INFO ", "password", "target is not redacted"},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i + 1], m, kLine)) << lines[i + 1];
    EXPECT_EQ(m[1].str(), want[i].level_field) << lines[i + 1];
    EXPECT_EQ(m[2].str(), want[i].target);
    EXPECT_EQ(m[3].str(), want[i].message);
  }
  // This pins the exact spacing: one space after the timestamp, a level padded to five, one space,
  // then the bracket.
  EXPECT_NE(lines[1].find("Z INFO  [settings] v0.2.9 linux/x86_64 | hello"), std::string::npos);
}

TEST_F(LogTest, MessagesAreRedactedBeforeTheyReachTheDisk) {
  open();
  write_log_line("INFO", "auth", "login password=hunter2 ok");
  std::string text = read_file(current());
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("| login password[REDACTED] ok\n"), std::string::npos);
}

TEST_F(LogTest, MessageIsCutAt8192Bytes) {
  open();
  write_log_line("INFO", "t", std::string(9000, 'a'));
  // The two-byte letter would end at byte 8193, so it and the tail after it are dropped whole.
  // That leaves 8191 bytes and never half a character.
  std::string edge = std::string(8191, 'b') + "я" + "tail";
  write_log_line("INFO", "t", edge);
  // A message of exactly 8192 bytes is kept whole.
  write_log_line("INFO", "t", std::string(8192, 'c'));
  auto lines = lines_of(read_file(current()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(message_of(lines[1]), std::string(8192, 'a'));
  EXPECT_EQ(message_of(lines[2]), std::string(8191, 'b'));
  EXPECT_EQ(message_of(lines[3]), std::string(8192, 'c'));
}

TEST_F(LogTest, EarlyLinesWaitInABoundedQueue) {
  for (int i = 0; i < 250; ++i) write_log_line("INFO", "early", "line " + std::to_string(i));
  EXPECT_EQ(read_log_tail(1000), "");  // nothing open yet
  open();
  write_log_line("INFO", "late", "after");
  auto lines = lines_of(read_file(current()));
  ASSERT_EQ(lines.size(), 1u + 200u + 1u);
  EXPECT_TRUE(std::regex_match(lines[0], kHeader));
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(message_of(lines[1 + i]), "line " + std::to_string(50 + i));
  EXPECT_EQ(message_of(lines.back()), "after");
}

TEST_F(LogTest, EightThreadsWriteWholeLines) {
  open();
  constexpr int kThreads = 8, kLines = 400;
  // The barrier releases all eight writers together, so their lines interleave as much as
  // possible.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kLines; ++i) write_log_line("INFO", "thread", fmt_line(t, i));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = lines_of(read_file(current()));
  ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
  std::map<int, int> next;
  // Each of the 3200 lines after the header must match kLine whole. next[t] holds the index
  // expected next from thread t.
  for (size_t k = 1; k < lines.size(); ++k) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[k], m, kLine)) << lines[k];
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(m[3].str().c_str(), "t%d i%d", &t, &i), 2) << lines[k];
    EXPECT_EQ(m[3].str(), fmt_line(t, i));
    // Each thread's lines arrive whole and in its own order.
    EXPECT_EQ(next[t], i);
    next[t] = i + 1;
  }
  // All 400 lines of every thread arrived, so none were dropped.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

// ---- read_log_tail -------------------------------------------------------------------------

TEST_F(LogTest, TailOfThreeSmallFilesIsOldestFirst) {
  // The rotated files are written by hand after open. The tail lists the highest number (oldest)
  // first, each under a "--- name ---" heading, with the current file last.
  open();
  write_file(logs() / "launcher.2.log", "two\n");
  write_file(logs() / "launcher.1.log", "one\n");
  write_log_line("INFO", "t", "now");
  std::string cur = read_file(current());
  std::string tail = read_log_tail(95000);
  EXPECT_EQ(
      tail,
      "--- launcher.2.log ---\ntwo\n--- launcher.1.log ---\none\n--- launcher.log ---\n" + cur);
}

// The empty launcher.1.log and the absent launcher.2.log contribute not even a heading.
TEST_F(LogTest, TailSkipsMissingAndEmptyFiles) {
  open();
  write_file(logs() / "launcher.1.log", "");
  std::string cur = read_file(current());
  EXPECT_EQ(read_log_tail(95000), "--- launcher.log ---\n" + cur);
}

TEST_F(LogTest, TailBudgetGoesToTheNewestFileFirst) {
  open();
  write_file(logs() / "launcher.2.log", std::string(kTwoMiB, '2'));
  write_file(logs() / "launcher.1.log", "one\n");
  // The current file is 200001 bytes, more than the whole budget. The tail is therefore its last
  // 95000 bytes alone.
  fill_to(current(), 200000);
  append_bytes(current(), 1, '\n');
  std::string cur = read_file(current());
  std::string tail = read_log_tail(95000);
  ASSERT_EQ(tail.size(), 95000u);
  EXPECT_EQ(tail, cur.substr(cur.size() - 95000));  // heading cut away, nothing older
}

TEST_F(LogTest, TailSplitsTheBudgetAcrossFiles) {
  open();
  write_file(logs() / "launcher.1.log", std::string(50000, '1') + "end1\n");
  write_log_line("INFO", "t", "current");
  std::string cur = read_file(current());
  std::string current_part = "--- launcher.log ---\n" + cur;
  // The budget leaves exactly 1000 bytes beyond the current part, and they go to launcher.1.log
  // from its end. That file is 50005 bytes, so its heading and all but the last 995 '1's fall
  // outside.
  size_t limit = current_part.size() + 1000;
  std::string tail = read_log_tail(limit);
  ASSERT_EQ(tail.size(), limit);
  EXPECT_TRUE(tail.ends_with(current_part));
  EXPECT_EQ(tail.substr(0, 1000), std::string(995, '1') + "end1\n");
  // A budget that exactly fits everything holds every part whole.
  std::string all = read_log_tail(1 << 20);
  EXPECT_TRUE(all.starts_with("--- launcher.1.log ---\n"));
  EXPECT_TRUE(all.ends_with(current_part));
}

TEST_F(LogTest, TailSkipsLinksAndFifosWithoutWaiting) {
  open();
  write_file(dir_ / "secret.txt", "SECRET CONTENT\n");
  // The link points outside the logs folder, and the FIFO has no writer. Both must be left out of
  // the tail.
  fs::create_symlink(dir_ / "secret.txt", logs() / "launcher.2.log");
  ASSERT_EQ(::mkfifo((logs() / "launcher.1.log").c_str(), 0600), 0);
  write_log_line("INFO", "t", "now");
  std::string cur = read_file(current());
  std::string tail;
  // read_log_tail runs inside the helper so that a blocking open of the FIFO fails the test
  // instead of hanging it.
  ASSERT_TRUE(test::finishes_without_fifo_peer(logs() / "launcher.1.log", [&] {
    tail = read_log_tail(95000);
  })) << "read_log_tail waited for a writer of the FIFO";
  EXPECT_EQ(tail, "--- launcher.log ---\n" + cur);
}

TEST_F(LogTest, TailIsRedactedAndDecodedLossily) {
  open();
  write_file(logs() / "launcher.1.log", "old line password=hunter2\n");
  // A budget that starts inside a two-byte character leaves a replacement character.
  write_file(logs() / "launcher.2.log", "жж\n");
  std::string current_part = "--- launcher.log ---\n" + read_file(current());
  std::string one = "--- launcher.1.log ---\nold line password=hunter2\n";
  // The budget is counted on the raw bytes, before redaction. Four bytes remain for
  // launcher.2.log. Its content is five bytes, so the window starts at the second byte of the
  // first letter. That lone byte becomes U+FFFD, followed by the whole second letter and the
  // newline.
  std::string tail = read_log_tail(current_part.size() + one.size() + 4);
  EXPECT_EQ(tail.find("hunter2"), std::string::npos);
  EXPECT_NE(tail.find("password[REDACTED]"), std::string::npos);
  EXPECT_TRUE(
      tail.starts_with("\xEF\xBF\xBD"
                       "ж\n"))
      << tail.substr(0, 10);
  EXPECT_TRUE(is_valid_utf8(tail));
}

}  // namespace
}  // namespace zern
