#include "minecraft/vanilla.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "fake_network/api_network.h"
#include "fake_network/game_services.h"
#include "net/api_client.h"
#include "support/bytes.h"
#include "support/conditions.h"
#include "support/scoped_worker.h"
#include "support/test_support.h"
#include "support/trusting_http_client.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::GameNetwork;
using test::read_file;
using test::SampleGame;
using test::TempDir;
using test::write_file;

// Fetch order is not fixed, so lists are compared sorted; duplicates still count.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class InstallMinecraft : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path runtime = tmp / "runtime";
  GameNetwork net;
  std::shared_ptr<const HttpClient> client = test::trusting_http_client();
  PartFiles parts;
  // Initialisers run in declaration order: game needs net, and services is taken from net after
  // game is added.
  SampleGame game = net.add_sample_game(ZERN_TEST_FORGE_STAND_IN_JAR);
  GameServices services = net.services();

  void SetUp() override {
    services.report_forge_failure = nullptr;
    test::prepare_forge_stand_in(runtime, game);
  }

  Result<LaunchPlan> install(UpdateControl& control, std::string_view mc = "1.20.1",
                             std::optional<std::string> sha = std::nullopt) {
    // The sample game's installer hash is used unless a test passes another.
    return install_minecraft(runtime, ZERN_TEST_REAL_JAVA, mc, game.forge,
                             sha ? sha : std::optional(game.installer_sha256), *client, parts,
                             control, services);
  }
  fs::path version_file() const { return runtime / "versions" / "1.20.1" / "1.20.1.json"; }
};

TEST_F(InstallMinecraft, FirstRunFetchesEachFileOnceSecondRunFetchesNothing) {
  UpdateControl control;
  auto plan = install(control);
  ASSERT_TRUE(plan) << plan.error().display();

  // Sorted equality with duplicates kept means each expected file was fetched exactly once.
  EXPECT_EQ(sorted(net.fetched()), sorted(game.expected_fetches));
  for (const auto& file : game.expected_files)
    EXPECT_TRUE(fs::is_regular_file(runtime / file)) << file;
  EXPECT_EQ(read_file(runtime / "launcher_profiles.json"), R"({"profiles":{}})");
  // Nothing that was refused or not asked for reached the disk.
  EXPECT_FALSE(
      fs::exists(runtime / "libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-macos.jar"));
  EXPECT_FALSE(fs::exists(runtime / "libraries/com/example/demo"));
  EXPECT_FALSE(fs::exists(runtime / "libraries/com/example/oldnatives-linux.jar"));
  EXPECT_FALSE(fs::exists(runtime / "natives"));

  // Progress: the index, then client, libraries and objects, then Forge's libraries; the
  // version file adds nothing, and the installer only its received bytes to `done`.
  uint64_t expected_total =
      game.index_size + game.client_libraries_objects_size + game.forge_libraries_size;
  EXPECT_EQ(control.total.load(), expected_total);
  EXPECT_EQ(control.done.load(), expected_total + fs::file_size(ZERN_TEST_FORGE_STAND_IN_JAR));

  EXPECT_EQ(plan->version_id, "1.20.1-forge-47.2.0");
  EXPECT_EQ(plan->main_class, "cpw.mods.bootstraplauncher.BootstrapLauncher");
  EXPECT_EQ(plan->asset_index, "5");
  std::vector<fs::path> classpath;
  for (const auto& p : game.expected_classpath) classpath.push_back(runtime / "libraries" / p);
  EXPECT_EQ(plan->classpath, classpath);
  EXPECT_EQ(json(plan->game_arguments),
            json::parse(R"(["--username","${auth_player_name}","--version","${version_name}",
              {"rules":[{"action":"allow","features":{"has_custom_resolution":true}}],
               "value":["--width","${resolution_width}"]},"--launchTarget","forgeclient"])"));
  EXPECT_EQ(json(plan->jvm_arguments).size(), 4u);

  // Second run over the complete installation.
  net.host().clear_requests();
  fs::remove_all(runtime / "forge-stand-in");  // the installer must not run again either
  UpdateControl again;
  auto second = install(again);
  ASSERT_TRUE(second) << second.error().display();
  // An empty list shows every file was verified on disk and nothing was requested.
  EXPECT_EQ(net.fetched(), std::vector<std::string>{});
  EXPECT_EQ(second->classpath, plan->classpath);
  // On the second run, verified files count fully toward both counters, so done equals total.
  EXPECT_EQ(again.total.load(), expected_total);
  EXPECT_EQ(again.done.load(), expected_total);
}

TEST_F(InstallMinecraft, DamagedFileIsFetchedAgain) {
  UpdateControl control;
  ASSERT_TRUE(install(control));
  write_file(runtime / "libraries/com/example/core/1.0/core-1.0.jar", "damaged");
  net.host().clear_requests();
  UpdateControl again;
  ASSERT_TRUE(install(again));
  // Only the damaged library is fetched again; every other file still passes its hash check.
  EXPECT_EQ(net.fetched(), std::vector<std::string>{"libraries/com/example/core/1.0/core-1.0.jar"});
}

TEST_F(InstallMinecraft, StoredVersionFileIsUsedWithoutTheManifest) {
  json stored = game.vanilla;
  stored["libraries"] = json::array();
  // A stored version file without libraries is taken as is: no manifest request, and the core
  // library is never installed.
  write_file(version_file(), stored.dump());
  UpdateControl control;
  auto plan = install(control);
  ASSERT_TRUE(plan) << plan.error().display();
  for (const auto& path : net.fetched()) EXPECT_FALSE(path.starts_with("meta/mc/")) << path;
  EXPECT_FALSE(fs::exists(runtime / "libraries/com/example/core"));
}

TEST_F(InstallMinecraft, StoredInvalidVersionFileIsAJsonErrorAndStays) {
  write_file(version_file(), "{not json");
  UpdateControl control;
  auto plan = install(control);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), ErrorKind::Json);
  // An unparsable stored file is neither overwritten nor replaced from the network.
  EXPECT_EQ(read_file(version_file()), "{not json");
  EXPECT_TRUE(net.fetched().empty());
}

TEST_F(InstallMinecraft, UnknownVersion) {
  UpdateControl control;
  auto plan = install(control, "1.19.4");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), LauncherError::message("Нет версии 1.19.4"));
}

TEST_F(InstallMinecraft, ManifestEntryWithoutSha1FailsItsDigestAndCountsNothing) {
  json manifest = {
      {"versions",
       json::array({{{"id", "1.20.1"},
                     {"url", net.url(fmt::format("meta/v1/packages/{}/1.20.1.json",
                                                 test::sha1_hex(game.vanilla.dump())))}}})}};
  // The manifest entry carries no sha1, so the version file's digest check cannot pass; the
  // counters stay at zero and nothing is written.
  net.set_manifest(manifest);
  UpdateControl control;
  auto plan = install(control);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), ErrorKind::HashMismatch);
  EXPECT_EQ(control.total.load(), 0u);
  EXPECT_EQ(control.done.load(), 0u);
  EXPECT_FALSE(fs::exists(version_file()));
}

TEST_F(InstallMinecraft, ManifestServiceFailureIsNet) {
  test::FileFaults faults;
  faults.status = 503;
  net.host().set_faults("meta/mc/game/version_manifest_v2.json", faults);
  UpdateControl control;
  auto plan = install(control);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), ErrorKind::Net);
}

TEST_F(InstallMinecraft, EndlessManifestStopsAtTheCapAsNet) {
  const std::string path = "meta/mc/game/version_manifest_v2.json";
  // The endless body must stop at kDocumentReplyCap; the allowance covers bytes already in flight
  // when the client stops reading.
  net.host().set_faults(path, {.endless = true});
  test::LogCapture log;
  UpdateControl control;
  auto plan = install(control);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), ErrorKind::Net);
  EXPECT_NE(plan.error().display().find(std::to_string(kDocumentReplyCap)), std::string::npos)
      << plan.error().display();
  ASSERT_TRUE(test::eventually([&] { return net.host().requests_for(path).at(0).finished; }));
  EXPECT_LT(net.host().requests_for(path).at(0).bytes_sent,
            kDocumentReplyCap + test::bytes_in_flight_allowance());
  std::vector<std::string> lines = log.messages("launcher");
  // Exactly one launcher log line is written, and it names the capped document.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
  EXPECT_FALSE(fs::exists(version_file()));
}

TEST_F(InstallMinecraft, EndlessVersionFileStopsAtItsLimitAndLeavesNothing) {
  const std::string path =
      fmt::format("meta/v1/packages/{}/1.20.1.json", test::sha1_hex(game.vanilla.dump()));
  net.host().set_faults(path, {.endless = true});
  UpdateControl control;
  auto plan = install(control);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), ErrorKind::Net);
  ASSERT_TRUE(test::eventually([&] {
    // Every request for the version file, retries included, must have finished before their sizes
    // are checked.
    auto requests = net.host().requests_for(path);
    return !requests.empty() &&
           std::all_of(requests.begin(), requests.end(), [](const auto& r) { return r.finished; });
  }));
  for (const auto& request : net.host().requests_for(path))
    EXPECT_LT(request.bytes_sent, kDocumentReplyCap + test::bytes_in_flight_allowance());
  EXPECT_FALSE(fs::exists(version_file()));
  // The folder being empty means the partial download was removed as well.
  EXPECT_TRUE(fs::is_empty(version_file().parent_path())) << "a .part was left behind";
  EXPECT_EQ(control.done.load(), 0u);
  EXPECT_EQ(control.total.load(), 0u);
}

// The version manifest and the version file keep counters of their own, but the player's
// cancel still ends them at once, whatever the host does.
TEST_F(InstallMinecraft, CancelEndsSilentVersionRequests) {
  using namespace std::chrono_literals;
  const std::string manifest = "meta/mc/game/version_manifest_v2.json";
  const std::string version =
      fmt::format("meta/v1/packages/{}/1.20.1.json", test::sha1_hex(game.vanilla.dump()));
  struct Case {
    const char* name;
    std::string path;
    test::FileFaults faults;
  };
  for (const Case& c : std::vector<Case>{
           {"manifest silent before its headers", manifest, {.head_stall = -1ms}},
           {"version file silent after one byte", version, {.stall = -1ms, .stall_after = 1}},
       }) {
    SCOPED_TRACE(c.name);
    net.host().clear_requests();
    net.host().set_faults(c.path, c.faults);
    UpdateControl control;
    Result<LaunchPlan> plan = fail(LauncherError::net("not run"));
    // Counts the requests the server received, so that before and after values show whether a
    // retry started.
    auto arrived = [&] { return net.host().server().requests_to("/" + c.path).size(); };
    const size_t before = arrived();
    test::ScopedWorker worker([&] { plan = install(control); },
                              [&] {
                                control.cancelled = true;
                                net.host().release_stalls();
                              });
    ASSERT_TRUE(test::eventually([&] { return arrived() > before; }));
    if (c.faults.stall_after > 0) {
      // The host has sent what it sends before it falls silent.
      ASSERT_TRUE(test::eventually([&] {
        auto requests = net.host().requests_for(c.path);
        return !requests.empty() && requests.back().bytes_sent == c.faults.stall_after;
      }));
    }
    control.cancelled = true;
    // The requests look at the flag several times a second; without the cancel only the
    // client's minute-long stall window would end them.
    ASSERT_TRUE(worker.returns_within(30s)) << "the cancel did not end the request";
    worker.join();
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), LauncherError::stopped());
    // Exactly one new request: the cancel ends the install without a retry.
    EXPECT_EQ(arrived(), before + 1) << "a retry started after the cancel";
    net.host().clear_faults(c.path);
  }
}

TEST_F(InstallMinecraft, MissingClientDownloadNeedsTheJarOnDisk) {
  json stored = game.vanilla;
  stored.erase("downloads");
  // Without a downloads block there is no client URL, so the install fails with a Net error unless
  // the jar is already on disk.
  write_file(version_file(), stored.dump());
  UpdateControl control;
  auto without = install(control);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().kind(), ErrorKind::Net);

  write_file(runtime / "versions/1.20.1/1.20.1.jar", "a jar from before");
  UpdateControl again;
  auto with = install(again);
  ASSERT_TRUE(with) << with.error().display();
}

TEST_F(InstallMinecraft, MissingAssetIndexUsesTheVersionAsIndexId) {
  json stored = game.vanilla;
  stored.erase("assetIndex");
  write_file(version_file(), stored.dump());
  UpdateControl control;
  auto without = install(control);
  ASSERT_FALSE(without);

  // Without assetIndex the version 1.20.1 is used as index id, so the index must exist on disk;
  // the stored index is kept unchanged.
  write_file(runtime / "assets/indexes/1.20.1.json", R"({"objects":{}})");
  net.host().clear_requests();
  UpdateControl again;
  auto plan = install(again);
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->asset_index, "1.20.1");
  EXPECT_EQ(read_file(runtime / "assets/indexes/1.20.1.json"), R"({"objects":{}})");
}

TEST_F(InstallMinecraft, AssetHashesAsWrittenUpperCaseAccepted) {
  std::string bytes = "upper-case asset";
  std::string upper = test::sha1_hex(bytes);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string relative = fmt::format("{}/{}", upper.substr(0, 2), upper);
  net.serve("resources/" + relative, bytes);
  // Only a is valid: b has a non-hex 40th character, c has 41 characters, d a negative size and e
  // a fractional size. The install still succeeds and fetches only a, so bad entries are skipped.
  json index = {{"objects",
                 {{"a", {{"hash", upper}, {"size", bytes.size()}}},
                  {"b", {{"hash", upper.substr(0, 39) + "g"}, {"size", 1}}},
                  {"c", {{"hash", upper + "0"}, {"size", 1}}},
                  {"d", {{"hash", test::sha1_hex("x")}, {"size", -1}}},
                  {"e", {{"hash", test::sha1_hex("y")}, {"size", 1.5}}}}}};
  json stored = game.vanilla;
  stored["assetIndex"] = {{"id", "custom"}};
  write_file(version_file(), stored.dump());
  write_file(runtime / "assets/indexes/custom.json", index.dump());
  UpdateControl control;
  auto plan = install(control);
  ASSERT_TRUE(plan) << plan.error().display();
  // The object is stored under the hash as written, upper case in both the folder and the name.
  EXPECT_EQ(read_file(runtime / "assets/objects" / relative), bytes);
  size_t object_requests = 0;
  for (const auto& path : net.fetched())
    if (path.starts_with("resources/")) ++object_requests;
  EXPECT_EQ(object_requests, 1u);
}

// edit changes the stored version file; mc is the version the install asks for.
struct UnsafeCase {
  const char* name;
  std::function<void(json&)> edit;
  const char* mc;
};

class UnsafeVersionFile : public InstallMinecraft,
                          public ::testing::WithParamInterface<UnsafeCase> {};

// Names from a version file never take a path out of the runtime's folders.
TEST_P(UnsafeVersionFile, IsRefusedBeforeAnythingReachesTheDisk) {
  json stored = game.vanilla;
  GetParam().edit(stored);
  write_file(version_file(), stored.dump());
  UpdateControl control;
  auto plan = install(control, GetParam().mc);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), ErrorKind::Message);
  EXPECT_TRUE(plan.error().text().starts_with("Недопустимый путь в файле версии: "))
      << plan.error().text();
  // Nothing is fetched and nothing lands outside the runtime, so the path check comes first.
  EXPECT_TRUE(net.fetched().empty());
  EXPECT_FALSE(fs::exists(tmp / "evil.jar"));
  EXPECT_FALSE(fs::exists(tmp / "evil.json"));
}

void set_library_path(json& v, const std::string& path) {
  v["libraries"][0]["downloads"]["artifact"]["path"] = path;
}

// Covers library paths with leading or inner .., an absolute library path, asset index ids with ..
// or a slash, and a requested version that is .. or contains one. Each case's name becomes its
// test name.
INSTANTIATE_TEST_SUITE_P(
    Table, UnsafeVersionFile,
    ::testing::Values(
        UnsafeCase{"library_dotdot", [](json& v) { set_library_path(v, "../../evil.jar"); },
                   "1.20.1"},
        UnsafeCase{"library_inner_dotdot",
                   [](json& v) { set_library_path(v, "com/../../../evil.jar"); }, "1.20.1"},
        UnsafeCase{"library_absolute", [](json& v) { set_library_path(v, "/tmp/evil.jar"); },
                   "1.20.1"},
        UnsafeCase{"asset_index_dotdot", [](json& v) { v["assetIndex"]["id"] = "../../../evil"; },
                   "1.20.1"},
        UnsafeCase{"asset_index_slash", [](json& v) { v["assetIndex"]["id"] = "a/b"; }, "1.20.1"},
        UnsafeCase{"mc_dotdot", [](json&) {}, ".."},
        UnsafeCase{"mc_with_slash", [](json&) {}, "../1.20.1"}),
    [](const ::testing::TestParamInfo<UnsafeCase>& info) { return std::string(info.param.name); });

TEST(MakeDownloadItem, FallsBackPerMember) {
  // Each field falls back on its own: a numeric url becomes empty, a missing sha1 becomes none, a
  // negative or fractional size becomes 0, and a non-object gives all defaults. The sha1 text is
  // taken as given.
  auto item =
      make_download_item(json::parse(R"({"url":"https://x/y","sha1":"AB","size":12})"), "/d");
  EXPECT_EQ(item.url, "https://x/y");
  EXPECT_EQ(item.expected, ExpectedHash::sha1("AB"));
  EXPECT_EQ(item.size, 12u);
  EXPECT_EQ(item.dest, "/d");
  auto odd = make_download_item(json::parse(R"({"url":5,"size":-1})"), "/d");
  EXPECT_EQ(odd.url, "");
  EXPECT_EQ(odd.expected, ExpectedHash::none());
  EXPECT_EQ(odd.size, 0u);
  EXPECT_EQ(make_download_item(json::parse(R"({"size":2.5})"), "/d").size, 0u);
  auto none = make_download_item(json("text"), "/d");
  EXPECT_EQ(none.url, "");
  EXPECT_EQ(none.expected, ExpectedHash::none());
}

}  // namespace
}  // namespace zern
