/*
 * Table tests for the pure planning helpers, with no network or disk. plan_pack_files turns
 * manifest entries and the previous record into the wanted files and the stale paths.
 * installed_record_for builds the record a sync would write, and forge_version_of pulls the Forge
 * version out of a loader string.
 */
#include "pack/sync.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "manifest/manifest.h"
#include "pack/install_record.h"

namespace zern {
namespace {

// Only path, digest, side and optional vary; size is fixed at 1 and the URL is derived from the
// digest, so cases differ only where they mean to.
FileEntry entry(std::string path, std::string sha, std::string side = "client",
                bool optional = false) {
  FileEntry e;
  e.path = std::move(path);
  e.sha256 = std::move(sha);
  e.size = 1;
  e.url = "https://127.0.0.1/" + e.sha256;
  e.side = std::move(side);
  e.optional = optional;
  return e;
}

// --- the install plan ---

struct PlanCase {
  std::string name;
  std::vector<FileEntry> files;
  std::vector<std::string> previous;
  // In the order the plan lists them.
  std::vector<std::pair<std::string, std::string>> wanted;  // path, digest of the winner
  std::vector<std::string> stale;
};

TEST(PlanPackFiles, Table) {
  // Order rules in these rows: wanted paths come out in byte order, so "S.jar" (0x53) sorts before
  // "c.jar" and the UTF-8 "é" (0xC3) sorts after "z.txt".
  const std::vector<PlanCase> cases = {
      {"a later entry of the same path wins",
       {entry("mods/a.jar", "1"), entry("mods/b.jar", "2"), entry("mods/a.jar", "3")},
       {},
       {{"mods/a.jar", "3"}, {"mods/b.jar", "2"}},
       {}},
      {"only the exact side \"server\" is left out; paths in byte order",
       {entry("s.jar", "1", "server"), entry("c.jar", "2", "both"), entry("S.jar", "3", "Server"),
        entry("\xC3\xA9.txt", "4"), entry("z.txt", "5", "")},
       {},
       {{"S.jar", "3"}, {"c.jar", "2"}, {"z.txt", "5"}, {"\xC3\xA9.txt", "4"}},
       {}},
      {"unsafe paths are dropped",
       {entry("/abs", "1"), entry("../up", "2"), entry("a/../b", "3"), entry("a\\b", "4"),
        entry("c:x", "5"), entry("", "6"), entry(".", "7"), entry("ok", "8"),
        entry("tab\there", "9")},
       {},
       {{"ok", "8"}},
       {}},
      {"paths are keyed after dropping \".\" components",
       {entry("config/./a.cfg", "1"), entry("config/a.cfg", "2"), entry("./b.cfg", "3")},
       {},
       {{"b.cfg", "3"}, {"config/a.cfg", "2"}},
       {}},
      {"the later spelling wins whichever it is",
       {entry("config/a.cfg", "1"), entry("config/./a.cfg", "2")},
       {},
       {{"config/a.cfg", "2"}},
       {}},
      {"stale: recorded paths the release no longer has, in byte order",
       {entry("a", "1"), entry("c/d", "2"), entry("server.jar", "3", "server")},
       {"server.jar", "b", "a", "c/./d", "../evil", "Z"},
       {{"a", "1"}, {"c/d", "2"}},
       {"../evil", "Z", "b", "server.jar"}},
      {"no previous record: nothing is stale", {entry("a", "1")}, {}, {{"a", "1"}}, {}},
      {"an empty release makes everything stale", {}, {"x", "y"}, {}, {"x", "y"}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    Installed previous;
    // Only the keys of the previous record matter for staleness, so every digest is the same
    // placeholder.
    for (const std::string& p : c.previous) previous.files[p] = "digest";
    PackPlan plan = plan_pack_files(c.files, previous);
    std::vector<std::pair<std::string, std::string>> wanted;
    for (const PlannedFile& e : plan.wanted) wanted.emplace_back(e.path, e.entry->sha256);
    EXPECT_EQ(wanted, c.wanted);
    EXPECT_EQ(plan.stale, c.stale);

    // The record holds exactly the wanted paths with the winning digests.
    Manifest manifest;
    manifest.files = c.files;
    // An empty release is enough here, because only the files map is compared.
    Installed record = installed_record_for(manifest, PackLatest{});
    std::map<std::string, std::string> expected(c.wanted.begin(), c.wanted.end());
    EXPECT_EQ(record.files, expected);
  }
}

// The later entry wins as a whole: its URL, size and optional flag, not only its digest.
TEST(PlanPackFiles, TheWinnerKeepsItsWholeEntry) {
  FileEntry first = entry("mods/a.jar", "1");
  FileEntry second = entry("mods/./a.jar", "2", "client", true);
  second.size = 77;
  second.url = "https://127.0.0.1/second";
  std::vector<FileEntry> files{first, second};
  PackPlan plan = plan_pack_files(files, Installed{});
  ASSERT_EQ(plan.wanted.size(), 1u);
  EXPECT_EQ(plan.wanted[0].path, "mods/a.jar");
  EXPECT_EQ(plan.wanted[0].entry->url, "https://127.0.0.1/second");
  EXPECT_EQ(plan.wanted[0].entry->size, 77u);
  EXPECT_TRUE(plan.wanted[0].entry->optional);
}

TEST(ForgeVersionOf, Table) {
  // The result is the text after the last dash, or the whole string when there is none:
  // "neoforge-1.20.1-47.1.3" gives "47.1.3" and "forge-" gives "".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"forge-47.2.0", "47.2.0"},
      {"neoforge-1.20.1-47.1.3", "47.1.3"},
      {"47.2.0", "47.2.0"},
      {"forge-", ""},
      {"", ""},
      {"-x", "x"},
  };
  for (const auto& [loader, forge] : cases) EXPECT_EQ(forge_version_of(loader), forge) << loader;
}

// The digest is copied exactly as given, even upper case, and the server-side entry "b" is left
// out of the record.
TEST(InstalledRecordFor, TakesTheReleaseDigestAsGiven) {
  Manifest manifest;
  manifest.version = "2.0";
  manifest.loader = "forge-1.2.3";
  manifest.files = {entry("a", "aa"), entry("b", "bb", "server")};
  PackLatest release;
  release.manifest_sha256 = "ABCDEF";
  Installed record = installed_record_for(manifest, release);
  EXPECT_EQ(record.version, "2.0");
  EXPECT_EQ(record.manifest_sha256, "ABCDEF");
  EXPECT_EQ(record.forge, "1.2.3");
  EXPECT_EQ(record.files, (std::map<std::string, std::string>{{"a", "aa"}}));
}

}  // namespace
}  // namespace zern
