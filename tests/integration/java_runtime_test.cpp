/*
 * Integration tests for ensure_java, which returns the path of a Java binary for one major
 * version. A configured path is resolved and used as it is. With no path configured, ensure_java
 * searches runtime/java/<major> and, only when nothing is found there, asks a fake Adoptium
 * service for a release, downloads it, checks it and unpacks it. The EnsureJava fixture holds a
 * temp folder, a fake network whose request log shows what was fetched, an UpdateControl whose
 * cancel flag and progress counters the download uses, and part files. Most failure tests also
 * check that no per-major folder, archive or dot-named leftover stays on disk.
 */
#include "java/java_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/paths.h"
#include "fake_network/api_network.h"
#include "fake_network/game_services.h"
#include "java/runtime_archive.h"
#include "net/api_client.h"
#include "support/conditions.h"
#include "support/scoped_worker.h"
#include "support/test_support.h"
#include "support/trusting_http_client.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::GameNetwork;
using test::TarEntry;
using test::TempDir;
using test::write_file;

// The major version every test asks for. It also names the per-major folder and the archive names
// checked below, such as java-17.tar.gz.
constexpr uint32_t kMajor = 17;

// Runs a program with -version and gives its exit status.
int run_version(const fs::path& java) {
  // The path is single-quoted so that a space in the temp folder cannot split the command. All
  // output is discarded, so only the exit status from std::system is left, and it is 0 when the
  // program ran and exited cleanly.
  std::string command = fmt::format("'{}' -version >/dev/null 2>&1", java.string());
  return std::system(command.c_str());
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present. The
  // error_code overload turns a missing path into not_found instead of throwing.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// Names in the java folder besides the runtimes themselves: unpack leftovers.
std::vector<std::string> leftovers(const fs::path& java_folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code overload, a missing java folder yields an empty list instead of an
  // exception. Only names that start with a dot are collected.
  for (const auto& entry : fs::directory_iterator(java_folder, ec))
    if (entry.path().filename().string().starts_with(".")) out.push_back(entry.path().filename());
  return out;
}

// Each test gets a fresh fixture, so nothing installed or fetched by one test carries over into
// another.
class EnsureJava : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path runtime = tmp / "runtime";
  GameNetwork net;
  std::shared_ptr<const HttpClient> client = test::trusting_http_client();
  UpdateControl control;
  PartFiles parts;

  // Passes the fixture's client, part files, runtime folder, control and fake service base, so
  // tests vary only the configured path. nullopt means no path is configured.
  Result<fs::path> ensure(std::optional<std::string> java_path = std::nullopt) {
    return ensure_java(*client, parts, runtime, java_path, kMajor, control,
                       net.services().adoptium_api_base);
  }
  // Where an installed runtime for kMajor must live, for example tmp/runtime/java/17.
  fs::path folder() const { return runtime / "java" / std::to_string(kMajor); }
};

// --- a configured binary ----------------------------------------------------------------------

TEST_F(EnsureJava, ConfiguredBinaryIsResolvedAndTakenAsItIs) {
  // Any regular file counts: neither its name nor its Java version is looked at.
  write_file(tmp / "jdk" / "bin" / "java-8", "not even a program");
  // The link is configured rather than the file. The expected result is the link's canonical
  // target, which shows that links are resolved.
  fs::create_symlink(tmp / "jdk" / "bin" / "java-8", tmp / "java-link");
  auto got = ensure((tmp / "java-link").string());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, fs::canonical(tmp / "jdk" / "bin" / "java-8"));
  // An empty fetch log shows that a configured path never touches the network.
  EXPECT_TRUE(net.fetched().empty());
}

TEST_F(EnsureJava, ConfiguredFolderOrMissingFileFails) {
  fs::create_directories(tmp / "folder");
  // A folder is rejected with a fixed message, while a missing file fails with an Io error.
  // Neither case makes a request.
  auto folder_result = ensure((tmp / "folder").string());
  ASSERT_FALSE(folder_result);
  EXPECT_EQ(folder_result.error(), LauncherError::message("Некорректный путь к Java"));

  auto missing = ensure((tmp / "missing" / "java").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(net.fetched().empty());
}

TEST_F(EnsureJava, EmptyConfiguredPathCountsAsUnset) {
  write_file(folder() / "bin" / "java", "#!/bin/sh\n");
  // An empty string behaves like nullopt, so the binary already installed under folder() is
  // returned.
  auto got = ensure(std::string());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, folder() / "bin" / "java");
}

// --- runtimes already installed --------------------------------------------------------------

struct LayoutCase {
  // Also used as the suffix of the generated test name.
  const char* name;
  std::vector<std::string> files;  // relative to the per-major folder
  const char* found;               // relative, or null for none
};

// Combines the fixture with the layout table, so each case gets its own temp folder.
class InstalledLayouts : public EnsureJava, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(InstalledLayouts, FindsTheBinaryWithoutAnyRequest) {
  // Only the listed files are created, all with the same content.
  for (const auto& file : GetParam().files) write_file(folder() / file, "x");
  auto found = find_java_binary(folder());
  // For a layout the search must miss, ensure is not called, because it would go on to the
  // network.
  if (GetParam().found == nullptr) {
    EXPECT_FALSE(found);
    return;
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, folder() / GetParam().found);
  // When the search finds a binary, ensure returns that same path and makes no request.
  auto got = ensure();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, folder() / GetParam().found);
  EXPECT_TRUE(net.fetched().empty());
}

// Per the table, bin/java directly under the folder wins over any subfolder, and so does the
// folder's own Contents/Home/bin/java. One level down, both bin/java and the Contents/Home layout
// are found. Two levels down nothing is found, and a folder with no binary at all gives no result.
INSTANTIATE_TEST_SUITE_P(
    Table, InstalledLayouts,
    ::testing::Values(
        LayoutCase{"direct", {"bin/java"}, "bin/java"},
        LayoutCase{"one_level_down", {"jdk-17.0.9+9-jre/bin/java"}, "jdk-17.0.9+9-jre/bin/java"},
        LayoutCase{"mac_layout", {"jdk-x/Contents/Home/bin/java"}, "jdk-x/Contents/Home/bin/java"},
        LayoutCase{"direct_wins", {"bin/java", "jdk/bin/java"}, "bin/java"},
        LayoutCase{"bin_before_contents", {"Contents/Home/bin/java", "bin/java"}, "bin/java"},
        LayoutCase{"two_levels_down_not_found", {"a/b/bin/java"}, nullptr},
        LayoutCase{"nothing", {"jdk/release"}, nullptr}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST_F(EnsureJava, ProbeReturnsANonExecutableFile) {
  write_file(folder() / "bin" / "java", "plain");
  // Only the read bit is left, yet the probe still returns the file, so it does not look at the
  // execute bit.
  fs::permissions(folder() / "bin" / "java", fs::perms::owner_read);
  EXPECT_EQ(probe_java_binary(folder()), folder() / "bin" / "java");
}

TEST_F(EnsureJava, TwoSubFoldersTheFirstListedWins) {
  write_file(folder() / "a" / "bin" / "java", "a");
  write_file(folder() / "b" / "bin" / "java", "b");
  // The expected winner is whichever subfolder the directory iterator lists first, since that
  // order is not fixed. The test therefore passes whether "a" or "b" comes first.
  fs::path first = folder() / fs::directory_iterator(folder())->path().filename();
  EXPECT_EQ(find_java_binary(folder()), first / "bin" / "java");
}

// --- download ---------------------------------------------------------------------------------

TEST_F(EnsureJava, DownloadsChecksUnpacksAndThenNeverAsksAgain) {
  // The archive holds a runnable runtime under the single top folder named here. That name must
  // appear in the returned path.
  std::string archive =
      test::make_tar_gz(test::java_runtime_entries("jdk-17.0.15+6-jre", ZERN_TEST_REAL_JAVA));
  net.serve_java_runtime(kMajor, archive);

  auto got = ensure();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, folder() / "jdk-17.0.15+6-jre" / "bin" / "java");
  EXPECT_TRUE(got->is_absolute());
  EXPECT_EQ(run_version(*got), 0) << "the unpacked runtime runs Java";
  // After a successful unpack the downloaded archive is deleted and no dot-named unpack folder
  // remains.
  EXPECT_FALSE(exists_no_follow(runtime / "java-17.tar.gz"));
  EXPECT_TRUE(leftovers(runtime / "java").empty());
  // Both progress counters end at the archive's byte count.
  EXPECT_EQ(control.total.load(), archive.size());
  EXPECT_EQ(control.done.load(), archive.size());

  auto requests = net.host().requests();
  // Exactly two requests are made: first the release query, then the package link from its reply.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, GameNetwork::adoptium_path(kMajor));
  EXPECT_EQ(requests[1].path, "files/OpenJDK17U-jre_x64_linux_hotspot.tar.gz");
  auto query = net.host().server().requests_to("/" + GameNetwork::adoptium_path(kMajor));
  ASSERT_EQ(query.size(), 1u);
  // The release query carries no Authorization header, and its query string holds the image type,
  // OS, architecture and vendor.
  EXPECT_EQ(query[0].header("Authorization"), "");
  for (const char* part : {"image_type=jre", "os=linux", "architecture=x64", "vendor=eclipse"})
    EXPECT_NE(query[0].query.find(part), std::string::npos) << part;

  // With the request log cleared, the second call finds the installed binary and fetches nothing.
  net.host().clear_requests();
  auto again = ensure();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got);
  EXPECT_TRUE(net.fetched().empty());
}

TEST_F(EnsureJava, ReleaseSizeFeedsTheProgressTotal) {
  std::string archive = test::make_tar_gz(test::java_runtime_entries("jre", ZERN_TEST_REAL_JAVA));
  // The size field is absent, negative, fractional or zero. Every case except zero sets the
  // progress total to 45'000'000, while zero sets it to 0.
  for (json size : {json(), json(-5), json(1.5), json(0)}) {
    // A fresh runtime folder per case keeps an earlier install from short-circuiting the download.
    TempDir other;
    json package = {{"link", net.serve("files/jre.tar.gz", archive)},
                    {"checksum", sha256_hex(archive)}};
    if (!size.is_null()) package["size"] = size;
    net.set_adoptium_reply(kMajor, json::array({{{"binary", {{"package", package}}}}}));
    // A separate UpdateControl per case keeps totals from carrying over.
    UpdateControl c;
    auto got = ensure_java(*client, parts, other.path() / "runtime", std::nullopt, kMajor, c,
                           net.services().adoptium_api_base);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(c.total.load(), size == json(0) ? 0u : 45'000'000u) << size.dump();
  }
}

TEST_F(EnsureJava, UnusableRepliesSayAdoptiumGaveNoLink) {
  // The replies are an empty array, an object instead of an array, an entry without binary, a
  // package without checksum, and a non-string link. All of them end in the same message.
  for (const char* reply :
       {"[]", R"({"binary":{}})", "[{}]", R"([{"binary":{"package":{"link":"x"}}}])",
        R"([{"binary":{"package":{"link":5,"checksum":"ab"}}}])"}) {
    net.serve(GameNetwork::adoptium_path(kMajor), reply);
    auto got = ensure();
    ASSERT_FALSE(got) << reply;
    EXPECT_EQ(got.error(), LauncherError::message("Adoptium не вернул ссылку на Java")) << reply;
  }
}

TEST_F(EnsureJava, ServiceFailuresAreNetErrors) {
  // No reply configured: 404.
  auto missing = ensure();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Net);
  net.serve(GameNetwork::adoptium_path(kMajor), "<html>not json</html>");
  auto not_json = ensure();
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind(), ErrorKind::Net);
}

TEST_F(EnsureJava, ChecksumMismatchLeavesNoRuntime) {
  std::string archive = test::make_tar_gz(test::java_runtime_entries("jre", ZERN_TEST_REAL_JAVA));
  json package = {{"link", net.serve("files/jre.tar.gz", archive)},
                  {"checksum", sha256_hex("something else")}};
  net.set_adoptium_reply(kMajor, json::array({{{"binary", {{"package", package}}}}}));
  auto got = ensure();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::HashMismatch);
  EXPECT_FALSE(exists_no_follow(folder()));
  EXPECT_FALSE(find_java_binary(folder()));
}

TEST_F(EnsureJava, CancelledControlStops) {
  net.serve_java_runtime(kMajor,
                         test::make_tar_gz(test::java_runtime_entries("jre", ZERN_TEST_REAL_JAVA)));
  // The cancel flag is set before the call, so ensure returns the stopped error and installs
  // nothing.
  control.cancelled = true;
  auto got = ensure();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), LauncherError::stopped());
  EXPECT_FALSE(exists_no_follow(folder()));
}

TEST_F(EnsureJava, ArchiveLongerThanTheReleaseSizeIsNotKept) {
  std::string archive = test::make_tar_gz(test::java_runtime_entries("jre", ZERN_TEST_REAL_JAVA));
  json package = {{"link", net.serve("files/jre.tar.gz", archive)},
                  {"checksum", sha256_hex(archive)},
                  {"size", archive.size() - 1}};
  net.set_adoptium_reply(kMajor, json::array({{{"binary", {{"package", package}}}}}));
  auto got = ensure();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Net) << got.error().display();
  EXPECT_EQ(net.host().request_count("files/jre.tar.gz"), 3u);
  EXPECT_FALSE(exists_no_follow(runtime / "java-17.tar.gz"));
  EXPECT_FALSE(exists_no_follow(runtime / "java-17.tar.part"));
  EXPECT_FALSE(exists_no_follow(folder()));
}

TEST_F(EnsureJava, EndlessServiceReplyStopsAtTheCap) {
  // A lone "[" is served without end, so the reply never becomes valid JSON. The reader must stop
  // at kDocumentReplyCap, and the error text names the cap.
  net.serve(GameNetwork::adoptium_path(kMajor), "[");
  net.host().set_faults(GameNetwork::adoptium_path(kMajor), {.endless = true});
  test::LogCapture log;
  auto got = ensure();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Net);
  EXPECT_NE(got.error().display().find(std::to_string(kDocumentReplyCap)), std::string::npos)
      << got.error().display();
  // Waits until the server has finished sending. The bytes sent then stay below the cap plus the
  // allowed in-flight bytes, which shows the client stopped reading early.
  ASSERT_TRUE(test::eventually([&] { return net.host().requests().at(0).finished; }));
  EXPECT_LT(net.host().requests().at(0).bytes_sent,
            kDocumentReplyCap + test::bytes_in_flight_allowance());
  // The first launcher log line names both the service path and the cap.
  std::string line = log.messages("launcher").at(0);
  EXPECT_NE(line.find(GameNetwork::adoptium_path(kMajor)), std::string::npos) << line;
  EXPECT_NE(line.find(std::to_string(kDocumentReplyCap)), std::string::npos) << line;
}

TEST_F(EnsureJava, CancelEndsASilentServiceQuery) {
  net.serve_java_runtime(kMajor,
                         test::make_tar_gz(test::java_runtime_entries("jre", ZERN_TEST_REAL_JAVA)));
  // The query's reply is stalled. The worker's cleanup below sets the cancel flag and releases the
  // stall, so a failing test cannot hang.
  net.host().set_faults(GameNetwork::adoptium_path(kMajor), {.head_stall = -1ms});
  Result<fs::path> got;
  // ensure runs on another thread. The second lambda is the cleanup that ends a stuck call.
  test::ScopedWorker worker([&] { got = ensure(); },
                            [&] {
                              control.cancelled = true;
                              net.host().release_stalls();
                            });
  // The cancel is set only once the query has reached the server, so it ends a query that is
  // already in flight.
  ASSERT_TRUE(test::eventually([&] {
    return !net.host().server().requests_to("/" + GameNetwork::adoptium_path(kMajor)).empty();
  }));
  control.cancelled = true;
  // The query looks at the flag several times a second; without the cancel only the client's
  // minute-long stall window would end it.
  ASSERT_TRUE(worker.returns_within(30s)) << "the cancel did not end the query";
  worker.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), LauncherError::stopped());
  // Only the release query was made; no download followed.
  EXPECT_EQ(net.host().server().requests().size(), 1u);
}

TEST_F(EnsureJava, ArchiveWithoutBinaryEndsNotFoundAndLeavesNothingBehind) {
  // The only binary sits two levels down, where the search does not look. The unpacked runtime
  // therefore counts as not found and is removed, along with the archive.
  std::string archive = test::make_tar_gz({{TarEntry::Type::File, "a/b/bin/java", "x", "", 0755}});
  net.serve_java_runtime(kMajor, archive);
  auto got = ensure();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), LauncherError::message("Java установлена, но не найдена"));
  EXPECT_FALSE(exists_no_follow(runtime / "java-17.tar.gz"));
  EXPECT_FALSE(exists_no_follow(folder()));
  EXPECT_TRUE(leftovers(runtime / "java").empty());
}

TEST_F(EnsureJava, BrokenArchiveKeepsTheArchiveAndNoHalfRuntime) {
  // A real runtime whose gzip stream breaks after the binary: nothing of it may count as
  // installed, or a later call would take the half runtime.
  std::string archive = test::make_tar_gz(test::java_runtime_entries("jre", ZERN_TEST_REAL_JAVA));
  // The last 20 bytes are overwritten, so the gzip stream fails only after most entries, including
  // the binary, have been read.
  std::string broken = archive.substr(0, archive.size() - 20) + std::string(20, 'x');
  net.serve_java_runtime(kMajor, broken);
  auto got = ensure();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Io) << got.error().display();
  // An unpack error keeps the downloaded archive but leaves no per-major folder and no leftovers.
  EXPECT_TRUE(exists_no_follow(runtime / "java-17.tar.gz"));
  EXPECT_FALSE(exists_no_follow(folder()));
  EXPECT_TRUE(leftovers(runtime / "java").empty());

  // The next call takes the archive on disk when it matches; here the host now has a good one.
  net.serve_java_runtime(kMajor, archive);
  // The host now serves the intact archive, and the next call installs a runtime that runs.
  auto fixed = ensure();
  ASSERT_TRUE(fixed) << fixed.error().display();
  EXPECT_EQ(run_version(*fixed), 0);
}

TEST_F(EnsureJava, StaleFolderWithoutBinaryIsReplaced) {
  // A per-major folder with no binary counts as stale; it is replaced and its junk folder is gone.
  write_file(folder() / "junk" / "file", "left from before");
  net.serve_java_runtime(kMajor,
                         test::make_tar_gz(test::java_runtime_entries("jre", ZERN_TEST_REAL_JAVA)));
  auto got = ensure();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, folder() / "jre" / "bin" / "java");
  EXPECT_FALSE(exists_no_follow(folder() / "junk"));
}

// Every link in the tree, with where it really leads (links on the way followed).
std::vector<std::pair<fs::path, fs::path>> links_and_targets(const fs::path& folder) {
  std::vector<std::pair<fs::path, fs::path>> out;
  std::error_code ec;
  // Iteration stops at the first error instead of throwing.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    // A link's relative target is joined to the link's own folder. weakly_canonical then resolves
    // every link on that path, so a chain through "l" is followed to where it really ends.
    out.emplace_back(it->path(), fs::weakly_canonical(it->path().parent_path() /
                                                      fs::read_symlink(it->path(), ec)));
  }
  return out;
}

TEST_F(EnsureJava, ALinkChainNeverLeadsOutOfTheRuntime) {
  // "l" points at its own folder, so "l/.." is the folder above the runtime, although the text
  // "l/.." climbs no higher than it went down.
  auto entries = test::java_runtime_entries("jre", ZERN_TEST_REAL_JAVA);
  // "l" points at its own folder and stays inside it.
  entries.push_back({TarEntry::Type::Symlink, "l", "", ".", 0777});
  // Through "l", "l/.." resolves to the folder above the runtime.
  entries.push_back({TarEntry::Type::Symlink, "up", "", "l/..", 0777});
  // "jre/l2" reaches "l" from one level down.
  entries.push_back({TarEntry::Type::Symlink, "jre/l2", "", "../l", 0777});
  // "l2/../.." climbs above the runtime through the chain l2 → l.
  entries.push_back({TarEntry::Type::Symlink, "jre/up2", "", "l2/../..", 0777});
  net.serve_java_runtime(kMajor, test::make_tar_gz(entries));
  auto got = ensure();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(run_version(*got), 0);
  // The canonical form is used because the temp path itself may contain links, and every remaining
  // link target is compared against it.
  const fs::path real = fs::canonical(folder());
  for (const auto& [link, target] : links_and_targets(folder()))
    EXPECT_TRUE(path_is_within(real, target)) << link << " -> " << target;
  // "up" and "jre/l2" must be gone, while "l" stays as a link, and the runtime still runs.
  EXPECT_FALSE(exists_no_follow(folder() / "up"));
  EXPECT_FALSE(exists_no_follow(folder() / "jre" / "l2"));
  EXPECT_TRUE(fs::is_symlink(folder() / "l"));
}

TEST_F(EnsureJava, AnArchiveThatUnpacksFarBeyondItsSizeFailsAndLeavesNothing) {
  // 16 MiB of zeros pack into a few KiB: far more than 64 times the archive.
  auto entries = test::java_runtime_entries("jre", ZERN_TEST_REAL_JAVA);
  entries.push_back(
      {TarEntry::Type::File, "jre/lib/padding", std::string(16 << 20, '\0'), "", 0644});
  std::string archive = test::make_tar_gz(entries);
  // Guards the test's own premise that the unpacked size is more than 64 times the archive. The
  // install then fails with an Io error and leaves no folder and no leftovers.
  ASSERT_LT(archive.size() * 64, size_t{16} << 20);
  net.serve_java_runtime(kMajor, archive);
  auto got = ensure();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Io) << got.error().display();
  EXPECT_FALSE(exists_no_follow(folder()));
  EXPECT_TRUE(leftovers(runtime / "java").empty());
}

}  // namespace
}  // namespace zern
