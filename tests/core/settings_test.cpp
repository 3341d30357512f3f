/*
 * Tests the settings model end to end: defaults, reading the file and JSON values, writing exact
 * bytes, the RAM ceiling taken from total memory, clamping, and the start-up load that repairs and
 * writes back. Reading is strict on types, ranges and duplicate keys, ignores unknown keys and
 * never applies the rules. load_startup_settings applies the rules and writes the file only when
 * the values change. The fixture resets the log state around each test, because loading logs into
 * a queue that persists until open_log_file is called.
 */
#include "base/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/settings_file.h"
#include "base/paths.h"
#include "build_config.h"
#include "log/log.h"
#include "support/test_support.h"

namespace zern {
namespace {

using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// 2^20 bytes; rows give totals in MiB, and this turns them into the byte counts max_game_ram_mb
// takes.
constexpr uint64_t kMiB = 1048576;

class SettingsTest : public ::testing::Test {
 protected:
  // Log state is global; without the reset, lines queued by one test would show up in another
  // test's log file.
  void SetUp() override { reset_log_state(); }
  void TearDown() override { reset_log_state(); }
};

// ---- reading -------------------------------------------------------------------------------

TEST_F(SettingsTest, DefaultsAreTheDocumentedValues) {
  Settings d = default_settings();
  EXPECT_EQ(d.ram_mb, 6144u);
  EXPECT_EQ(d.java_path, std::nullopt);
  EXPECT_EQ(d.jvm_args, "-XX:+UseG1GC -XX:MaxGCPauseMillis=50");
  EXPECT_EQ(d.channel, "stable");
  // The API base default comes from the build configuration, so the test compares against the same
  // macro and not a literal.
  EXPECT_EQ(d.api_base, ZERN_DEFAULT_API_BASE);
  EXPECT_EQ(d.data_dir, std::nullopt);
  EXPECT_EQ(d.width, 1920u);
  EXPECT_EQ(d.height, 1080u);
  EXPECT_FALSE(d.fullscreen);
  EXPECT_TRUE(d.close_on_launch);
}

TEST_F(SettingsTest, PartialObjectIsCompletedMemberByMember) {
  // Each missing member takes its own default, so one present key changes only its own field.
  auto s = parse_settings_file(R"({"ram_mb": 4096})");
  ASSERT_TRUE(s.has_value()) << s.error().display();
  Settings expected = default_settings();
  expected.ram_mb = 4096;
  EXPECT_EQ(*s, expected);
}

TEST_F(SettingsTest, UnknownKeysAreIgnored) {
  auto s = parse_settings_file(R"({"theme": "dark", "extra": {"nested": [1, 2]}, "width": 800})");
  ASSERT_TRUE(s.has_value()) << s.error().display();
  Settings expected = default_settings();
  expected.width = 800;
  EXPECT_EQ(*s, expected);
}

TEST_F(SettingsTest, NullOptionsReadAsAbsentAndEmptyTextIsKept) {
  // For the optional fields, null reads as absent, while "" stays present as an empty string; the
  // two are different values.
  auto s = parse_settings_file(R"({"java_path": null, "data_dir": ""})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->java_path, std::nullopt);
  EXPECT_EQ(s->data_dir, std::optional<std::string>(""));
}

TEST_F(SettingsTest, ReadErrors) {
  // Every row must fail with the Json kind: null for a required field, wrong JSON types, negative,
  // over 32-bit or fractional numbers (even 1080.0), a non-object top level, truncated or trailing
  // text, and empty input.
  const char* bad[] = {
      R"({"ram_mb": null})",
      R"({"width": "800"})",
      R"({"fullscreen": 1})",
      R"({"ram_mb": -1})",
      R"({"ram_mb": 4294967296})",
      R"({"ram_mb": 6144.5})",
      R"({"height": 1080.0})",
      R"({"channel": 5})",
      R"({"jvm_args": null})",
      R"({"close_on_launch": "true"})",
      R"({"java_path": 17})",
      R"("just text")",
      R"(42)",
      R"({"ram_mb": 4096)",
      R"({"ram_mb": 4096} trailing)",
      "",
  };
  for (const char* text : bad) {
    auto s = parse_settings_file(text);
    EXPECT_FALSE(s.has_value()) << text;
    if (!s) {
      EXPECT_EQ(s.error().kind(), ErrorKind::Json) << text;
    }
  }
}

TEST_F(SettingsTest, LargestU32IsAccepted) {
  // 4294967295 is the largest 32-bit value and is accepted, while 4294967296 is refused in
  // ReadErrors, so the range check is exact at the edge.
  auto s = parse_settings_file(R"({"ram_mb": 4294967295})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ram_mb, 4294967295u);
}

TEST_F(SettingsTest, DuplicateKeysAreRefused) {
  const char* dup[] = {
      R"({"ram_mb": 4096, "ram_mb": 8192})",
      R"({"channel": "beta", "width": 800, "channel": "stable"})",
      R"({"theme": 1, "theme": 2})",
  };
  // Duplicates are refused even for unknown keys such as "theme".
  for (const char* text : dup) EXPECT_FALSE(parse_settings_file(text).has_value()) << text;
  // The same name in different nested objects is not a duplicate of the settings object.
  EXPECT_TRUE(parse_settings_file(R"({"a": {"x": 1}, "b": {"x": 2}, "x": 3})").has_value());
}

TEST_F(SettingsTest, NotAnObjectNamesTheStructure) {
  // The error text must name "struct Settings" so a wrong top-level type can be told apart from a
  // bad member.
  auto s = settings_from_json(json("text"));
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().text().find("struct Settings"), std::string::npos) << s.error().text();
}

TEST_F(SettingsTest, ArrayFormFollowsKeyOrder) {
  // Array elements fill the fields in declaration order, and missing trailing ones keep their
  // defaults; an eleventh element, one more than there are fields, is refused.
  auto s = settings_from_json(json::parse(R"([3000, "/opt/java", "-Xmx1G"])"));
  ASSERT_TRUE(s.has_value());
  Settings expected = default_settings();
  expected.ram_mb = 3000;
  expected.java_path = "/opt/java";
  expected.jvm_args = "-Xmx1G";
  EXPECT_EQ(*s, expected);
  EXPECT_FALSE(settings_from_json(json::parse(R"([1,null,"",
      "stable","https://a.b",null,1,1,false,true,"extra"])"))
                   .has_value());
}

TEST_F(SettingsTest, ReadingNeverChecksTheRules) {
  // Parsing accepts values the rules would reject, such as ram 1, channel nightly, an http API
  // base and width 0; only load_startup_settings repairs them.
  auto s = parse_settings_file(
      R"({"ram_mb": 1, "channel": "nightly", "api_base": "http://x", "width": 0})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ram_mb, 1u);
  EXPECT_EQ(s->channel, "nightly");
  EXPECT_EQ(s->api_base, "http://x");
  EXPECT_EQ(s->width, 0u);
}

// ---- writing -------------------------------------------------------------------------------

TEST_F(SettingsTest, DefaultFileIsByteExactWithoutFinalLineEnd) {
  // The exact bytes: two-space indent, ": " between key and value, fields in declaration order,
  // absent options as null, and no newline after the closing brace.
  std::string expected = std::string(
                             "{\n"
                             "  \"ram_mb\": 6144,\n"
                             "  \"java_path\": null,\n"
                             "  \"jvm_args\": \"-XX:+UseG1GC -XX:MaxGCPauseMillis=50\",\n"
                             "  \"channel\": \"stable\",\n"
                             "  \"api_base\": \"") +
                         ZERN_DEFAULT_API_BASE +
                         "\",\n"
                         "  \"data_dir\": null,\n"
                         "  \"width\": 1920,\n"
                         "  \"height\": 1080,\n"
                         "  \"fullscreen\": false,\n"
                         "  \"close_on_launch\": true\n"
                         "}";
  EXPECT_EQ(settings_file_bytes(default_settings()), expected);
}

TEST_F(SettingsTest, TextsAreEscapedOnlyWhereJsonRequires) {
  Settings s = default_settings();
  s.data_dir = "/home/игрок/\"q\"\\x\ty\x01";
  std::string bytes = settings_file_bytes(s);
  EXPECT_NE(bytes.find(R"("data_dir": "/home/игрок/\"q\"\\x\ty\u0001")"), std::string::npos)
      << bytes;
  auto back = parse_settings_file(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

TEST_F(SettingsTest, SettingsToJsonKeepsFieldOrder) {
  auto j = settings_to_json(default_settings());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Keys must come out in field order, not alphabetical order, and the absent java_path must be a
  // JSON null.
  EXPECT_EQ(keys, (std::vector<std::string>{"ram_mb", "java_path", "jvm_args", "channel",
                                            "api_base", "data_dir", "width", "height", "fullscreen",
                                            "close_on_launch"}));
  EXPECT_TRUE(j["java_path"].is_null());
  EXPECT_TRUE(j["ram_mb"].is_number_unsigned());
}

// If settings.json is a symbolic link, the write is refused with an error and neither the link nor
// its target is touched.
TEST_F(SettingsTest, WriteSettingsFileRefusesALinkedFile) {
  TempDir t;
  fs::path root = t / "ZERN";
  fs::create_directories(root);
  write_file(t / "elsewhere.json", "keep");
  fs::create_symlink(t / "elsewhere.json", root / "settings.json");
  auto r = write_settings_file_in(root, default_settings());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("Симлинк запрещён: ")) << r.error().text();
  EXPECT_EQ(read_file(t / "elsewhere.json"), "keep");
  EXPECT_TRUE(fs::is_symlink(root / "settings.json"));
}

// ---- bounds and memory ---------------------------------------------------------------------

TEST_F(SettingsTest, MaxGameRamFollowsTotalMemory) {
  // The ceiling is total MiB minus 2048, never below 2048: 4097 gives 2049, 16384 gives 14336, and
  // 0 or 3072 give the floor of 2048.
  struct Row {
    uint64_t total_mib;
    uint32_t expected;
  } rows[] = {
      {0, 2048}, {3072, 2048}, {4096, 2048}, {4097, 2049}, {8192, 6144}, {16384, 14336},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(max_game_ram_mb(row.total_mib * kMiB), row.expected) << row.total_mib;
  }
  // Bytes are rounded down to whole MiB.
  EXPECT_EQ(max_game_ram_mb(8192 * kMiB - 1), 6143u);
  // Whatever the real machine's memory, the ceiling never drops below the 2048 floor.
  EXPECT_GE(max_game_ram_mb(system_total_memory_bytes()), 2048u);
}

TEST_F(SettingsTest, ClampTable) {
  // Clamp bounds: ram to [2048, ceiling], width to [320, 7680], height to [240, 4320]. On 3072 MiB
  // the ceiling equals the floor, so every ram value, even the largest 32-bit one, becomes 2048.
  struct Row {
    uint64_t total_mib;
    uint32_t ram, width, height;
    uint32_t want_ram, want_width, want_height;
  } rows[] = {
      {16384, 1024, 1920, 1080, 2048, 1920, 1080},
      {16384, 0, 0, 0, 2048, 320, 240},
      {8192, 7000, 10000, 5000, 6144, 7680, 4320},
      {8192, 6144, 320, 240, 6144, 320, 240},
      {8192, 6145, 319, 239, 6144, 320, 240},
      {8192, 2048, 7680, 4320, 2048, 7680, 4320},
      {8192, 2047, 7681, 4321, 2048, 7680, 4320},
      {3072, 6144, 100, 99999, 2048, 320, 4320},
      {3072, 4294967295u, 4294967295u, 4294967295u, 2048, 7680, 4320},
      {16384, 14336, 1280, 720, 14336, 1280, 720},
      {16384, 14337, 1280, 100, 14336, 1280, 240},
  };
  for (const Row& row : rows) {
    Settings s = default_settings();
    s.ram_mb = row.ram;
    s.width = row.width;
    s.height = row.height;
    clamp_settings(s, max_game_ram_mb(row.total_mib * kMiB));
    EXPECT_EQ(s.ram_mb, row.want_ram) << row.total_mib << " " << row.ram;
    EXPECT_EQ(s.width, row.want_width) << row.width;
    EXPECT_EQ(s.height, row.want_height) << row.height;
  }
}

// ---- start-up load -------------------------------------------------------------------------

struct FileStamp {
  // Inode, mtime to the nanosecond and content together catch both a replaced file and an in-place
  // write.
  ino_t inode;
  timespec mtime;
  std::string content;
};

FileStamp stamp(const fs::path& p) {
  struct stat st {};
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_ino, st.st_mtim, read_file(p)};
}

void expect_untouched(const FileStamp& before, const fs::path& p) {
  FileStamp after = stamp(p);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
  EXPECT_EQ(after.content, before.content);
}

TEST_F(SettingsTest, NoFileOnABigMachineUsesDefaultsAndWritesNothing) {
  // 16384 MiB gives a ceiling of 14336, so the default 6144 needs no clamp and nothing is written.
  const uint32_t max_ram = max_game_ram_mb(16384 * kMiB);
  TempDir t;
  fs::path root = t / "ZERN";
  Settings s = load_startup_settings(root, max_ram);
  EXPECT_EQ(s, default_settings());
  EXPECT_FALSE(fs::exists(root / "settings.json"));
}

TEST_F(SettingsTest, NoFileOnASmallMachineCreatesItWithTheLimit) {
  // 6144 MiB gives a ceiling of 4096, below the default 6144, so the clamp changes a value and the
  // file, with its missing directory, is created.
  const uint32_t max_ram = max_game_ram_mb(6144 * kMiB);  // 4096
  TempDir t;
  fs::path root = t / "ZERN";
  Settings s = load_startup_settings(root, max_ram);
  EXPECT_EQ(s.ram_mb, 4096u);
  Settings expected = default_settings();
  expected.ram_mb = 4096;
  EXPECT_EQ(read_file(root / "settings.json"), settings_file_bytes(expected));
}

TEST_F(SettingsTest, FileNeedingNoChangeIsNotRewritten) {
  const uint32_t max_ram = max_game_ram_mb(16384 * kMiB);
  // Formatting that differs from settings_file_bytes, unknown keys and empty option texts do not
  // cause a rewrite; only a change in values does.
  const char* unchanged[] = {
      R"({"theme": "dark"})",
      "{\n\"ram_mb\":6144}\n\n",
      R"({"data_dir": "", "java_path": "", "channel": "beta"})",
  };
  for (const char* text : unchanged) {
    TempDir t;
    fs::path root = t / "ZERN";
    fs::create_directories(root);
    write_file(root / "settings.json", text);
    FileStamp before = stamp(root / "settings.json");
    Settings s = load_startup_settings(root, max_ram);
    expect_untouched(before, root / "settings.json");
    EXPECT_EQ(s.ram_mb, 6144u) << text;
    // Only the file's own entries remain; no temporary file was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1) << text;
  }
}

TEST_F(SettingsTest, InvalidFileFallsBackToDefaultsWithoutRewriting) {
  const uint32_t max_ram = max_game_ram_mb(16384 * kMiB);
  // Malformed text, a wrong type, a duplicate key and trailing garbage all yield defaults, and the
  // user's file stays byte for byte as it was.
  const char* invalid[] = {"not json", R"({"ram_mb": "4096"})", R"({"ram_mb": 1, "ram_mb": 2})",
                           "[]]"};
  for (const char* text : invalid) {
    TempDir t;
    fs::path root = t / "ZERN";
    fs::create_directories(root);
    write_file(root / "settings.json", text);
    FileStamp before = stamp(root / "settings.json");
    EXPECT_EQ(load_startup_settings(root, max_ram), default_settings()) << text;
    expect_untouched(before, root / "settings.json");
  }
}

// Invalid rule values fall back to their defaults, while valid ones are kept. Channel matching is
// case-sensitive, so "Beta" becomes "stable" and "beta" stays. Rows that keep a valid value also
// set an out-of-range size or ram, so a write still happens and shows the value was kept.
TEST_F(SettingsTest, RepairsAreWrittenBack) {
  const uint32_t max_ram = max_game_ram_mb(16384 * kMiB);  // 14336
  TempDir t;
  // java_path is kept only when it names an existing regular file called java, so one is created
  // here.
  fs::path java = t / "jdk" / "bin" / "java";
  fs::create_directories(java.parent_path());
  write_file(java, "");
  // This directory is never created; the row that uses it expects data_dir to be kept anyway.
  fs::path games = t / "games";

  struct Row {
    const char* name;
    json file;
    std::function<void(Settings&)> want;
  };
  std::vector<Row> rows = {
      {"channel Beta", {{"channel", "Beta"}}, [](Settings& s) { s.channel = "stable"; }},
      {"channel beta kept",
       {{"channel", "beta"}, {"width", 100}},
       [](Settings& s) {
         s.channel = "beta";
         s.width = 320;
       }},
      {"ram low", {{"ram_mb", 1024}}, [](Settings& s) { s.ram_mb = 2048; }},
      {"ram high", {{"ram_mb", 20000}}, [](Settings& s) { s.ram_mb = 14336; }},
      {"height", {{"height", 99999}}, [](Settings& s) { s.height = 4320; }},
      {"api http", {{"api_base", "http://127.0.0.1:8080"}}, [](Settings&) {}},
      {"api path", {{"api_base", "https://api.example.net/v1"}}, [](Settings&) {}},
      {"api ok",
       {{"api_base", "https://api.example.net"}, {"width", 0}},
       [](Settings& s) {
         s.api_base = "https://api.example.net";
         s.width = 320;
       }},
      {"data_dir usr", {{"data_dir", "/usr/share/zern"}}, [](Settings&) {}},
      {"data_dir relative", {{"data_dir", "games"}}, [](Settings&) {}},
      {"data_dir ok",
       {{"data_dir", games.string()}, {"height", 1}},
       [&](Settings& s) {
         s.data_dir = games.string();
         s.height = 240;
       }},
      {"java missing", {{"java_path", (t / "nothing" / "java").string()}}, [](Settings&) {}},
      {"java ok",
       {{"java_path", java.string()}, {"ram_mb", 2000}},
       [&](Settings& s) {
         s.java_path = java.string();
         s.ram_mb = 2048;
       }},
      {"jvm args", {{"jvm_args", "-Xmx4G; rm"}}, [](Settings&) {}},
  };
  for (const Row& row : rows) {
    TempDir dir;
    fs::path root = dir / "ZERN";
    fs::create_directories(root);
    // dump() writes compact JSON, which never equals settings_file_bytes, so the equality below
    // proves the file was rewritten.
    write_file(root / "settings.json", row.file.dump());
    Settings s = load_startup_settings(root, max_ram);
    Settings expected = default_settings();
    row.want(expected);
    EXPECT_EQ(s, expected) << row.name;
    EXPECT_EQ(read_file(root / "settings.json"), settings_file_bytes(expected)) << row.name;
  }
}

TEST_F(SettingsTest, EmptyDataDirStaysAndTheLoadLineShowsIt) {
  const uint32_t max_ram = max_game_ram_mb(16384 * kMiB);
  TempDir t;
  fs::path root = t / "ZERN";
  fs::create_directories(root);
  write_file(root / "settings.json", R"({"data_dir": ""})");
  Settings s = load_startup_settings(root, max_ram);
  // An empty data_dir is not repaired to absent; it stays as "".
  EXPECT_EQ(s.data_dir, std::optional<std::string>(""));

  // The log opens under t/data, and its file is logs/launcher.log.
  ASSERT_TRUE(open_log_file(t / "data").has_value());
  s.api_base = "https://api.example.net";
  log_settings(s, "load");
  std::string log = read_file(t / "data" / "logs" / "launcher.log");
  // Going by the expected line, root shows the default data root for the empty data_dir, and the
  // empty value prints as nothing after "data_dir=", while the absent java_path prints as "-".
  std::string expected = "| load root=" + path_display(default_data_root()) +
                         " api_base=https://api.example.net channel=stable data_dir= "
                         "java_path=- ram_mb=6144\n";
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_NE(log.find(" INFO  [settings] "), std::string::npos) << log;
}

TEST_F(SettingsTest, WriteBackLogsTheSaveLine) {
  const uint32_t max_ram = max_game_ram_mb(16384 * kMiB);
  TempDir t;
  fs::path root = t / "ZERN";
  fs::create_directories(root);
  // Width 1 is clamped to 320, which forces a write-back and so a save line.
  write_file(root / "settings.json", R"({"width": 1})");
  load_startup_settings(root, max_ram);
  // The line waited in the early queue until the log opened.
  ASSERT_TRUE(open_log_file(t / "data").has_value());
  std::string log = read_file(t / "data" / "logs" / "launcher.log");
  EXPECT_NE(log.find("| save root="), std::string::npos) << log;
}

}  // namespace
}  // namespace zern
