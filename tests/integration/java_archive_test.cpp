/*
 * Tests extract_runtime_archive against archives built to escape their destination. Each
 * HostileArchive test packs entries with make_tar_gz, unpacks them into runtime/java/17 under a
 * temp folder, and then checks the disk and the returned status. Entries that would land outside
 * are either left out while the unpack still succeeds, or fail the whole unpack with an Io error
 * when a link is written through or turned outward. File modes keep their permission bits but lose
 * setuid, setgid and sticky. Unreadable inputs fail with Io or Archive, depending on the archive's
 * type.
 */
#include "java/runtime_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "fake_network/game_services.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using test::TarEntry;
using test::TempDir;
using test::write_file;

// Uses symlink_status so that a dangling link, or a link pointing outside, still counts as
// present. The error_code overload means a missing path gives false instead of throwing.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// --- hostile archives ------------------------------------------------------------------------

class HostileArchive : public ::testing::Test {
 protected:
  TempDir tmp;
  // dest and outside are siblings under tmp, so any escape would show up in outside.
  fs::path dest = tmp / "runtime" / "java" / "17";
  fs::path outside = tmp / "outside";

  Status unpack(const std::vector<TarEntry>& entries) {
    // outside is created first so that is_empty can be asked about it afterwards.
    fs::create_directories(outside);
    write_file(tmp / "a.tar.gz", test::make_tar_gz(entries));
    return extract_runtime_archive(tmp / "a.tar.gz", dest);
  }
};

TEST_F(HostileArchive, AbsoluteAndDotDotEntriesNeverLeaveTheFolder) {
  // The escaping entries are skipped rather than failing the unpack, so status is still success
  // and jre/bin/java still lands.
  std::string absolute = (outside / "absolute.txt").string();
  auto status = unpack({
      {TarEntry::Type::File, absolute, "abs", "", 0644},
      {TarEntry::Type::File, "../outside/dotdot.txt", "dd", "", 0644},
      {TarEntry::Type::File, "jre/../../outside/inner.txt", "dd", "", 0644},
      {TarEntry::Type::Hardlink, "jre/hard", "", "../../outside/target", 0644},
      {TarEntry::Type::File, "jre/bin/java", "#!/bin/sh\n", "", 0755},
  });
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_TRUE(fs::is_empty(outside));
  // The leading "/" is dropped: the entry lands inside.
  EXPECT_TRUE(fs::exists(dest / absolute.substr(1)));
  // The hardlink whose target climbs out of dest is not created at all.
  EXPECT_FALSE(exists_no_follow(dest / "jre" / "hard"));
  EXPECT_TRUE(fs::exists(dest / "jre" / "bin" / "java"));
}

TEST_F(HostileArchive, SymlinksOutOfTheFolderAreLeftOut) {
  auto status = unpack({
      {TarEntry::Type::Symlink, "jre/abs-link", "", outside.string(), 0777},
      {TarEntry::Type::Symlink, "jre/up-link", "", "../../../outside", 0777},
      {TarEntry::Type::Symlink, "jre/lib/inside", "", "../bin", 0777},
      {TarEntry::Type::File, "jre/bin/java", "#!/bin/sh\n", "", 0755},
  });
  ASSERT_TRUE(status) << status.error().display();
  // A link with an absolute target, or one that climbs above dest, is not created.
  EXPECT_FALSE(exists_no_follow(dest / "jre" / "abs-link"));
  EXPECT_FALSE(exists_no_follow(dest / "jre" / "up-link"));
  // "../bin" seen from jre/lib resolves to jre/bin inside dest, so the link is kept with its
  // target written verbatim.
  EXPECT_TRUE(fs::is_symlink(dest / "jre" / "lib" / "inside"));
  EXPECT_EQ(fs::read_symlink(dest / "jre" / "lib" / "inside"), "../bin");
}

TEST_F(HostileArchive, WritingThroughAnEarlierSymlinkFailsTheUnpack) {
  // A link that the extraction would keep: the check is on what is written through it.
  auto status = unpack({
      {TarEntry::Type::Symlink, "jre/lib", "", "../jre", 0777},
      {TarEntry::Type::File, "jre/lib/evil.txt", "x", "", 0644},
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(exists_no_follow(dest / "jre" / "evil.txt"));
}

TEST_F(HostileArchive, ALinkThatALaterEntryTurnsOutwardFailsTheUnpack) {
  // "up" is checked while "a" is still a folder; then "a" becomes a link to ".".
  auto status = unpack({
      {TarEntry::Type::Dir, "a", "", "", 0755},
      {TarEntry::Type::Symlink, "up", "", "a/..", 0777},
      {TarEntry::Type::Symlink, "a", "", ".", 0777},
      {TarEntry::Type::File, "jre/bin/java", "#!/bin/sh\n", "", 0755},
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::Io);
  EXPECT_NE(status.error().display().find("up"), std::string::npos) << status.error().display();
}

TEST_F(HostileArchive, SpecialBitsAreDroppedExecutableBitKept) {
  // 01777, 04755 and 02755 carry the sticky, setuid and setgid bits. All of them must be cleared
  // and the owner must be the current user, while java keeps 0755.
  auto status = unpack({
      {TarEntry::Type::Dir, "jre", "", "", 01777},
      {TarEntry::Type::File, "jre/bin/java", "#!/bin/sh\n", "", 04755},
      {TarEntry::Type::File, "jre/bin/keytool", "#!/bin/sh\n", "", 02755},
  });
  ASSERT_TRUE(status) << status.error().display();
  struct stat st;
  for (const char* p : {"jre", "jre/bin/java", "jre/bin/keytool"}) {
    ASSERT_EQ(::stat((dest / p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07000, 0u) << p;
    EXPECT_EQ(st.st_uid, ::getuid()) << p;
  }
  ASSERT_EQ(::stat((dest / "jre/bin/java").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(HostileArchive, ReaderErrorsHaveTheirKinds) {
  write_file(tmp / "bad.tar.gz", "this is not gzip");
  // Input that is not gzip fails as Io, while a broken zip fails as Archive.
  auto tar = extract_runtime_archive(tmp / "bad.tar.gz", dest);
  ASSERT_FALSE(tar);
  EXPECT_EQ(tar.error().kind(), ErrorKind::Io);

  write_file(tmp / "bad.zip", "this is not a zip either");
  auto zip = extract_runtime_archive(tmp / "bad.zip", dest);
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().kind(), ErrorKind::Archive);

  auto missing = extract_runtime_archive(tmp / "missing.zip", dest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);

  // A FIFO in the archive's place is a file error too, not a wait for a writer.
  ASSERT_EQ(::mkfifo((tmp / "fifo.tar.gz").c_str(), 0600), 0);
  Status piped;
  ASSERT_TRUE(test::finishes_without_fifo_peer(tmp / "fifo.tar.gz", [&] {
    piped = extract_runtime_archive(tmp / "fifo.tar.gz", dest);
  })) << "the extraction waited for a writer of the FIFO";
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace zern
