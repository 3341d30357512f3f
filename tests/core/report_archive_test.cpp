#include "feedback/report_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

struct ZipEntry {
  std::string name;
  std::string content;
  uint16_t method = 0;    // central directory
  uint16_t dos_time = 0;  // central directory
  uint16_t dos_date = 0;  // central directory
  uint16_t local_method = 0;
  uint16_t local_time = 0;
  uint16_t local_date = 0;
  uint16_t local_version = 0;
  bool local_zip64 = false;  // a Zip64 field among the local header's extra fields
  // After the data, a descriptor of 32-bit sizes (those of the central directory), then the next
  // header: what a streaming reader takes it for unless the local header says Zip64.
  bool short_descriptor = false;
};

uint16_t u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t u32(const std::string& b, size_t at) {
  return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16;
}

// The entries of a ZIP file as its central directory and local headers give them, with their
// content as libarchive reads it.
std::vector<ZipEntry> read_zip(const fs::path& path) {
  const std::string bytes = read_file(path);
  std::vector<ZipEntry> entries;
  const size_t eocd = bytes.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos) return entries;
  size_t at = u32(bytes, eocd + 16);
  const size_t count = u16(bytes, eocd + 10);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(u32(bytes, at), 0x02014b50u);
    ZipEntry e;
    e.method = u16(bytes, at + 10);
    e.dos_time = u16(bytes, at + 12);
    e.dos_date = u16(bytes, at + 14);
    const size_t name_len = u16(bytes, at + 28);
    const size_t extra_len = u16(bytes, at + 30);
    const size_t comment_len = u16(bytes, at + 32);
    const size_t local = u32(bytes, at + 42);
    e.name = bytes.substr(at + 46, name_len);
    EXPECT_EQ(u32(bytes, local), 0x04034b50u);
    e.local_method = u16(bytes, local + 8);
    e.local_time = u16(bytes, local + 10);
    e.local_date = u16(bytes, local + 12);
    e.local_version = u16(bytes, local + 4);
    const size_t extra = local + 30 + u16(bytes, local + 26);
    const size_t data = extra + u16(bytes, local + 28);
    for (size_t x = extra; x + 4 <= data; x += 4 + u16(bytes, x + 2))
      e.local_zip64 = e.local_zip64 || u16(bytes, x) == 1;
    const size_t descriptor = data + u32(bytes, at + 20);
    e.short_descriptor =
        descriptor + 20 <= bytes.size() && u32(bytes, descriptor) == 0x08074b50u &&
        u32(bytes, descriptor + 8) == u32(bytes, at + 20) &&
        u32(bytes, descriptor + 12) == u32(bytes, at + 24) &&
        (u32(bytes, descriptor + 16) == 0x04034b50u || u32(bytes, descriptor + 16) == 0x02014b50u);
    entries.push_back(e);
    at += 46 + name_len + extra_len + comment_len;
  }
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 65536), ARCHIVE_OK);
  archive_entry* entry;
  size_t index = 0;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK && index < entries.size()) {
    EXPECT_EQ(archive_entry_pathname(entry), entries[index].name);
    std::string content;
    char buffer[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) content.append(buffer, n);
    entries[index++].content = std::move(content);
  }
  archive_read_free(a);
  return entries;
}

std::vector<std::string> names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Sets TZ for a scope, so the writer's local time is that zone's.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) : env_("TZ", zone) { ::tzset(); }
  ~ScopedTimeZone() { ::tzset(); }

 private:
  test::ScopedEnv env_;
};

void set_mtime(const fs::path& path, time_t seconds, long nanos = 0) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class ReportArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(instance_ / "logs");
    fs::create_directories(instance_ / "crash-reports");
    write_file(instance_ / "logs" / "latest.log", "latest\n");
    write_file(instance_ / "logs" / "debug.log", "debug\n");
    write_file(instance_ / "crash-reports" / "crash-old.txt", "old crash");
    write_file(instance_ / "crash-reports" / "crash-new.txt", "new crash");
    set_mtime(instance_ / "crash-reports" / "crash-old.txt", 1'600'000'000);
    set_mtime(instance_ / "crash-reports" / "crash-new.txt", 1'700'000'000);
  }

  Result<fs::path> build(ReportArchiveMode mode, std::string_view output = "out",
                         std::string_view tail = "tail") {
    return build_report_archive(data_.path(), instance_, output, tail, mode);
  }

  TempDir data_;
  TempDir game_;
  fs::path instance_ = game_.path() / "instances" / "tfg";
};

TEST_F(ReportArchiveTest, EntriesPerLevelInOrder) {
  const std::vector<std::string> full = {
      "launcher-output.log",         "launcher.log", "logs/latest.log", "logs/debug.log",
      "crash-reports/crash-new.txt", "system.txt"};
  std::vector<std::string> without_debug = full;
  without_debug.erase(without_debug.begin() + 3);
  const struct {
    ReportArchiveMode mode;
    std::vector<std::string> names;
  } cases[] = {{ReportArchiveMode::Full, full},
               {ReportArchiveMode::WithoutDebugLog, without_debug},
               {ReportArchiveMode::Capped, without_debug}};
  for (const auto& c : cases) {
    auto path = build(c.mode);
    ASSERT_TRUE(path) << path.error().display();
    auto entries = read_zip(*path);
    EXPECT_EQ(names(entries), c.names) << static_cast<int>(c.mode);
    EXPECT_EQ(entries.front().content, "out");
    EXPECT_EQ(entries[1].content, "tail");
    EXPECT_EQ(entries[2].content, "latest\n");
    EXPECT_EQ(entries.back().content, "os=linux arch=x86_64 launcher=0.2.9\n");
  }
  // The name is the wall clock's seconds; the path is the data directory's, not resolved.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto path = build(ReportArchiveMode::Full);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), data_.path() / "reports");
  const std::string name = path->filename().string();
  ASSERT_TRUE(name.starts_with("zern-report-") && name.ends_with(".zip")) << name;
  const long long seconds = std::stoll(name.substr(12, name.size() - 16));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, before + 2);
}

TEST_F(ReportArchiveTest, EveryEntryDeflatedAndDatedTheEarliestDosTimeInAnyZone) {
  for (const char* zone : {"UTC0", "JST-9", "EST5EDT"}) {
    ScopedTimeZone tz(zone);
    auto path = build(ReportArchiveMode::Full);
    ASSERT_TRUE(path);
    for (const auto& e : read_zip(*path)) {
      SCOPED_TRACE(std::string(zone) + " " + e.name);
      EXPECT_EQ(e.method, 8);  // deflate
      EXPECT_EQ(e.local_method, 8);
      // 1980-01-01 00:00:00: date (0 << 9) | (1 << 5) | 1, time 0.
      EXPECT_EQ(e.dos_date, 0x0021);
      EXPECT_EQ(e.dos_time, 0);
      EXPECT_EQ(e.local_date, 0x0021);
      EXPECT_EQ(e.local_time, 0);
    }
  }
}

TEST_F(ReportArchiveTest, AnInstanceWithoutLogsGivesThreeEntries) {
  fs::remove_all(instance_);
  fs::create_directories(instance_);
  auto path = build(ReportArchiveMode::Full);
  ASSERT_TRUE(path);
  EXPECT_EQ(names(read_zip(*path)),
            (std::vector<std::string>{"launcher-output.log", "launcher.log", "system.txt"}));
}

TEST_F(ReportArchiveTest, CappedCutsEveryLogEntryAtExactly2MiB) {
  const std::string exact(kCappedLogBytes, 'a');
  const std::string over = "X" + std::string(kCappedLogBytes, 'b');
  // A game file's last 2 MiB begin with the line that begins in them: here the second line,
  // whose start is exactly the start of the window.
  const std::string at_line = "0123456789\n" + std::string(kCappedLogBytes - 1, 'c') + "\n";
  write_file(instance_ / "logs" / "latest.log", exact);
  write_file(instance_ / "crash-reports" / "crash-new.txt", at_line);
  set_mtime(instance_ / "crash-reports" / "crash-new.txt", 1'700'000'000);

  auto capped = build(ReportArchiveMode::Capped, over, over);
  ASSERT_TRUE(capped);
  auto entries = read_zip(*capped);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].content, over.substr(1));      // launcher-output.log
  EXPECT_EQ(entries[1].content, over.substr(1));      // launcher.log
  EXPECT_EQ(entries[2].content, exact);               // logs/latest.log, whole
  EXPECT_EQ(entries[3].content, at_line.substr(11));  // the crash report from its second line

  // The other levels cut nothing.
  write_file(instance_ / "logs" / "latest.log", over);
  auto full = build(ReportArchiveMode::WithoutDebugLog, over, over);
  ASSERT_TRUE(full);
  entries = read_zip(*full);
  EXPECT_EQ(entries[0].content, over);
  EXPECT_EQ(entries[2].content, over);
  EXPECT_EQ(entries[3].content, at_line);

  EXPECT_EQ(log_tail(over, ReportArchiveMode::Capped).size(), kCappedLogBytes);
  EXPECT_EQ(log_tail(over, ReportArchiveMode::Full).size(), over.size());
}

// A log with a secret across every 64 KiB boundary up to 1 MiB (the boundary inside a key, a
// scheme word or a value), and a line whose secret value is longer than any read: whatever
// pieces a streamed read makes, redaction meets one of them across a cut.
std::string log_with_secrets() {
  const struct {
    std::string_view line;
    size_t cut;
  } cuts[] = {{"[mod/INFO] password=hunter2 done\n", 14},
              {"Authorization: Bearer hunter2\n", 17},
              {"Authorization: Bearer hunter2\n", 24}};
  std::string text;
  size_t k = 0;
  for (size_t boundary = 65536; boundary <= (size_t{1} << 20); boundary += 65536, ++k) {
    const auto& c = cuts[k % 3];
    text += std::string(boundary - c.cut - text.size() - 1, '.') + "\n";
    text += c.line;
  }
  text += "token=" + std::string(700000, 'v') + " kept\n";
  return text;
}

TEST_F(ReportArchiveTest, GameFilesAreRedactedAsTheLauncherLogIs) {
  const std::string text = log_with_secrets();
  ASSERT_GT(text.size(), size_t{1} << 20);
  ASSERT_LT(text.size(), kCappedLogBytes);
  const std::string redacted = redact_secrets(text);
  ASSERT_EQ(redacted.find("hunter2"), std::string::npos);
  write_file(instance_ / "logs" / "latest.log", text);
  write_file(instance_ / "logs" / "debug.log", text);
  write_file(instance_ / "crash-reports" / "crash-new.txt", text);
  set_mtime(instance_ / "crash-reports" / "crash-new.txt", 1'700'000'000);
  for (auto mode :
       {ReportArchiveMode::Full, ReportArchiveMode::WithoutDebugLog, ReportArchiveMode::Capped}) {
    auto path = build(mode);
    ASSERT_TRUE(path);
    for (const auto& e : read_zip(*path)) {
      if (!e.name.starts_with("logs/") && !e.name.starts_with("crash-reports/")) continue;
      SCOPED_TRACE(std::to_string(static_cast<int>(mode)) + " " + e.name);
      EXPECT_EQ(e.content.size(), redacted.size());
      EXPECT_TRUE(e.content == redacted);
    }
  }

  // At Capped the window may begin between a key and its value: that line is left out.
  std::string cut = "xx password=" + std::string(100, 'S') + "\n";
  const std::string rest_line = "next token=t1 kept\n";
  std::string rest;
  while (cut.size() + rest.size() + rest_line.size() <= kCappedLogBytes + 50) rest += rest_line;
  rest += std::string(kCappedLogBytes + 50 - cut.size() - rest.size(), 'r');
  write_file(instance_ / "logs" / "latest.log", cut + rest);
  auto capped = build(ReportArchiveMode::Capped);
  ASSERT_TRUE(capped);
  auto entries = read_zip(*capped);
  ASSERT_EQ(entries[2].name, "logs/latest.log");
  EXPECT_EQ(entries[2].content.find('S'), std::string::npos);
  // Redaction made the rest longer: the entry is cut to 2 MiB again.
  const std::string redacted_rest = redact_secrets(rest);
  ASSERT_GT(redacted_rest.size(), kCappedLogBytes);
  EXPECT_TRUE(entries[2].content == log_tail(redacted_rest, ReportArchiveMode::Capped));
}

// A streaming reader, such as Java's ZipInputStream, takes a data descriptor's sizes for 32-bit
// ones unless the local header says Zip64: no entry of these sizes carries Zip64 fields, at any
// level, whether it was written whole or streamed from a game file.
TEST_F(ReportArchiveTest, NoEntryCarriesZip64Fields) {
  write_file(instance_ / "logs" / "latest.log", log_with_secrets());
  write_file(instance_ / "logs" / "debug.log", log_with_secrets() + log_with_secrets());
  for (auto mode :
       {ReportArchiveMode::Full, ReportArchiveMode::WithoutDebugLog, ReportArchiveMode::Capped}) {
    auto path = build(mode, std::string(300000, 'o'));
    ASSERT_TRUE(path) << path.error().display();
    const auto entries = read_zip(*path);
    EXPECT_EQ(entries.size(), mode == ReportArchiveMode::Full ? 6u : 5u);
    for (const auto& e : entries) {
      SCOPED_TRACE(std::to_string(static_cast<int>(mode)) + " " + e.name);
      EXPECT_FALSE(e.content.empty());
      EXPECT_LE(e.local_version, 20);
      EXPECT_FALSE(e.local_zip64);
      EXPECT_TRUE(e.short_descriptor);
    }
  }
}

TEST_F(ReportArchiveTest, GameFilesAreNeverReadThroughALink) {
  TempDir outside;
  write_file(outside / "secret.key", "PRIVATE KEY");
  // latest.log pointing at a key file; the logs folder itself a link to a folder with debug.log.
  fs::remove(instance_ / "logs" / "latest.log");
  fs::create_symlink(outside / "secret.key", instance_ / "logs" / "latest.log");
  auto path = build(ReportArchiveMode::Full);
  ASSERT_TRUE(path);
  auto entries = read_zip(*path);
  for (const auto& e : entries) EXPECT_EQ(e.content.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(names(entries)[2], "logs/debug.log");

  fs::create_directories(outside / "logs");
  write_file(outside / "logs" / "debug.log", "PRIVATE KEY");
  fs::remove_all(instance_ / "logs");
  fs::create_directory_symlink(outside / "logs", instance_ / "logs");
  path = build(ReportArchiveMode::Full);
  ASSERT_TRUE(path);
  for (const auto& e : read_zip(*path)) {
    EXPECT_NE(e.name, "logs/debug.log");
    EXPECT_EQ(e.content.find("PRIVATE KEY"), std::string::npos);
  }
}

TEST_F(ReportArchiveTest, FilesWithAnotherNameAreNotTaken) {
  // Another name of a key file of the player's, on the same file system as the instance.
  TempDir outside;
  write_file(outside / "id_rsa", "PRIVATE KEY");
  fs::create_hard_link(outside / "id_rsa", instance_ / "crash-reports" / "crash-newest.txt");
  set_mtime(instance_ / "crash-reports" / "crash-newest.txt", 1'800'000'000);
  fs::remove(instance_ / "logs" / "latest.log");
  fs::create_hard_link(outside / "id_rsa", instance_ / "logs" / "latest.log");
  auto path = build(ReportArchiveMode::Full);
  ASSERT_TRUE(path) << path.error().display();
  auto entries = read_zip(*path);
  EXPECT_EQ(names(entries),
            (std::vector<std::string>{"launcher-output.log", "launcher.log", "logs/debug.log",
                                      "crash-reports/crash-new.txt", "system.txt"}));
  for (const auto& e : entries) EXPECT_EQ(e.content.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(ReportArchiveTest, AReportsFolderLinkedOutsideTheDataFolderIsRefused) {
  TempDir outside;
  fs::create_directory_symlink(outside.path(), data_.path() / "reports");
  auto path = build(ReportArchiveMode::Full);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind(), ErrorKind::Message);
  EXPECT_TRUE(path.error().display().starts_with("Путь вне каталога данных"))
      << path.error().display();
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// The next names are predictable by the second; whatever is planted there stays untouched.
TEST_F(ReportArchiveTest, TheArchiveIsNeverALinkAFifoOrAnotherName) {
  enum class Plant { Link, Fifo, HardLink };
  for (Plant plant : {Plant::Link, Plant::Fifo, Plant::HardLink}) {
    SCOPED_TRACE(static_cast<int>(plant));
    TempDir outside;
    const fs::path reports = data_.path() / "reports";
    fs::remove_all(reports);
    fs::create_directories(reports);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (long long s = now; s <= now + 3; ++s) {
      const std::string name = "zern-report-" + std::to_string(s) + ".zip";
      write_file(outside / name, "keep");
      if (plant == Plant::Link) fs::create_symlink(outside / name, reports / name);
      if (plant == Plant::HardLink) fs::create_hard_link(outside / name, reports / name);
      if (plant == Plant::Fifo) {
        ASSERT_EQ(::mkfifo((reports / name).c_str(), 0600), 0);
      }
    }
    Result<fs::path> path;
    const fs::path first = reports / ("zern-report-" + std::to_string(now) + ".zip");
    ASSERT_TRUE(
        test::finishes_without_fifo_peer(first, [&] { path = build(ReportArchiveMode::Full); }));
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().kind(), ErrorKind::Io);
    for (const auto& entry : fs::directory_iterator(outside.path()))
      EXPECT_EQ(read_file(entry.path()), "keep");
  }
}

TEST_F(ReportArchiveTest, CrashReportNamesAreSanitised) {
  fs::remove_all(instance_ / "crash-reports");
  fs::create_directories(instance_ / "crash-reports");
  const std::string name = std::string("a\\b\x01\x7f") + "c\xff.txt";
  write_file(instance_ / "crash-reports" / name, "crash");
  auto path = build(ReportArchiveMode::Full);
  ASSERT_TRUE(path);
  auto entries = read_zip(*path);
  EXPECT_EQ(entries[4].name, "crash-reports/a_b__c\xEF\xBF\xBD.txt");
  EXPECT_EQ(entries[4].content, "crash");
  EXPECT_EQ(archive_entry_name("ok-name.txt"), "ok-name.txt");
}

// The names of a folder in the order the system lists them.
std::vector<std::string> listing_order(const fs::path& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

TEST(NewestCrashReport, Table) {
  TempDir dir;
  const fs::path crashes = dir / "crash-reports";
  EXPECT_EQ(newest_crash_report(crashes), std::nullopt) << "missing folder";
  fs::create_directories(crashes);
  EXPECT_EQ(newest_crash_report(crashes), std::nullopt) << "empty folder";

  write_file(crashes / "a.txt", "a");
  set_mtime(crashes / "a.txt", 1'000'000'000);
  write_file(crashes / "b.txt", "b");
  set_mtime(crashes / "b.txt", 1'000'000'000, 5);
  EXPECT_EQ(newest_crash_report(crashes), crashes / "b.txt") << "nanoseconds count";

  // A newer sub-folder and a newer link (to a regular file) are never taken.
  fs::create_directories(crashes / "newer-folder");
  set_mtime(crashes / "newer-folder", 2'000'000'000);
  fs::create_symlink(crashes / "a.txt", crashes / "link.txt");
  set_mtime(crashes / "link.txt", 2'000'000'000);
  EXPECT_EQ(newest_crash_report(crashes), crashes / "b.txt") << "folders and links";

  // A newer file with another name (a hard link) is never taken either.
  write_file(dir / "elsewhere.txt", "x");
  fs::create_hard_link(dir / "elsewhere.txt", crashes / "hard.txt");
  set_mtime(crashes / "hard.txt", 2'000'000'000);
  EXPECT_EQ(newest_crash_report(crashes), crashes / "b.txt") << "hard links";

  // Equal times: the one listed later wins.
  write_file(crashes / "c.txt", "c");
  set_mtime(crashes / "c.txt", 1'000'000'000, 5);
  std::string later;
  for (const auto& name : listing_order(crashes))
    if (name == "b.txt" || name == "c.txt") later = name;
  EXPECT_EQ(newest_crash_report(crashes), crashes / later) << "ties";

  // The folder itself a link: nothing.
  fs::create_directory_symlink(crashes, dir / "linked");
  EXPECT_EQ(newest_crash_report(dir / "linked"), std::nullopt) << "linked folder";
}

}  // namespace
}  // namespace zern
