/*
 * Tests for the helpers that validate a server id, resolve and create folders under the data
 * directory, open them through a shell and list screenshots. FoldersTest builds a test App over a
 * data directory inside a TempDir and registers tfg as a known server. Its wrappers call the
 * helpers the way the commands do: validate the id first, then resolve against the current
 * settings. A RecordingShell records each path it is asked to open and can be set to fail with a
 * given text. Separate tests call the screenshot ordering and extension checks directly, on files
 * with set modification times.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/folders.h"
#include "base/data_folders.h"
#include "base/settings.h"
#include "net/api_client.h"
#include "support/recording_shell.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Sets both access and modification times to the given seconds and nanoseconds.
// AT_SYMLINK_NOFOLLOW makes the call change a link itself rather than its target. A failing call
// marks the test failed and names the path.
void set_mtime(const fs::path& path, time_t seconds, long nanos = 0) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class FoldersTest : public ::testing::Test {
 protected:
  // Each test starts from a fresh App over temp/data. The directory is not created here, which the
  // refused-open test relies on when it checks that data() does not exist.
  void SetUp() override { make_app(temp / "data"); }

  // Rebuilding the App lets a test point it at another data directory, as the linked-directory
  // test does. tfg is added to known_servers while holding its lock.
  void make_app(const fs::path& data_dir) {
    app = test::make_test_app(build_http_client("https://127.0.0.1:9"), data_dir);
    app->known_servers.lock()->insert("tfg");
  }

  // The commands' way: the id checked, then the folder of the current settings.
  Result<fs::path> instance_dir_of(std::string_view server) {
    // A validation failure returns here, before any folder is resolved, so a refused id creates
    // nothing.
    ServerId id = TRY(app->server_directory().validate_server(server));
    return current_instance_dir(app->current_settings, id.value());
  }
  // A nullopt server opens a folder of the data directory itself; a server id opens a folder
  // inside that server's instance.
  Status open(const std::optional<std::string>& server, std::string_view sub) {
    return open_folder(app->server_directory(), app->current_settings, shell, server, sub);
  }
  Result<std::vector<std::string>> screenshots_of(std::string_view server) {
    ServerId id = TRY(app->server_directory().validate_server(server));
    return list_screenshots(app->current_settings, id);
  }

  fs::path data() const { return temp / "data"; }

  TempDir temp;
  test::RecordingShell shell;
  std::unique_ptr<App> app;
};

// A valid id yields the canonical instances/tfg under the data directory and creates it. Ids that
// are empty, hold path pieces or a trailing space, or use non-Latin letters all get one message
// and leave no folder behind.
TEST_F(FoldersTest, ServerInstanceDirValidatesThenCreatesTheCanonicalFolder) {
  auto dir = instance_dir_of("tfg");
  ASSERT_TRUE(dir) << dir.error().display();
  EXPECT_EQ(*dir, fs::canonical(data()) / "instances" / "tfg");
  EXPECT_TRUE(fs::is_directory(*dir));

  for (const char* bad : {"", "../tfg", "a/b", "tfg ", "тфг"}) {
    auto refused = instance_dir_of(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), LauncherError::message("Некорректный идентификатор сервера"));
  }
  EXPECT_FALSE(fs::exists(data() / "instances" / "a"));
}

// If instances/tfg is a link to a folder outside the data directory, resolution fails with the
// outside-path text and the link is left where it was.
TEST_F(FoldersTest, InstanceEntryLinkedOutsideTheDataDirectoryIsRefusedAndLeftInPlace) {
  fs::create_directories(data() / "instances");
  fs::create_directories(temp / "elsewhere");
  fs::create_directory_symlink(temp / "elsewhere", data() / "instances" / "tfg");
  auto refused = instance_dir_of("tfg");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Путь вне каталога данных: "));
  EXPECT_TRUE(fs::is_symlink(data() / "instances" / "tfg"));
}

TEST_F(FoldersTest, ServerRuntimeDirIsCreatedUnderTheDataDirectory) {
  auto dir = current_runtime_dir(app->current_settings);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fs::canonical(data()) / "runtime");
}

// Only exact lower-case names pass. Other case, a trailing slash or space, a parent reference and
// the empty name are all refused before the data directory exists or the shell is called.
TEST_F(FoldersTest, OpenFolderRefusesUnknownSubFoldersBeforeTouchingAnything) {
  for (const char* sub : {"Logs", "saves", "", "logs/", "../logs", "mods "}) {
    auto refused = open(std::string("tfg"), sub);
    ASSERT_FALSE(refused) << sub;
    EXPECT_EQ(refused.error(), LauncherError::message("Такую папку нельзя открыть"));
  }
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_TRUE(shell.opened().empty());
}

// With no server, reports resolves under the data directory, and the runtime folder is created
// along the way.
TEST_F(FoldersTest, OpenFolderWithoutServerOpensTheDataDirectoryFolder) {
  ASSERT_TRUE(open(std::nullopt, "reports"));
  ASSERT_EQ(shell.opened().size(), 1u);
  EXPECT_EQ(shell.opened()[0], fs::canonical(data()) / "reports");
  EXPECT_TRUE(fs::is_directory(data() / "reports"));
  EXPECT_TRUE(fs::is_directory(data() / "runtime"));
}

// Each allowed name is created inside the instance and opened. The bad id then fails without
// adding a sixth entry to the shell's record.
TEST_F(FoldersTest, OpenFolderWithServerOpensItsInstanceSubFolder) {
  for (const char* sub : {"logs", "mods", "reports", "screenshots", "crash-reports"}) {
    ASSERT_TRUE(open(std::string("tfg"), sub)) << sub;
    EXPECT_EQ(shell.opened().back(), fs::canonical(data()) / "instances" / "tfg" / sub);
    EXPECT_TRUE(fs::is_directory(data() / "instances" / "tfg" / sub));
  }
  auto bad = open(std::string("x y"), "logs");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), LauncherError::message("Некорректный идентификатор сервера"));
  EXPECT_EQ(shell.opened().size(), 5u);
}

// An opener failure becomes a message error carrying the shell's text. That text is all Latin, so
// the user sees the generic text.
TEST_F(FoldersTest, OpenerFailureCarriesTheShellText) {
  shell.open_error = "No application is registered as handling this file";
  auto failed = open(std::nullopt, "logs");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            LauncherError::message("No application is registered as handling this file"));
  EXPECT_EQ(user_error_texts(failed.error()), "Что-то пошло не так. Попробуй ещё раз.");
}

// Listing creates the screenshots folder when it is missing and returns an empty list.
TEST_F(FoldersTest, ScreenshotsOfAServerThatNeverRanAreAnEmptyNewFolder) {
  auto shots = screenshots_of("tfg");
  ASSERT_TRUE(shots);
  EXPECT_TRUE(shots->empty());
  EXPECT_TRUE(fs::is_directory(data() / "instances" / "tfg" / "screenshots"));
}

// The 75 png files are 10 seconds apart, so shot-74 has offset 740 and is the newest of them. The
// listing stops at 60 entries: dir.png first, then shot-74 down to shot-16.
TEST_F(FoldersTest, ScreenshotsAreTheSixtyNewestPngEntries) {
  fs::path folder = data() / "instances" / "tfg" / "screenshots";
  fs::create_directories(folder);
  for (int i = 0; i < 75; ++i) {
    fs::path file = folder / fmt::format("shot-{:02}.png", i);
    write_file(file, "png");
    set_mtime(file, 1700000000 + i * 10);
  }
  // These files are newer than every shot, so they would lead the list if the name check let them
  // through.
  for (const char* other : {"upper.PNG", "photo.jpg", ".png", "trail.png.", "noext"}) {
    write_file(folder / other, "x");
    set_mtime(folder / other, 1800000000);
  }
  // A directory named dir.png passes the name check. At offset 745 it is newer than shot-74 and
  // comes first.
  fs::create_directory(folder / "dir.png");
  set_mtime(folder / "dir.png", 1700000000 + 745);

  auto shots = screenshots_of("tfg");
  ASSERT_TRUE(shots);
  ASSERT_EQ(shots->size(), 60u);
  // Expected entries are canonical path strings, the form the listing returns.
  fs::path canonical = fs::canonical(folder);
  EXPECT_EQ((*shots)[0], (canonical / "dir.png").string());
  for (int i = 1; i < 60; ++i)
    EXPECT_EQ((*shots)[i], (canonical / fmt::format("shot-{:02}.png", 75 - i)).string());
}

// When the data directory is reached through a link, listed paths resolve to the real folder, not
// the link.
TEST_F(FoldersTest, ScreenshotPathsAreCanonicalThroughALinkedDataDirectory) {
  fs::create_directories(temp / "real");
  fs::create_directory_symlink(temp / "real", temp / "link");
  make_app(temp / "link");
  write_file(temp / "real" / "instances" / "tfg" / "screenshots" / "a.png", "png");
  auto shots = screenshots_of("tfg");
  ASSERT_TRUE(shots);
  ASSERT_EQ(shots->size(), 1u);
  EXPECT_EQ(
      (*shots)[0],
      (fs::canonical(temp / "real") / "instances" / "tfg" / "screenshots" / "a.png").string());
}

// screenshot_newer_first compares times down to nanoseconds. Equal times are not ordered, and a
// file whose time cannot be read goes after any readable one. sort_screenshots keeps the listing
// order among equals, so the three ties and the two missing files stay in insertion order.
TEST(ScreenshotOrder, NewestFirstUnknownLastTiesKeepListingOrder) {
  TempDir temp;
  std::vector<fs::path> entries;
  auto add = [&](const char* name, time_t seconds, long nanos) {
    fs::path p = temp / name;
    write_file(p, "x");
    set_mtime(p, seconds, nanos);
    entries.push_back(p);
  };
  entries.push_back(temp / "missing-1.png");  // its time cannot be read
  add("tie-a.png", 1000, 5);
  add("old.png", 900, 0);
  add("tie-b.png", 1000, 5);
  add("newer-nanos.png", 1000, 6);
  entries.push_back(temp / "missing-2.png");
  add("tie-c.png", 1000, 5);

  EXPECT_TRUE(screenshot_newer_first(temp / "newer-nanos.png", temp / "tie-a.png"));
  EXPECT_FALSE(screenshot_newer_first(temp / "tie-a.png", temp / "tie-b.png"));
  EXPECT_TRUE(screenshot_newer_first(temp / "old.png", temp / "missing-1.png"));
  EXPECT_FALSE(screenshot_newer_first(temp / "missing-1.png", temp / "old.png"));
  EXPECT_FALSE(screenshot_newer_first(temp / "missing-1.png", temp / "missing-2.png"));

  sort_screenshots(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.filename().string());
  EXPECT_EQ(names,
            (std::vector<std::string>{"newer-nanos.png", "tie-a.png", "tie-b.png", "tie-c.png",
                                      "old.png", "missing-1.png", "missing-2.png"}));
}

// The name must end in exactly lower-case .png after some stem. A name that is only .png fails
// while ..png passes, and other case, a trailing dot or a later suffix all fail.
TEST(ScreenshotName, ExtensionIsExactlyLowerCasePng) {
  struct Case {
    const char* name;
    bool png;
  };
  for (const Case& c : std::vector<Case>{{"a.png", true},
                                         {"a.b.png", true},
                                         {"x.png", true},
                                         {"..png", true},
                                         {".png", false},
                                         {"a.PNG", false},
                                         {"a.Png", false},
                                         {"a.jpg", false},
                                         {"a.png.", false},
                                         {"png", false},
                                         {"a.png.bak", false},
                                         {"", false}}) {
    EXPECT_EQ(has_png_extension(c.name), c.png) << c.name;
  }
}

}  // namespace
}  // namespace zern
