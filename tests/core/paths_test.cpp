/*
 * Exercises the data-folder path guards. It checks how the default data root is chosen from
 * XDG_DATA_HOME, HOME and the password entry, and how ensure_inside_data_root creates and resolves
 * folders while refusing any that lead outside the root. It also checks that refuse_symlink looks
 * only at the last component, and how resolve_in_data_dir and FolderResolver resolve a file's
 * parent folder. Each test builds its own tree in a TempDir. A refusal is checked by its error
 * kind and text prefix, and then by listing the folders to show that nothing was made or changed
 * outside.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/data_folders.h"
#include "base/settings.h"
#include "core/paths_support.h"
#include "support/test_support.h"
namespace zern {
namespace {

using test::entries;
using test::expect_refused;
using test::kOutside;
using test::kSymlink;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Every path below `dir`, recursively, without following links.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  // Each path is made relative to dir, so listings taken before and after a test can compare
  // equal; sorting removes the iterator's unspecified order.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs a test body in another working directory.
class ScopedCwd {
 public:
  // The old working directory is saved before the change, so the destructor can return to it. If
  // the change throws, the destructor never runs and nothing has moved.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// ---- data root -----------------------------------------------------------------------------

std::string password_home() {
  // getpwuid gives null when the uid has no entry; an empty string then stands for no password
  // home.
  struct passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(DataRoot, EnvironmentCases) {
  std::string pw = password_home();
  // This is the expected root when neither variable is usable: the password home plus
  // .local/share/ZERN, or the bare relative ZERN when there is no password home.
  fs::path pw_root = pw.empty() ? fs::path("ZERN") : fs::path(pw) / ".local/share/ZERN";
  // The rows show that a relative or empty XDG_DATA_HOME is passed over for HOME, and that an
  // empty HOME counts as unset. For example, "relative/xdg" with "/home/p" expects
  // /home/p/.local/share/ZERN.
  struct Row {
    std::optional<std::string> xdg, home;
    fs::path expected;
  } rows[] = {
      {"/data/xdg", "/home/p", "/data/xdg/ZERN"},
      {"/data/xdg/", "/home/p", "/data/xdg/ZERN"},
      {"relative/xdg", "/home/p", "/home/p/.local/share/ZERN"},
      {"", "/home/p", "/home/p/.local/share/ZERN"},
      {std::nullopt, "/home/p", "/home/p/.local/share/ZERN"},
      {std::nullopt, "", pw_root},
      {std::nullopt, std::nullopt, pw_root},
      {"rel", "", pw_root},
  };
  for (const Row& row : rows) {
    ScopedEnv xdg("XDG_DATA_HOME", row.xdg);
    ScopedEnv home("HOME", row.home);
    // Both sides are normalised, so the trailing slash in "/data/xdg/" cannot fail a row that
    // names the same folder.
    EXPECT_EQ(default_data_root().lexically_normal(), row.expected.lexically_normal())
        << row.xdg.value_or("<unset>") << " " << row.home.value_or("<unset>");
  }
}

TEST(DataRoot, EffectiveDirInstanceAndRuntime) {
  ScopedEnv xdg("XDG_DATA_HOME", "/data");
  Settings s = default_settings();
  // Default settings have no usable data_dir, so the XDG root is used; an empty data_dir, set
  // next, gives the same result.
  EXPECT_EQ(effective_data_dir(s), fs::path("/data/ZERN"));
  s.data_dir = "";
  EXPECT_EQ(effective_data_dir(s), fs::path("/data/ZERN"));
  s.data_dir = "/games/zern";
  EXPECT_EQ(effective_data_dir(s), fs::path("/games/zern"));
  // Instance and runtime folders are appended to the effective data dir: /games/zern plus
  // instances/hitech, and plus runtime.
  EXPECT_EQ(instance_dir(s, "hitech"), fs::path("/games/zern/instances/hitech"));
  EXPECT_EQ(runtime_dir(s), fs::path("/games/zern/runtime"));
  // Pure arithmetic: nothing was created.
  EXPECT_FALSE(fs::exists("/games/zern"));
}

TEST(DataRoot, RelativeFallbackRoot) {
  TempDir t;
  ScopedCwd cwd(t.path());
  // This is the relative root that the no-password-home rows yield.
  fs::path root("ZERN");
  // Targets built from a relative root are relative, so the guarded file calls refuse them.
  expect_refused(write_guarded(root, root / "settings.json", "{}"), kOutside, "write");
  expect_refused(read_guarded(root, root / "settings.json"), kOutside, "read");
  EXPECT_FALSE(fs::exists(t / "ZERN" / "settings.json"));
  // Folders still work: they are resolved.
  auto logs = ensure_inside_data_root(root, root / "logs");
  ASSERT_TRUE(logs.has_value()) << logs.error().display();
  // The folder comes back absolute and canonical. The temp dir itself may sit behind a link, hence
  // canonical(t.path()).
  EXPECT_EQ(*logs, fs::canonical(t.path()) / "ZERN" / "logs");
  EXPECT_TRUE(fs::is_directory(t / "ZERN" / "logs"));
}

// ---- ensure_inside_data_root ---------------------------------------------------------------

TEST(SamePathComponents, Table) {
  // Trailing and repeated separators and "." are ignored. ".." is not collapsed, case matters, and
  // a relative path never equals an absolute one.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/home/p/games", "/home/p/games", true},
      {"/home/p/games/", "/home/p/games", true},
      {"/home//p///games//", "/home/p/games", true},
      {"/home/./p/games/.", "/home/p/games", true},
      {"./games", "games", false},
      {"/home/p/games/..", "/home/p", false},
      {"/home/p/Games", "/home/p/games", false},
      {"/home/p/games", "/home/p/games2", false},
      {"home/p", "/home/p", false},
  };
  for (const Case& c : cases) {
    // Each pair is also checked swapped, so the comparison must be symmetric.
    EXPECT_EQ(same_path_components(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(same_path_components(c.b, c.a), c.same) << c.b << " " << c.a;
  }
}

TEST(EnsureInsideDataRoot, CreatesAndResolves) {
  TempDir t;
  fs::path root = t / "a" / "ZERN";
  // Neither the root nor instances exists yet; the call creates the whole chain.
  auto r = ensure_inside_data_root(root, root / "instances" / "srv");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, fs::canonical(root / "instances" / "srv"));
  EXPECT_TRUE(fs::is_directory(root / "instances" / "srv"));
  // The root itself is inside the root.
  auto same = ensure_inside_data_root(root, root);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, fs::canonical(root));
}

TEST(EnsureInsideDataRoot, DataDirThatIsALinkWorks) {
  TempDir t;
  fs::create_directories(t / "real");
  fs::create_symlink(t / "real", t / "link");
  // Here the root is named through a link, and the result comes back under the link's target.
  auto r = ensure_inside_data_root(t / "link", t / "link" / "logs");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, fs::canonical(t.path()) / "real" / "logs");
  // The root in its resolved form is understood as well.
  auto r2 = ensure_inside_data_root(t / "link", fs::canonical(t / "real") / "mods");
  ASSERT_TRUE(r2.has_value()) << r2.error().display();
}

TEST(EnsureInsideDataRoot, RefusalsLeaveNothingOutside) {
  TempDir t;
  fs::path root = t / "data" / "ZERN";
  fs::create_directories(root);
  fs::create_directories(t / "outside");
  fs::create_directories(root / "instances");
  fs::create_symlink(t / "outside", root / "instances" / "linked");

  // Each row leaves the root in another way. For example, root/instances/../../.. climbs from
  // t/data/ZERN/instances to t, so escape2 would be t/escape2. ZERN2 shows that a string-prefix
  // match on the root would not be enough.
  struct Row {
    fs::path folder;
    const char* why;
  } rows[] = {
      {t / "data" / "ZERN2", "sibling with a longer name"},
      {t / "data" / "ZERN" / ".." / "escape", "dotdot out of the root"},
      {root / "instances" / ".." / ".." / ".." / "escape2", "dotdot after existing folders"},
      {root / "instances" / "linked", "link to a folder outside"},
      {root / "instances" / "linked" / "screenshots", "new folder below an outside link"},
      {root / "instances" / "linked" / ".." / "escape3", "dotdot after an outside link"},
      {root / "new" / ".." / ".." / "escape4", "dotdot after a new folder"},
      {"/tmp", "unrelated absolute path"},
      {"relative/folder", "relative folder for an absolute root"},
  };
  // This snapshot proves that no refused call made anything through the linked folder.
  std::vector<std::string> before_outside = tree(t / "outside");
  for (const Row& row : rows) {
    auto r = ensure_inside_data_root(root, row.folder);
    expect_refused(r, kOutside, row.why);
    if (!r) {
      // The text is the prefix plus path_display of the folder exactly as passed, not its resolved
      // form.
      EXPECT_EQ(r.error().text(), kOutside + path_display(row.folder)) << row.why;
    }
  }
  EXPECT_EQ(tree(t / "outside"), before_outside);
  // The escape targets would land in t or t/data, so listing both shows that none was created.
  EXPECT_EQ(entries(t.path()), (std::vector<std::string>{"data", "outside"}));
  EXPECT_EQ(entries(t / "data"), (std::vector<std::string>{"ZERN"}));
  // The link is left in place.
  EXPECT_TRUE(fs::is_symlink(root / "instances" / "linked"));
}

TEST(EnsureInsideDataRoot, NothingIsMadeForAFolderOutsideAMissingRoot) {
  TempDir t;
  // The root is missing and the folder lies elsewhere. The refusal comes before any creation, so
  // not even the root is made.
  auto r = ensure_inside_data_root(t / "root", t / "other" / "logs");
  expect_refused(r, kOutside, "outside");
  EXPECT_TRUE(entries(t.path()).empty());
}

TEST(EnsureInsideDataRoot, FileInTheWayIsIo) {
  TempDir t;
  write_file(t / "logs", "not a folder");
  // A regular file named logs blocks the folder and anything below it. This is reported as Io, not
  // as an outside-root refusal.
  auto r = ensure_inside_data_root(t.path(), t / "logs");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  auto below = ensure_inside_data_root(t.path(), t / "logs" / "deeper");
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().kind(), ErrorKind::Io);
}

TEST(EnsureInsideDataRoot, DotDotThatStaysInsideIsResolved) {
  TempDir t;
  fs::create_directories(t / "root" / "a");
  // The ".." follows a, which exists, and lands back inside the root at root/b.
  auto r = ensure_inside_data_root(t / "root", t / "root" / "a" / ".." / "b");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, fs::canonical(t / "root") / "b");
}

// ---- refuse_symlink ------------------------------------------------------------------------

TEST(RefuseSymlink, Cases) {
  TempDir t;
  write_file(t / "file", "x");
  fs::create_directories(t / "dir");
  fs::create_symlink(t / "file", t / "link");
  fs::create_symlink(t / "nowhere", t / "dangling");
  // A regular file, a directory and a missing name all pass.
  EXPECT_TRUE(refuse_symlink(t / "file").has_value());
  EXPECT_TRUE(refuse_symlink(t / "dir").has_value());
  EXPECT_TRUE(refuse_symlink(t / "missing").has_value());
  expect_refused(refuse_symlink(t / "link"), kSymlink, "link");
  // The link itself is examined, so a dangling link is refused just as a link to a real file is.
  expect_refused(refuse_symlink(t / "dangling"), kSymlink, "dangling");
  auto r = refuse_symlink(t / "link");
  EXPECT_EQ(r.error().text(), kSymlink + path_display(t / "link"));
  // Only the last component is tested.
  fs::create_symlink(t / "dir", t / "dirlink");
  // Only the final component is checked, so a linked parent passes.
  EXPECT_TRUE(refuse_symlink(t / "dirlink" / "file").has_value());
  // A path through a file is not "missing": that is an Io error.
  auto through_file = refuse_symlink(t / "file" / "x");
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error().kind(), ErrorKind::Io);
}

// ---- resolve_in_data_dir -------------------------------------------------------------------

TEST(ResolveInDataDir, CreatesMissingParents) {
  TempDir t;
  fs::path base = t / "inst";
  // Neither base nor mods exists. Both folders are created, but the file itself is not.
  auto r = resolve_in_data_dir(base, base / "mods" / "a.jar");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, fs::canonical(base) / "mods" / "a.jar");
  EXPECT_TRUE(fs::is_directory(base / "mods"));
  EXPECT_FALSE(fs::exists(base / "mods" / "a.jar"));
}

TEST(ResolveInDataDir, Refusals) {
  TempDir t;
  fs::path base = t / "data" / "inst";
  fs::create_directories(base / "mods");
  fs::create_directories(t / "outside");
  write_file(t / "outside" / "secret", "secret");
  fs::create_symlink(t / "outside", base / "linkdir");
  fs::create_symlink(t / "outside" / "secret", base / "mods" / "link.jar");

  // Only the linked file is refused with the symlink prefix. Every other row, including empty,
  // relative and trailing ".." targets, gets the outside prefix.
  struct Row {
    fs::path target;
    const char* prefix;
    const char* why;
  } rows[] = {
      {"", kOutside, "empty"},
      {"mods/a.jar", kOutside, "relative"},
      {"/", kOutside, "file-system root"},
      {base / "mods" / ".." / ".." / ".." / "x", kOutside, "dotdot escape"},
      {base / "mods" / ".." / ".." / ".." / "newdir" / "x", kOutside, "dotdot escape, new dir"},
      {base / "..", kOutside, "ends in dotdot"},
      {base / "mods" / "..", kOutside, "ends in dotdot inside"},
      {t / "data" / "inst2" / "x", kOutside, "sibling folder"},
      {base / "linkdir" / "x", kOutside, "linked parent"},
      {base / "linkdir" / "new" / "x", kOutside, "new folder below a linked parent"},
      {base / "mods" / "link.jar", kSymlink, "linked file"},
  };
  std::vector<std::string> outside_before = tree(t / "outside");
  for (const Row& row : rows)
    expect_refused(resolve_in_data_dir(base, row.target), row.prefix, row.why);
  EXPECT_EQ(tree(t / "outside"), outside_before);
  // The newdir row would have made t/newdir. The new-below-link row would have written into
  // outside, whose tree is compared.
  EXPECT_EQ(entries(t.path()), (std::vector<std::string>{"data", "outside"}));
  EXPECT_EQ(entries(t / "data"), (std::vector<std::string>{"inst"}));
  EXPECT_EQ(entries(base), (std::vector<std::string>{"linkdir", "mods"}));
  // The secret still holds its content, so nothing was written through link.jar.
  EXPECT_EQ(read_file(t / "outside" / "secret"), "secret");
}

TEST(ResolveInDataDir, FolderLinkInsideTheBaseIsResolved) {
  TempDir t;
  fs::path base = t / "inst";
  fs::create_directories(base / "real");
  fs::create_symlink(base / "real", base / "alias");
  // The alias link points to a folder inside base, so it is followed, and the result names the
  // real folder.
  auto r = resolve_in_data_dir(base, base / "alias" / "f.txt");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, fs::canonical(base) / "real" / "f.txt");
}

// A folder the resolver already knows is used again only while it is still that directory: a
// folder swapped for a link (to somewhere else, or to the very directory moved outside) between
// two files is refused, and a refusal is not remembered. What is handed out leads to the folder
// it names.
TEST(FolderResolver, AKnownFolderSwappedForALinkIsRefused) {
  TempDir t;
  fs::path base = t / "inst";
  fs::create_directories(t / "outside");
  FolderResolver folders(base);
  // The check asks for the path handed out and also for the open descriptor to be the same device
  // and inode as the present base/mods. A result that names mods but holds another directory
  // fails.
  auto leads_to_mods = [&](const OpenFolder& folder) {
    const fs::path mods = fs::canonical(base) / "mods";
    struct stat opened, named;
    return folder.path == mods && ::fstat(folder.fd(), &opened) == 0 &&
           ::stat(mods.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
  };
  auto first = folders.open(base / "mods" / "a.jar");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_TRUE(leads_to_mods(*first));
  // This second file sits in a folder the resolver already knows.
  auto again = folders.open(base / "mods" / "b.jar");
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_TRUE(leads_to_mods(*again));

  // The folder moved outside, and a link to it put where it was.
  fs::rename(base / "mods", t / "outside" / "mods");
  fs::create_symlink(t / "outside" / "mods", base / "mods");
  expect_refused(folders.open(base / "mods" / "c.jar"), kOutside, "moved folder behind a link");

  // Replaced by a link to another folder outside.
  fs::remove(base / "mods");
  fs::create_symlink(t / "outside", base / "mods");
  expect_refused(folders.open(base / "mods" / "c.jar"), kOutside, "link to another folder");

  // A real folder again: resolved again, not refused from memory.
  fs::remove(base / "mods");
  fs::create_directories(base / "mods");
  // A real folder is there again, so it is resolved afresh and accepted rather than refused from
  // memory.
  auto real = folders.open(base / "mods" / "c.jar");
  ASSERT_TRUE(real.has_value()) << real.error().display();
  EXPECT_TRUE(leads_to_mods(*real));
  // outside/mods is empty, so no refused open put anything there.
  EXPECT_EQ(entries(t / "outside"), (std::vector<std::string>{"mods"}));
  EXPECT_EQ(entries(t / "outside" / "mods"), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace zern
