/*
 * Tests the mod listing and switching layer over an instance folder. list_mods_in joins a stored
 * manifest with the install record and the files on disk, list_disabled_files reports recorded
 * paths whose ".disabled" twin exists, and set_mod_enabled_in renames a file to or from that twin.
 * Each fixture test first calls store to write the manifest and record, then put to lay files
 * down, then calls the function under test. The last test drives the same calls through
 * run_command, where the server id is checked before any instance folder is made.
 */
#include "pack/mods.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/commands.h"
#include "base/settings.h"
#include "manifest/manifest.h"
#include "net/api_client.h"
#include "pack/install_record.h"
#include "support/recording_shell.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// A 64-character hash shared by every manifest entry and every record item, so hashes never make
// two entries differ.
const std::string kSha(64, 'a');

// Builds a manifest file entry with the shared hash and a fixed URL. Side defaults to "client" and
// size to 1, which is why listed mods without an explicit size report 1.
FileEntry entry(std::string path, bool optional, std::string side = "client", uint64_t size = 1) {
  return {std::move(path), kSha, size, "https://h/x", std::move(side), optional};
}

// An instance folder with a stored manifest, an install record and some files on disk.
class ModsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonicalizing the temp root keeps instance paths comparable with the paths the code under
    // test resolves, even if the temp root sits behind a link.
    instance_ = fs::canonical(tmp_.path()) / "instances" / "srv";
    fs::create_directories(instance_);
  }

  // Writes the manifest holding files, then an install record naming each installed path with the
  // shared hash. Either failed write aborts the test.
  void store(const std::vector<FileEntry>& files, const std::vector<std::string>& installed) {
    Manifest m{"srv", "1", "1.20.1", "forge-47.2.0", {17}, files, std::nullopt};
    ASSERT_TRUE(write_manifest(instance_, m).has_value());
    Installed record{"1", kSha, "47.2.0", {}};
    for (const std::string& path : installed) record.files.emplace(path, kSha);
    ASSERT_TRUE(write_installed(instance_, serialize_installed(record)).has_value());
  }

  void put(const std::string& rel, std::string_view content = "x") {
    write_file(instance_ / rel, content);
  }
  // symlink_status counts a link whose target is missing as present, so a dangling twin is still
  // seen here.
  bool has(const std::string& rel) const { return fs::exists(fs::symlink_status(instance_ / rel)); }

  TempDir tmp_;
  fs::path instance_;
};

// As the rows show, leading "mods/" prefixes and trailing lowercase ".jar" suffixes are removed as
// often as they repeat: "mods/mods/a.jar" gives "a". An inner "mods/", an uppercase ".JAR" or a
// ".disabled" ending is kept as is.
TEST(ModDisplayName, Table) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"mods/jei.jar", "jei"},
      {"mods/mods/a.jar", "a"},
      {"mods/a.jar.jar", "a"},
      {"mods/extra/b.jar", "extra/b"},
      {"mods/.jar", ""},
      {"mods/readme.txt", "readme.txt"},
      {"mods/a.JAR", "a.JAR"},
      {"mods/a.jar.disabled", "a.jar.disabled"},
      {"mods/x/mods/y.jar", "x/mods/y"},
      {"mods/ёж.jar", "ёж"},
  };
  for (const Case& c : cases) EXPECT_EQ(mod_display_name(c.path), c.name) << c.path;
}

TEST_F(ModsTest, DisabledFilesComeFromTheRecord) {
  // Without an install record nothing is reported, whatever lies on disk.
  EXPECT_TRUE(list_disabled_files(instance_).empty());  // no record at all

  store({}, {"mods/b.jar", "mods/a.jar", "mods/c.jar", "mods/./d.jar", "../x.jar", "mods/link.jar",
             "mods/dangling.jar", "mods/dir.jar"});
  put("mods/b.jar.disabled");
  put("mods/a.jar.disabled");
  put("mods/d.jar.disabled");      // the record names it "mods/./d.jar": the same file
  put("mods/never.jar.disabled");  // not in the record: never reported
  put("x.jar.disabled");           // an unsafe record path is skipped
  put("target.bin");
  // The link twin and the dangling link twin are both left out of the result below, while a folder
  // twin is counted.
  fs::create_symlink(instance_ / "target.bin", instance_ / "mods/link.jar.disabled");
  fs::create_symlink(instance_ / "missing.bin", instance_ / "mods/dangling.jar.disabled");
  fs::create_directories(instance_ / "mods/dir.jar.disabled");  // exists: counts as switched off

  // The result is sorted by path, not given in record order: the record lists b before a, yet a
  // comes first. The "mods/./d.jar" entry is reported in its normalized form.
  EXPECT_EQ(list_disabled_files(instance_),
            (std::vector<std::string>{"mods/a.jar", "mods/b.jar", "mods/d.jar", "mods/dir.jar"}));
}

TEST_F(ModsTest, ListBeforeTheFirstSync) {
  // Before any sync there is no manifest, yet the call returns empty rather than failing, and it
  // still creates the ".zern" folder.
  EXPECT_TRUE(list_mods_in(instance_).empty());
  EXPECT_TRUE(fs::is_directory(instance_ / ".zern"));
  // A manifest that does not parse also yields an empty list instead of an error.
  write_file(instance_ / ".zern" / "manifest.json", "{broken");
  EXPECT_TRUE(list_mods_in(instance_).empty());
}

TEST_F(ModsTest, ListsClientModsInManifestOrder) {
  store(
      {
          entry("mods/zeta.jar", true, "client", 30), entry("mods/alpha.jar", false, "both", 10),
          entry("mods/server.jar", true, "server"),   // server side: never listed
          entry("mods/Side.jar", true, "Server", 5),  // "Server" is a client file
          entry("Mods/upper.jar", true),              // not under "mods/"
          entry("config/opt.toml", true),             // optional, but not a mod
          entry("mods/../escape.jar", true),          // unsafe
          entry("mods/off.jar", true, "client", 7), entry("mods/both.jar", true),
          entry("mods/unrecorded.jar", true),
          entry("mods/zeta.jar", true, "client", 31),          // listed twice, answered twice
          entry("mods/./dot.jar", true), entry("mods", true),  // too short for "mods/"
      },
      {"mods/zeta.jar", "mods/alpha.jar", "mods/off.jar", "mods/both.jar", "mods/dot.jar"});
  put("mods/off.jar.disabled");
  put("mods/both.jar");
  put("mods/both.jar.disabled");
  put("mods/unrecorded.jar.disabled");
  put("mods/dot.jar.disabled");

  // A mod is reported off only when its path is in the install record and its ".disabled" twin
  // exists, whether or not the live file is there too. So both.jar, holding both names, is off;
  // unrecorded.jar, with a twin but no record entry, stays on; and zeta.jar, with no file at all,
  // is on. Required mods are listed with optional false, paths are normalized as dot.jar shows,
  // and sizes come from the manifest.
  std::vector<ModInfo> expected = {
      {"mods/zeta.jar", "zeta", 30, true, true},
      {"mods/alpha.jar", "alpha", 10, false, true},
      {"mods/Side.jar", "Side", 5, true, true},
      {"mods/off.jar", "off", 7, true, false},
      {"mods/both.jar", "both", 1, true, false},
      {"mods/unrecorded.jar", "unrecorded", 1, true, true},
      {"mods/zeta.jar", "zeta", 31, true, true},
      {"mods/dot.jar", "dot", 1, true, false},
  };
  EXPECT_EQ(list_mods_in(instance_), expected);
}

TEST_F(ModsTest, ReplyKeysInOrder) {
  std::vector<ModInfo> mods = {{"mods/a.jar", "a", 12, true, false}};
  // Keys come out in a fixed order (path, name, size, optional, enabled), so the reply can be
  // compared as a string. An empty list becomes an empty array.
  EXPECT_EQ(mod_infos_to_json(mods).dump(),
            R"([{"path":"mods/a.jar","name":"a","size":12,"optional":true,"enabled":false}])");
  EXPECT_EQ(mod_infos_to_json({}).dump(), "[]");
}

TEST_F(ModsTest, SwitchingOffAndOn) {
  store({entry("mods/opt.jar", true), entry("config/extra.toml", true)}, {"mods/opt.jar"});
  put("mods/opt.jar", "jar bytes");

  // Switching off renames the live file to its ".disabled" twin, keeping its bytes. The listing
  // then shows the mod off.
  ASSERT_TRUE(set_mod_enabled_in(instance_, "mods/opt.jar", false).has_value());
  EXPECT_FALSE(has("mods/opt.jar"));
  EXPECT_EQ(read_file(instance_ / "mods/opt.jar.disabled"), "jar bytes");
  // Only opt.jar is listed, because config/extra.toml does not sit under "mods/".
  EXPECT_FALSE(list_mods_in(instance_).at(0).enabled);

  // Already off: nothing happens.
  ASSERT_TRUE(set_mod_enabled_in(instance_, "mods/opt.jar", false).has_value());
  EXPECT_TRUE(has("mods/opt.jar.disabled"));

  ASSERT_TRUE(set_mod_enabled_in(instance_, "mods/opt.jar", true).has_value());
  EXPECT_EQ(read_file(instance_ / "mods/opt.jar"), "jar bytes");
  EXPECT_FALSE(has("mods/opt.jar.disabled"));
  EXPECT_TRUE(list_mods_in(instance_).at(0).enabled);

  // Already on, and a file that was never installed: nothing to move.
  ASSERT_TRUE(set_mod_enabled_in(instance_, "mods/opt.jar", true).has_value());
  ASSERT_TRUE(set_mod_enabled_in(instance_, "config/extra.toml", false).has_value());
  EXPECT_FALSE(has("config/extra.toml.disabled"));

  // An optional file outside "mods/" can be switched though it is not listed.
  put("config/extra.toml", "cfg");
  ASSERT_TRUE(set_mod_enabled_in(instance_, "config/extra.toml", false).has_value());
  EXPECT_EQ(read_file(instance_ / "config/extra.toml.disabled"), "cfg");
  // The same file under a path with "." components.
  ASSERT_TRUE(set_mod_enabled_in(instance_, "./config/./extra.toml", true).has_value());
  EXPECT_EQ(read_file(instance_ / "config/extra.toml"), "cfg");
}

TEST_F(ModsTest, SwitchingOnReplacesTheLiveFileWithTheTwin) {
  store({entry("mods/opt.jar", true)}, {"mods/opt.jar"});
  put("mods/opt.jar", "stale");
  put("mods/opt.jar.disabled", "kept");
  // With both the live file and the twin present, switching on lets the twin win. The live file is
  // overwritten with the twin's bytes and the twin name disappears.
  ASSERT_TRUE(set_mod_enabled_in(instance_, "mods/opt.jar", true).has_value());
  EXPECT_EQ(read_file(instance_ / "mods/opt.jar"), "kept");
  EXPECT_FALSE(has("mods/opt.jar.disabled"));
}

TEST_F(ModsTest, RefusedSwitches) {
  store({entry("mods/req.jar", false), entry("mods/srv.jar", true, "server"),
         entry("mods/Opt.jar", true), entry("mods/../up.jar", true), entry("/abs.jar", true)},
        {"mods/req.jar"});
  put("mods/req.jar");
  put("mods/srv.jar");
  put("mods/Opt.jar");
  // Each path fails the same way in both directions. The list covers a required mod, a server-side
  // mod, a case mismatch with the manifest's "mods/Opt.jar", a path not in the manifest, unsafe
  // and absolute paths, the empty path and a trailing slash.
  const char* refused[] = {"mods/req.jar",
                           "mods/srv.jar",
                           "mods/opt.jar",
                           "mods/unknown.jar",
                           "mods/../up.jar",
                           "/abs.jar",
                           "",
                           "mods/Opt.jar/"};
  for (const char* path : refused) {
    for (bool enabled : {false, true}) {
      auto r = set_mod_enabled_in(instance_, path, enabled);
      ASSERT_FALSE(r.has_value()) << path;
      EXPECT_EQ(r.error().kind(), ErrorKind::Message) << path;
      EXPECT_EQ(r.error().text(), kModNotSwitchable) << path;
    }
  }
  // Refusals touch nothing on disk: files keep their live names and no twin is made.
  EXPECT_TRUE(has("mods/req.jar"));
  EXPECT_TRUE(has("mods/srv.jar"));
  EXPECT_FALSE(has("mods/req.jar.disabled"));
}

TEST_F(ModsTest, SwitchWithoutStoredManifestFailsWithIo) {
  // A missing manifest surfaces here as an Io error, unlike list_mods_in, which returns empty. The
  // ".zern" folder is still created. A manifest that is valid JSON but of the wrong shape gives a
  // Json error.
  auto r = set_mod_enabled_in(instance_, "mods/a.jar", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(instance_ / ".zern"));
  write_file(instance_ / ".zern" / "manifest.json", "[]");
  EXPECT_EQ(set_mod_enabled_in(instance_, "mods/a.jar", false).error().kind(), ErrorKind::Json);
}

TEST_F(ModsTest, FailedRenameLeavesBothNames) {
  store({entry("mods/opt.jar", true)}, {"mods/opt.jar"});
  put("mods/opt.jar", "live");
  put("elsewhere", "other");
  // A link already standing at the twin name makes switching off fail with a Message error. The
  // live file keeps its bytes, the link stays a link, and its target is not written through.
  fs::create_symlink(instance_ / "elsewhere", instance_ / "mods/opt.jar.disabled");
  auto r = set_mod_enabled_in(instance_, "mods/opt.jar", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Message);
  EXPECT_EQ(read_file(instance_ / "mods/opt.jar"), "live");
  EXPECT_TRUE(fs::is_symlink(instance_ / "mods/opt.jar.disabled"));
  EXPECT_EQ(read_file(instance_ / "elsewhere"), "other");
}

TEST(ModsCommands, ResolveTheServerFolderFirst) {
  TempDir tmp;
  const fs::path data = fs::canonical(tmp.path());
  auto app = test::make_test_app(build_http_client("https://127.0.0.1:9"), data);
  test::RecordingShell shell;
  ThreadOwner tasks;
  auto call = [&](std::string_view name, const nlohmann::json& args) {
    return run_command(*app, shell, tasks, name, args);
  };

  // A malformed server id fails with a user-facing message; a path-like id such as "../x" is
  // refused as well.
  CommandOutcome bad = call("list_mods", {{"server", "bad id!"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "Некорректный идентификатор сервера");
  EXPECT_FALSE(fs::exists(tmp / "instances"));  // the id is checked before any folder is made
  EXPECT_FALSE(
      call("set_mod_enabled", {{"server", "../x"}, {"path", "mods/a.jar"}, {"enabled", true}}).ok);

  // Once "srv" is among the known servers, an instance with no manifest lists as an empty array
  // and gets its ".zern" folder.
  app->known_servers.lock()->insert("srv");
  CommandOutcome empty = call("list_mods", {{"server", "srv"}});
  ASSERT_TRUE(empty.ok) << empty.value.dump();
  EXPECT_EQ(empty.value, nlohmann::ordered_json::array());
  fs::path instance = data / "instances" / "srv";
  EXPECT_TRUE(fs::is_directory(instance / ".zern"));

  // Only a manifest is written, with no install record, yet the switch below still renames the
  // file to its twin.
  Manifest m{"srv", "1", "1.20.1", "forge-47.2.0", {17}, {entry("mods/a.jar", true)}, {}};
  ASSERT_TRUE(write_manifest(instance, m).has_value());
  write_file(instance / "mods/a.jar", "a");
  EXPECT_TRUE(
      call("set_mod_enabled", {{"server", "srv"}, {"path", "mods/a.jar"}, {"enabled", false}}).ok);
  EXPECT_TRUE(fs::exists(instance / "mods/a.jar.disabled"));
  CommandOutcome listed = call("list_mods", {{"server", "srv"}});
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 1u);
  // Not in the install record: reported as switched on.
  EXPECT_EQ(listed.value[0]["enabled"], true);
}

}  // namespace
}  // namespace zern
