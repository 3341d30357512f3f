#include "base/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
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
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// ---- read, write, rename -------------------------------------------------------------------

TEST(GuardedFiles, WriteThenReadRoundTrip) {
  TempDir t;
  fs::path base = t / "ZERN";
  std::string bytes("binary\0data\xFF", 12);
  ASSERT_TRUE(write_guarded(base, base / "sub" / "f.bin", bytes).has_value());
  auto back = read_guarded(base, base / "sub" / "f.bin");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, bytes);
  // Replacing with less content leaves no old tail.
  ASSERT_TRUE(write_guarded(base, base / "sub" / "f.bin", "ab").has_value());
  EXPECT_EQ(read_file(base / "sub" / "f.bin"), "ab");
  ASSERT_TRUE(write_guarded(base, base / "sub" / "f.bin", "").has_value());
  EXPECT_EQ(read_guarded(base, base / "sub" / "f.bin").value(), "");
}

TEST(GuardedFiles, MissingFileIsNotFound) {
  TempDir t;
  auto r = read_guarded(t.path(), t / "absent.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(r.error().is_not_found());
}

TEST(GuardedFiles, AtomicWriteLeavesNoTemporaryFile) {
  TempDir t;
  fs::path base = t / "ZERN";
  ASSERT_TRUE(write_guarded(base, base / "a.json", "one").has_value());
  ASSERT_TRUE(write_guarded(base, base / "a.json", "two").has_value());
  EXPECT_EQ(entries(base), (std::vector<std::string>{"a.json"}));
  // A failed write (the target is a folder) cleans up its temporary file too.
  fs::create_directories(base / "folder.json" / "x");
  auto r = write_guarded(base, base / "folder.json", "three");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(entries(base), (std::vector<std::string>{"a.json", "folder.json"}));
}

TEST(GuardedFiles, WriteReplacesTheFileRatherThanWritingThroughIt) {
  TempDir t;
  fs::path base = t / "ZERN";
  ASSERT_TRUE(write_guarded(base, base / "a.json", "old").has_value());
  // A second name for the old file keeps the old content: the write made a new file.
  fs::create_hard_link(base / "a.json", t / "hard");
  ASSERT_TRUE(write_guarded(base, base / "a.json", "new").has_value());
  EXPECT_EQ(read_file(base / "a.json"), "new");
  EXPECT_EQ(read_file(t / "hard"), "old");
}

TEST(GuardedFiles, LongNamesStillWrite) {
  TempDir t;
  std::string name(255, 'n');
  ASSERT_TRUE(write_guarded(t.path(), t / name, "x").has_value());
  EXPECT_EQ(read_file(t / name), "x");
  EXPECT_EQ(entries(t.path()), (std::vector<std::string>{name}));
}

TEST(GuardedFiles, ConcurrentWritersEachLeaveAWholeFile) {
  TempDir t;
  fs::path base = t / "ZERN";
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      std::string content(4096, static_cast<char>('a' + k));
      for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(write_guarded(base, base / "f", content).has_value());
    });
  }
  for (auto& th : threads) th.join();
  std::string final_content = read_file(base / "f");
  ASSERT_EQ(final_content.size(), 4096u);
  EXPECT_EQ(final_content, std::string(4096, final_content[0]));
  EXPECT_EQ(entries(base), (std::vector<std::string>{"f"}));
}

// A record written again unchanged stays the very file it was; any other bytes replace it.
TEST(GuardedFiles, WriteIfChangedKeepsAFileHoldingTheSameBytes) {
  const struct {
    const char* old_bytes;
    const char* new_bytes;
    bool kept;
  } cases[] = {
      {"same", "same", true}, {"", "", true},           {"same", "sama", false},
      {"same", "sam", false}, {"same", "samer", false}, {"", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.old_bytes) + " -> " + c.new_bytes);
    TempDir t;
    fs::path base = t / "ZERN";
    ASSERT_TRUE(write_guarded(base, base / "a.json", c.old_bytes).has_value());
    fs::create_hard_link(base / "a.json", t / "hard");
    ASSERT_TRUE(write_guarded_if_changed(base, base / "a.json", c.new_bytes).has_value());
    EXPECT_EQ(read_file(base / "a.json"), c.new_bytes);
    EXPECT_EQ(fs::equivalent(base / "a.json", t / "hard"), c.kept);
    EXPECT_EQ(entries(base), (std::vector<std::string>{"a.json"}));
  }
  // A link to a file holding the same bytes is refused as every write refuses it.
  TempDir t;
  fs::path base = t / "ZERN";
  fs::create_directories(base);
  write_file(t / "victim", "same");
  fs::create_symlink(t / "victim", base / "a.json");
  expect_refused(write_guarded_if_changed(base, base / "a.json", "same"), kSymlink, "write");
  EXPECT_TRUE(fs::is_symlink(base / "a.json"));
}

// A file beyond its reader's ceiling is unreadable, whatever its size says: it is neither taken
// in whole nor read past the ceiling.
TEST(GuardedFiles, AFileBeyondTheCeilingIsUnreadable) {
  TempDir t;
  fs::path base = t / "ZERN";
  fs::create_directories(base);
  write_file(base / "at.json", std::string(100, 'a'));
  write_file(base / "over.json", std::string(101, 'a'));
  write_file(base / "huge.json", "");
  // Sparse: nothing on the disk, but its size asks for a tebibyte.
  ASSERT_EQ(::truncate((base / "huge.json").c_str(), off_t{1} << 40), 0);

  EXPECT_EQ(read_guarded(base, base / "at.json", 100).value(), std::string(100, 'a'));
  auto expect_too_large = [](const Result<std::string>& r, const std::string& context) {
    ASSERT_FALSE(r.has_value()) << context;
    EXPECT_EQ(r.error().kind(), ErrorKind::Io) << context;
    EXPECT_FALSE(r.error().is_not_found()) << context;
    EXPECT_TRUE(r.error().text().starts_with("file too large: ")) << r.error().text();
  };
  expect_too_large(read_guarded(base, base / "over.json", 100), "one byte over");
  expect_too_large(read_guarded(base, base / "huge.json", 100), "1 TiB");
  expect_too_large(read_guarded(base, base / "huge.json"), "1 TiB, the default ceiling");
  // A file whose size tells nothing of what it holds (the kernel's files say 0) is read up to
  // the ceiling and no further.
  ASSERT_GT(read_regular_file("/proc/self/status").value().size(), 100u);
  expect_too_large(read_regular_file("/proc/self/status", 100), "a file that reads past its size");
}

// A writer keeps to its reader's ceiling: a record its reader would refuse is not written, and
// the record before it stays for the next read.
TEST(GuardedFiles, AWriterNeverWritesWhatItsReaderRefuses) {
  using Write = Status (*)(const fs::path&, const fs::path&, std::string_view, uint64_t);
  const struct {
    const char* name;
    Write write;
  } writers[] = {{"write_guarded", &write_guarded},
                 {"write_guarded_if_changed", &write_guarded_if_changed}};
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    TempDir t;
    fs::path base = t / "ZERN";
    ASSERT_TRUE(w.write(base, base / "a.json", std::string(100, 'a'), 100).has_value());
    EXPECT_EQ(read_guarded(base, base / "a.json", 100).value(), std::string(100, 'a'));

    Status refused = w.write(base, base / "a.json", std::string(101, 'b'), 100);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(refused.error().text().starts_with("record too large: ")) << refused.error().text();
    EXPECT_EQ(read_guarded(base, base / "a.json", 100).value(), std::string(100, 'a'));
    EXPECT_EQ(entries(base), (std::vector<std::string>{"a.json"}));
  }
}

// A writer killed between creating its temporary file and renaming it leaves that file behind;
// the next write of the target removes the ones no writer holds, and nothing else.
TEST(GuardedFiles, TheNextWriteRemovesTheTemporaryFilesOfKilledWriters) {
  TempDir t;
  fs::path base = t / "ZERN";
  fs::create_directories(base);
  write_file(base / ".settings.json.0123456789abcdef.tmp", "{\"ram_mb\": 40");
  write_file(base / ".settings.json.fedcba9876543210.tmp", "");
  std::vector<std::string> kept = {
      ".other.json.0123456789abcdef.tmp",  // another target's: left to its own writes
      ".settings.json.0123456789ABCDEF.tmp",  ".settings.json.0123456789abcde.tmp",
      ".settings.json.0123456789abcdef.tmp~", ".settings.json.0123456789abcdef.part",
      "settings.json.0123456789abcdef.tmp",
  };
  for (const std::string& name : kept) write_file(base / name, "kept");
  // Names of the pattern that are not regular files.
  fs::create_directories(base / ".settings.json.1111111111111111.tmp" / "inside");
  write_file(t / "linked", "linked");
  fs::create_symlink(t / "linked", base / ".settings.json.2222222222222222.tmp");
  ASSERT_EQ(::mkfifo((base / ".settings.json.5555555555555555.tmp").c_str(), 0600), 0);
  kept.insert(kept.end(),
              {".settings.json.1111111111111111.tmp", ".settings.json.2222222222222222.tmp",
               ".settings.json.5555555555555555.tmp"});
  // A writer at work holds the lock of its temporary file.
  write_file(base / ".settings.json.3333333333333333.tmp", "live");
  UniqueFd live(::open((base / ".settings.json.3333333333333333.tmp").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(live);
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
  kept.push_back(".settings.json.3333333333333333.tmp");
  // Another user's file of the pattern is not this launcher's.
  if (::geteuid() == 0) {
    write_file(base / ".settings.json.4444444444444444.tmp", "theirs");
    ASSERT_EQ(::chown((base / ".settings.json.4444444444444444.tmp").c_str(), 4242, 4242), 0);
    kept.push_back(".settings.json.4444444444444444.tmp");
  }

  ASSERT_TRUE(write_guarded(base, base / "settings.json", "{}").has_value());
  kept.push_back("settings.json");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(entries(base), kept);
  EXPECT_EQ(read_file(base / "settings.json"), "{}");
  EXPECT_EQ(read_file(t / "linked"), "linked");
  EXPECT_EQ(read_file(base / ".settings.json.3333333333333333.tmp"), "live");
  EXPECT_TRUE(fs::exists(base / ".settings.json.1111111111111111.tmp" / "inside"));
}

TEST(GuardedFiles, LinkedTargetIsRefusedAndUntouched) {
  TempDir t;
  fs::path base = t / "ZERN";
  fs::create_directories(base);
  write_file(t / "victim", "victim");
  fs::create_symlink(t / "victim", base / "settings.json");
  auto w = write_guarded(base, base / "settings.json", "evil");
  expect_refused(w, kSymlink, "write");
  auto r = read_guarded(base, base / "settings.json");
  expect_refused(r, kSymlink, "read");
  EXPECT_EQ(read_file(t / "victim"), "victim");
  EXPECT_TRUE(fs::is_symlink(base / "settings.json"));
  EXPECT_EQ(entries(base), (std::vector<std::string>{"settings.json"}));
}

TEST(GuardedFiles, LinkedParentIsRefusedAndNothingIsWrittenOutside) {
  TempDir t;
  fs::path base = t / "ZERN";
  fs::create_directories(base);
  fs::create_directories(t / "outside");
  fs::create_symlink(t / "outside", base / "mods");
  expect_refused(write_guarded(base, base / "mods" / "a.jar", "x"), kOutside, "direct");
  expect_refused(write_guarded(base, base / "mods" / "deep" / "a.jar", "x"), kOutside, "deep");
  expect_refused(write_guarded(base, base / ".." / "outside" / "b.jar", "x"), kOutside, "dotdot");
  EXPECT_TRUE(entries(t / "outside").empty());
}

TEST(GuardedFiles, RenameReplacesAndRefuses) {
  TempDir t;
  fs::path base = t / "ZERN";
  ASSERT_TRUE(write_guarded(base, base / "a", "A").has_value());
  ASSERT_TRUE(write_guarded(base, base / "b", "B").has_value());
  ASSERT_TRUE(rename_guarded(base, base / "a", base / "sub" / "b").has_value());
  EXPECT_EQ(read_file(base / "sub" / "b"), "A");
  ASSERT_TRUE(rename_guarded(base, base / "sub" / "b", base / "b").has_value());
  EXPECT_EQ(read_file(base / "b"), "A");
  EXPECT_EQ(entries(base), (std::vector<std::string>{"b", "sub"}));

  auto missing = rename_guarded(base, base / "nothing", base / "c");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(missing.error().is_not_found());

  expect_refused(rename_guarded(base, base / "b", t / "stolen"), kOutside, "to outside");
  expect_refused(rename_guarded(base, t / "elsewhere", base / "b"), kOutside, "from outside");
  EXPECT_FALSE(fs::exists(t / "stolen"));
  EXPECT_EQ(read_file(base / "b"), "A");
}

// A target's folder is opened without its target being looked at: a link there is for the
// caller to refuse where it looks, makes and moves the file. The folder is resolved and guarded
// as for any target.
TEST(FolderResolver, AnOpenedFolderIsResolvedButItsTargetNotLookedAt) {
  TempDir t;
  fs::path base = t / "inst";
  fs::create_directories(base / "mods");
  fs::create_directories(t / "outside");
  fs::create_symlink(t / "outside" / "x", base / "mods" / "link.jar");
  FolderResolver folders(base);
  EXPECT_EQ(folders.open(base / "new" / "a.jar").value().path, fs::canonical(base) / "new");
  EXPECT_TRUE(fs::is_directory(base / "new"));
  auto mods = folders.open(base / "mods" / "link.jar");
  ASSERT_TRUE(mods.has_value()) << mods.error().display();
  EXPECT_EQ(mods->path, fs::canonical(base) / "mods");
  expect_refused(look_refusing_symlink(*mods, "link.jar"), kSymlink, "looked at");
  EXPECT_EQ(look_refusing_symlink(*mods, "absent.jar").value().st_mode, 0u);
  fs::create_symlink(t / "outside", base / "out");
  expect_refused(folders.open(base / "out" / "a.jar"), kOutside, "folder outside");
  expect_refused(folders.open(base / ".." / "a.jar"), kOutside, "above the base");
  EXPECT_TRUE(entries(t / "outside").empty());
}

// Folder after folder is opened, each time leading to the folder it names, while only the last
// few stay open: a list of thousands of folders does not run out of descriptors. A folder whose
// descriptor was let go is opened again.
TEST(FolderResolver, FolderAfterFolderIsOpenedWithFewKeptOpen) {
  TempDir t;
  fs::path base = t / "inst";
  FolderResolver folders(base);
  auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = open_descriptors();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 100; ++i) {
      const fs::path folder = base / ("f" + std::to_string(i));
      auto opened = folders.open(folder / "x.jar");
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      EXPECT_EQ(opened->path, fs::canonical(folder));
      struct stat by_descriptor, by_path;
      ASSERT_EQ(::fstat(opened->fd(), &by_descriptor), 0);
      ASSERT_EQ(::stat(folder.c_str(), &by_path), 0);
      EXPECT_EQ(by_descriptor.st_ino, by_path.st_ino) << folder;
    }
  }
  EXPECT_LT(open_descriptors() - before, 50);
}

// ---- is_safe_relative_path -----------------------------------------------------------------

TEST(IsSafeRelativePath, Table) {
  struct Row {
    std::string text;
    bool ok;
  } rows[] = {
      {"mods/a.jar", true},
      {"./a", true},
      {"a/./b", true},
      {"...", true},
      {"a/.../b", true},
      {"..a/b..", true},
      {"config/forge-client.toml", true},
      {"моды/файл.jar", true},
      {"a b/c d", true},
      {"", false},
      {"/etc/x", false},
      {"a\\b", false},
      {"c:x", false},
      {"C:/x", false},
      {"a//b", false},
      {"a/", false},
      {"/", false},
      {"../x", false},
      {"a/../b", false},
      {"a/..", false},
      {"..", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\rb", false},
      {"a\tb", false},
      {"a\x1f"
       "b",
       false},
      {"a\x01", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_safe_relative_path(row.text), row.ok) << row.text;
}

TEST(PathIsWithin, WholeComponents) {
  EXPECT_TRUE(path_is_within("/a/ZERN", "/a/ZERN"));
  EXPECT_TRUE(path_is_within("/a/ZERN/", "/a/ZERN/x"));
  EXPECT_TRUE(path_is_within("/a/ZERN", "/a/ZERN/x/y"));
  EXPECT_FALSE(path_is_within("/a/ZERN", "/a/ZERN2"));
  EXPECT_FALSE(path_is_within("/a/ZERN", "/a"));
  EXPECT_FALSE(path_is_within("/a/ZERN", "a/ZERN"));
}

}  // namespace
}  // namespace zern
