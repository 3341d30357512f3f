/*
 * Tests the launcher log under <data>/logs. launcher.log is rotated once it reaches 2 MiB, moving
 * launcher.1.log to launcher.2.log and the full file to launcher.1.log. Each open shifts any
 * existing first generation and writes a header line, and a symlinked log, a FIFO log or a logs
 * folder outside the data directory is refused while the previous log stays in use. LogTest
 * supplies the open, current, logs and data helpers, and reset_log_state acts as a process end.
 * The last two tests run many threads at once to check that rotation loses no generation or line
 * and never goes back to a folder the log has moved away from.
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

using test::fill_to;
using test::kHeader;
using test::kTwoMiB;
using test::lines_of;
using test::LogTest;
using test::message_of;
using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// ---- opening and rotation ------------------------------------------------------------------

TEST_F(LogTest, RotatesAtExactlyTwoMiB) {
  // Opening writes the header, so a fresh log holds one line before any message.
  open();
  fill_to(current(), kTwoMiB);
  // The file is exactly full, so this write rotates first. launcher.1.log keeps exactly 2 MiB, and
  // the line lands after a new header.
  write_log_line("INFO", "t", "first after full");
  ASSERT_TRUE(fs::exists(logs() / "launcher.1.log"));
  EXPECT_EQ(fs::file_size(logs() / "launcher.1.log"), kTwoMiB);
  auto lines = lines_of(read_file(current()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], kHeader));
  EXPECT_EQ(message_of(lines[1]), "first after full");
}

TEST_F(LogTest, OneByteLessDoesNotRotate) {
  open();
  // One byte short of full: the next line is appended and takes the file past 2 MiB without
  // rotating, so the check is on the size before writing.
  fill_to(current(), kTwoMiB - 1);
  write_log_line("INFO", "t", "still here");
  EXPECT_FALSE(fs::exists(logs() / "launcher.1.log"));
  EXPECT_GT(fs::file_size(current()), kTwoMiB);
  // Now it is full: the next line rotates, and the rotated file is 2 MiB plus one line.
  write_log_line("INFO", "t", "next");
  ASSERT_TRUE(fs::exists(logs() / "launcher.1.log"));
  std::string rotated = read_file(logs() / "launcher.1.log");
  // Lines end in "| " and then the message, so the line that overfilled the file is the rotated
  // file's last.
  EXPECT_TRUE(rotated.ends_with("| still here\n"));
  EXPECT_EQ(message_of(lines_of(read_file(current())).back()), "next");
}

TEST_F(LogTest, OpeningAFullLogRotatesIt) {
  fs::create_directories(logs());
  write_file(current(), "");
  fill_to(current(), kTwoMiB);
  write_file(logs() / "launcher.1.log", "older");
  write_file(logs() / "launcher.2.log", "oldest");
  // Opening a full log rotates it at once. Old launcher.2.log content is lost, launcher.1.log
  // moves to 2, and the full file becomes 1.
  open();
  EXPECT_EQ(read_file(logs() / "launcher.2.log"), "older");
  EXPECT_EQ(fs::file_size(logs() / "launcher.1.log"), kTwoMiB);
  EXPECT_TRUE(std::regex_match(lines_of(read_file(current()))[0], kHeader));
}

TEST_F(LogTest, TwoStartsLeaveNoFirstGeneration) {
  open();
  write_log_line("INFO", "launcher", "start one");
  reset_log_state();  // the process ends
  open();
  write_log_line("INFO", "launcher", "start two");
  EXPECT_FALSE(fs::exists(logs() / "launcher.1.log"));
  EXPECT_FALSE(fs::exists(logs() / "launcher.2.log"));
  auto lines = lines_of(read_file(current()));
  // A second open of a small log appends: header, message, header, message, with no rotation.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[0], kHeader));
  EXPECT_TRUE(std::regex_match(lines[2], kHeader));

  // A rotated file of an earlier start becomes launcher.2.log at the next start.
  write_file(logs() / "launcher.1.log", "rotated earlier");
  reset_log_state();
  open();
  // At open, an existing launcher.1.log is shifted to launcher.2.log even when launcher.log is far
  // from full.
  EXPECT_FALSE(fs::exists(logs() / "launcher.1.log"));
  EXPECT_EQ(read_file(logs() / "launcher.2.log"), "rotated earlier");
}

TEST_F(LogTest, LinkedLogToASmallFileIsRefused) {
  TempDir other;
  // A first open elsewhere gives a log that must stay in use after the refusal.
  ASSERT_TRUE(open_log_file(other.path()).has_value());
  fs::create_directories(logs());
  write_file(dir_ / "target.txt", "small");
  fs::create_symlink(dir_ / "target.txt", current());
  auto r = open_log_file(data());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("Симлинк запрещён: ")) << r.error().text();
  // Neither the link's target nor the link itself is written, truncated or removed.
  EXPECT_EQ(read_file(dir_ / "target.txt"), "small");
  EXPECT_TRUE(fs::is_symlink(current()));
  // The previous log stays in use.
  EXPECT_EQ(current_log_folder(), fs::canonical(other / "logs"));
  write_log_line("INFO", "t", "still old");
  EXPECT_NE(read_file(other / "logs" / "launcher.log").find("still old"), std::string::npos);
  EXPECT_EQ(read_file(dir_ / "target.txt"), "small");
}

TEST_F(LogTest, LinkedLogToAFullFileIsMovedAside) {
  fs::create_directories(logs());
  write_file(dir_ / "big.txt", "");
  fill_to(dir_ / "big.txt", kTwoMiB);
  fs::create_symlink(dir_ / "big.txt", current());
  open();
  // The link itself is renamed to launcher.1.log, so its target keeps its size, and a new regular
  // launcher.log takes its place.
  EXPECT_TRUE(fs::is_symlink(logs() / "launcher.1.log"));
  EXPECT_FALSE(fs::is_symlink(current()));
  EXPECT_TRUE(fs::is_regular_file(current()));
  EXPECT_EQ(fs::file_size(dir_ / "big.txt"), kTwoMiB);
}

TEST_F(LogTest, AFifoAsTheLogIsRefusedWithoutWaiting) {
  // At start, and when the data directory changes to a folder whose log is a FIFO.
  TempDir other;
  ASSERT_TRUE(open_log_file(other.path()).has_value());
  fs::create_directories(logs());
  // A FIFO in the log's place; opening it for writing could block until a reader appears.
  ASSERT_EQ(::mkfifo(current().c_str(), 0600), 0);
  Status opened;
  // Runs the open with no reader on the FIFO and fails if it does not return.
  ASSERT_TRUE(test::finishes_without_fifo_peer(current(), [&] { opened = open_log_file(data()); }))
      << "open_log_file waited for a reader of the FIFO";
  EXPECT_FALSE(opened.has_value());
  // The previous log stays in use.
  EXPECT_EQ(current_log_folder(), fs::canonical(other / "logs"));
  write_log_line("INFO", "t", "still old");
  EXPECT_NE(read_file(other / "logs" / "launcher.log").find("still old"), std::string::npos);

  // With no log open, this line is written before any log exists; the refused open below must
  // still leave no log folder.
  reset_log_state();
  write_log_line("INFO", "t", "queued");
  ASSERT_TRUE(test::finishes_without_fifo_peer(current(), [&] { opened = open_log_file(data()); }));
  EXPECT_FALSE(opened.has_value());
  EXPECT_EQ(current_log_folder(), std::nullopt);
}

TEST_F(LogTest, LogsFolderOutsideTheDataDirIsRefused) {
  fs::create_directories(data());
  fs::create_directories(dir_ / "outside");
  fs::create_symlink(dir_ / "outside", logs());
  // logs is a symlink to a folder outside the data directory. The open must fail with the
  // error-text prefix and create nothing in that folder.
  auto r = open_log_file(data());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("Путь вне каталога данных: ")) << r.error().text();
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  EXPECT_EQ(current_log_folder(), std::nullopt);
}

TEST_F(LogTest, ChangingTheDataDirMovesTheLog) {
  open();
  write_log_line("INFO", "t", "in first");
  TempDir second;
  ASSERT_TRUE(open_log_file(second.path()).has_value());
  write_log_line("INFO", "t", "in second");
  EXPECT_EQ(current_log_folder(), fs::canonical(second / "logs"));
  std::string first_text = read_file(current());
  std::string second_text = read_file(second / "logs" / "launcher.log");
  EXPECT_EQ(first_text.find("in second"), std::string::npos);
  auto lines = lines_of(second_text);
  // The new folder's log starts with its own header, and the first log gets no later line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], kHeader));
  EXPECT_EQ(message_of(lines[1]), "in second");
}

TEST_F(LogTest, ConcurrentRotationLosesNoGeneration) {
  // Five rounds, because a race may not show in any single run.
  for (int round = 0; round < 5; ++round) {
    reset_log_state();
    TempDir d;
    ASSERT_TRUE(open_log_file(d.path()).has_value());
    fs::path l = d / "logs";
    write_file(l / "launcher.1.log", "GEN1\n");
    write_file(l / "launcher.2.log", "GEN2\n");
    fill_to(l / "launcher.log", kTwoMiB);
    // The first 40 bytes identify the full file, so it can be found again in launcher.1.log after
    // rotation.
    std::string full_head = read_file(l / "launcher.log").substr(0, 40);

    constexpr int kThreads = 8;
    // The barrier releases all eight writers at once, so they all see the full file together.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        write_log_line("INFO", "race", "writer " + std::to_string(t));
      });
    }
    for (auto& th : threads) th.join();

    // Exactly one rotation: the old first generation is now the second and the full file the
    // first. A writer that found launcher.log missing in the moment between the rename and the
    // new file may still add its line to the rotated file; no line is lost or written twice.
    EXPECT_EQ(read_file(l / "launcher.2.log"), "GEN1\n") << "round " << round;
    std::string first = read_file(l / "launcher.1.log");
    ASSERT_GE(first.size(), kTwoMiB) << "round " << round;
    EXPECT_EQ(first.substr(0, 40), full_head);
    // Lines past the 2 MiB mark in the rotated file are writers that landed there during the
    // rotation.
    auto lines = lines_of(first.substr(kTwoMiB));
    auto fresh = lines_of(read_file(l / "launcher.log"));
    ASSERT_FALSE(fresh.empty());
    EXPECT_TRUE(std::regex_match(fresh[0], kHeader));
    // The fresh file's header is skipped, and the multiset then catches a lost line as well as a
    // doubled one.
    lines.insert(lines.end(), fresh.begin() + 1, fresh.end());
    std::multiset<std::string> got;
    for (const std::string& line : lines) got.insert(message_of(line));
    std::multiset<std::string> want;
    for (int t = 0; t < kThreads; ++t) want.insert("writer " + std::to_string(t));
    EXPECT_EQ(got, want) << "round " << round;
  }
}

TEST_F(LogTest, RotationNeverReturnsToAFolderTheLogLeft) {
  for (int round = 0; round < 3; ++round) {
    reset_log_state();
    TempDir a, b;
    ASSERT_TRUE(open_log_file(a.path()).has_value());
    fs::path a_log = a / "logs" / "launcher.log";
    fs::path b_log = b / "logs" / "launcher.log";
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};

    // Keeps the first folder's log full, so its writers rotate over and over.
    std::thread filler([&] {
      while (!stop.load()) {
        struct stat st;
        if (::stat(a_log.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) < kTwoMiB)
          (void)::truncate(a_log.c_str(), kTwoMiB);
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&] {
        while (!stop.load()) {
          write_log_line("INFO", "w", "line");
          written.fetch_add(1);
        }
      });
    }
    // Let some rotations happen in the first folder, then move the log.
    while (!fs::exists(a / "logs" / "launcher.2.log")) std::this_thread::yield();
    ASSERT_TRUE(open_log_file(b.path()).has_value());
    int at_switch = written.load();
    while (written.load() < at_switch + 2000) std::this_thread::yield();
    stop = true;
    filler.join();
    for (auto& th : writers) th.join();

    EXPECT_EQ(current_log_folder(), fs::canonical(b / "logs")) << "round " << round;
    // The second folder's log was never rotated: one header, then lines.
    auto lines = lines_of(read_file(b_log));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], kHeader));
    // The check treats a line starting with # as a header, so no line after the first may start
    // with one.
    for (size_t k = 1; k < lines.size(); ++k) EXPECT_FALSE(lines[k].starts_with("#")) << k;
    EXPECT_FALSE(fs::exists(b / "logs" / "launcher.1.log"));
  }
}

}  // namespace
}  // namespace zern
