#include "minecraft/forge.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/digest.h"
#include "fake_network/game_services.h"
#include "log/log.h"
#include "support/test_support.h"
#include "support/trusting_http_client.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::GameNetwork;
using test::read_file;
using test::SampleGame;
using test::TempDir;
using test::write_file;

// The text a failed installer run must give both as the error message and through
// user_error_texts.
constexpr const char* kInstallerFailed =
    "Не удалось установить Forge. Отправь отчёт — лог установщика уже сохранён.";

// One call of services.report_forge_failure: message is the failure summary built from the output
// tails, extra is the whole installer log as written to disk.
struct Report {
  std::string message;
  std::string extra;
};

class InstallForge : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path runtime = tmp / "runtime";
  GameNetwork net;
  std::shared_ptr<const HttpClient> client = test::trusting_http_client();
  PartFiles parts;
  SampleGame game = net.add_sample_game(ZERN_TEST_FORGE_STAND_IN_JAR);
  GameServices services = net.services();
  std::mutex mutex;
  // Filled only by the report_forge_failure callback, which appends under mutex.
  std::vector<Report> reports;
  // The request path of the installer on the fake host; tests count requests and set faults by
  // this key.
  std::string installer_path =
      "forge/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar";

  // The log state is reset before open_log_file, so each test writes launcher.log under its own
  // tmp; TearDown resets it again so the next test does not inherit it.
  void SetUp() override {
    services.report_forge_failure = [this](const std::string& message, const std::string& extra) {
      std::lock_guard lock(mutex);
      reports.push_back({message, extra});
    };
    fs::create_directories(runtime);
    reset_log_state();
    ASSERT_TRUE(open_log_file(tmp.path()));
  }
  void TearDown() override { reset_log_state(); }

  // A fresh UpdateControl for each call. The digest is passed as given, so tests can pass nullopt,
  // an empty string or a malformed value.
  Result<json> install(std::optional<std::string> sha, fs::path java = ZERN_TEST_REAL_JAVA) {
    UpdateControl control;
    return install_forge(runtime, java, game.mc, game.forge, sha, *client, parts, control,
                         services);
  }
  // The usual case: the correct installer digest and the real Java.
  Result<json> install() { return install(game.installer_sha256); }
  // The version JSON the installer must produce; when it already exists, install needs neither a
  // digest nor the installer.
  fs::path forge_file() const {
    return runtime / "versions" / game.version_id / (game.version_id + ".json");
  }
  std::string launcher_log() const { return read_file(tmp / "logs" / "launcher.log"); }
};

// Five bad digests: none, empty, one character short, one extra, and a non-hex first character.
// Each must fail with the same message before any request or file write.
TEST_F(InstallForge, DigestIsRequiredBeforeAnyRequest) {
  std::string good = game.installer_sha256;
  for (std::optional<std::string> sha :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional(good.substr(1)),
        std::optional(good + "0"), std::optional("g" + good.substr(1))}) {
    auto got = install(sha);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              LauncherError::message(
                  "Нет SHA-256 установщика Forge в подписанном манифесте — установка запрещена"));
  }
  EXPECT_TRUE(net.fetched().empty());
  EXPECT_FALSE(fs::exists(runtime / "launcher_profiles.json"));
}

// A well-formed digest of other content: the download is rejected as HashMismatch and nothing is
// saved, run or logged.
TEST_F(InstallForge, InstallerWithAnotherDigestIsNeverRun) {
  test::prepare_forge_stand_in(runtime, game);
  auto got = install(sha256_hex("another installer"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::HashMismatch);
  EXPECT_FALSE(fs::exists(runtime / "forge-1.20.1-47.2.0-installer.jar"));
  EXPECT_FALSE(fs::exists(runtime / "forge-installer.log"));
  EXPECT_FALSE(fs::exists(forge_file()));
}

TEST_F(InstallForge, SuccessfulRunInstallsAndKeepsARedactedLog) {
  test::prepare_forge_stand_in(runtime, game);
  test::ScopedEnv ld("LD_LIBRARY_PATH", "/zern-test/not-for-java");
  std::string upper = game.installer_sha256;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // An uppercase digest still matches, so the hex comparison ignores case.
  auto got = install(upper);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, game.forge_version);

  EXPECT_EQ(net.host().requests_for(installer_path).size(), 1u);
  fs::path installer = runtime / "forge-1.20.1-47.2.0-installer.jar";
  EXPECT_EQ(read_file(installer), read_file(ZERN_TEST_FORGE_STAND_IN_JAR));
  EXPECT_EQ(read_file(runtime / "launcher_profiles.json"), R"({"profiles":{}})");

  fs::path canonical_runtime = fs::canonical(runtime);
  std::string log = read_file(runtime / "forge-installer.log");
  EXPECT_TRUE(log.starts_with(fmt::format(
      "cmd: java -jar {} --installClient {}\nstatus: exit status: 0\n--- stdout ---\n"
      "args: --installClient {}\ncwd: {}\nLD_LIBRARY_PATH unset\n{}\n",
      fs::canonical(installer).string(), runtime.string(), runtime.string(),
      canonical_runtime.string(), redact_secrets("access_token=stand-in-secret-value"))))
      << log;
  EXPECT_TRUE(log.ends_with("\n--- stderr ---\n\n")) << log;
  EXPECT_EQ(log.find("stand-in-secret-value"), std::string::npos);
  EXPECT_TRUE(reports.empty());

  std::string launcher = launcher_log();
  EXPECT_NE(launcher.find(fmt::format("[forge] v0.2.9 linux/x86_64 | installer start mc=1.20.1 "
                                      "forge=47.2.0 java={}",
                                      ZERN_TEST_REAL_JAVA)),
            std::string::npos)
      << launcher;
  EXPECT_NE(launcher.find("installer done mc=1.20.1 forge=47.2.0; log=runtime/forge-installer.log"),
            std::string::npos);

  // Forge's libraries with a URL are in place; the one without is not fetched.
  EXPECT_TRUE(fs::exists(runtime / "libraries/com/example/shared/2.0/shared-2.0.jar"));
  // A Forge library entry without a URL is skipped rather than fetched.
  EXPECT_FALSE(fs::exists(runtime / "libraries/net/minecraftforge/forge"));
}

TEST_F(InstallForge, EndlessInstallerBodyStopsAtItsLimitAndIsNeverRun) {
  // An endless body: the download must stop at kInstallerSizeLimit and leave no installer file
  // behind.
  net.host().set_faults(installer_path, {.endless = true});
  auto got = install();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Net);
  for (const auto& request : net.host().requests_for(installer_path))
    EXPECT_LT(request.bytes_sent, kInstallerSizeLimit + test::bytes_in_flight_allowance());
  for (const auto& entry : fs::directory_iterator(runtime))
    EXPECT_EQ(entry.path().string().find("installer"), std::string::npos) << entry.path();
  EXPECT_FALSE(fs::exists(forge_file()));
}

TEST_F(InstallForge, PresentVersionFileNeedsNoDigestAndNoInstaller) {
  write_file(forge_file(), game.forge_version.dump());
  auto got = install(std::nullopt);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(net.host().requests_for(installer_path).empty());
  EXPECT_FALSE(fs::exists(runtime / "forge-installer.log"));
  EXPECT_TRUE(fs::exists(runtime / "libraries/com/example/shared/2.0/shared-2.0.jar"));
}

// launcher_profiles.json is written only when absent; an existing one keeps its content.
TEST_F(InstallForge, ExistingProfilesFileIsLeftAlone) {
  test::prepare_forge_stand_in(runtime, game);
  write_file(runtime / "launcher_profiles.json", R"({"profiles":{"mine":{}}})");
  ASSERT_TRUE(install());
  EXPECT_EQ(read_file(runtime / "launcher_profiles.json"), R"({"profiles":{"mine":{}}})");
}

TEST_F(InstallForge, FailedRunGivesTheFailureTextReportAndLog) {
  test::prepare_forge_stand_in(runtime, game, "fail");
  auto got = install();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), LauncherError::message(kInstallerFailed));
  EXPECT_EQ(user_error_texts(got.error()), kInstallerFailed);

  std::string expected =
      "Установщик Forge завершился с ошибкой:\nexit status: 1\n"
      "--- stderr (tail) ---\n";
  for (int i = 27; i <= 40; ++i) expected += fmt::format("err line {}\n", i);
  expected += redact_secrets("token=stand-in-secret-value") + "\n--- stdout (tail) ---\n";
  for (int i = 6; i <= 20; ++i) expected += fmt::format("out line {}{}", i, i < 20 ? "\n" : "");

  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, expected);
  EXPECT_EQ(reports[0].extra, read_file(runtime / "forge-installer.log"));
  EXPECT_EQ(reports[0].extra.find("stand-in-secret-value"), std::string::npos);
  EXPECT_NE(reports[0].extra.find("status: exit status: 1\n"), std::string::npos);

  std::string launcher = launcher_log();
  EXPECT_NE(launcher.find("ERROR [forge]"), std::string::npos);
  EXPECT_NE(launcher.find("err line 40"), std::string::npos);
  EXPECT_EQ(launcher.find("stand-in-secret-value"), std::string::npos);

  // The next call takes the installer on disk and runs it again.
  test::prepare_forge_stand_in(runtime, game, "ok");
  auto again = install();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(net.host().requests_for(installer_path).size(), 1u);
}

// Exit status 0 without a version file counts as an Io error and sends no report.
TEST_F(InstallForge, SuccessWithoutVersionFileIsAnIoError) {
  test::prepare_forge_stand_in(runtime, game, "nofile");
  auto got = install();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(reports.empty());
}

TEST_F(InstallForge, JavaThatCannotStartIsAnIoError) {
  test::prepare_forge_stand_in(runtime, game);
  // A Java path that does not exist fails to start and is reported as Io.
  auto got = install(game.installer_sha256, tmp / "no-java" / "bin" / "java");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Io);
}

TEST_F(InstallForge, LibraryPathOutsideTheLibrariesIsRefused) {
  json forge = game.forge_version;
  // A library path that climbs out of the libraries directory is refused before any download.
  forge["libraries"][0]["downloads"]["artifact"]["path"] = "../../evil.jar";
  write_file(forge_file(), forge.dump());
  auto got = install(std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            LauncherError::message("Недопустимый путь в файле версии: ../../evil.jar"));
  EXPECT_TRUE(net.fetched().empty());
}

TEST_F(InstallForge, ForgeVersionWithUnsafeCharactersIsRefused) {
  UpdateControl control;
  // Slashes and ".." in the Forge version are refused as a Message error, before any request.
  auto got = install_forge(runtime, ZERN_TEST_REAL_JAVA, game.mc, "47/../../x",
                           game.installer_sha256, *client, parts, control, services);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Message);
  EXPECT_TRUE(net.fetched().empty());
}

// --- pieces -----------------------------------------------------------------------------------

struct TailCase {
  const char* name;
  std::string text;
  size_t n;
  // The last n lines of text, newest first.
  std::vector<std::string> newest_first;
};

class TailLines : public ::testing::TestWithParam<TailCase> {};

TEST_P(TailLines, Splits) {
  EXPECT_EQ(tail_lines(GetParam().text, GetParam().n), GetParam().newest_first);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TailLines,
    ::testing::Values(TailCase{"empty", "", 15, {}},
                      TailCase{"one_without_newline", "a", 15, {"a"}},
                      TailCase{"final_newline_starts_nothing", "a\nb\n", 15, {"b", "a"}},
                      TailCase{"crlf", "a\r\nb\r\n", 15, {"b", "a"}},
                      TailCase{"cr_not_before_newline_stays", "a\r\nb\r", 15, {"b\r", "a"}},
                      TailCase{"empty_lines_count", "a\n\n\nb", 15, {"b", "", "", "a"}},
                      TailCase{"only_newline", "\n", 15, {""}},
                      TailCase{"last_n", "1\n2\n3\n4\n", 2, {"4", "3"}}),
    [](const ::testing::TestParamInfo<TailCase>& info) { return std::string(info.param.name); });

// Turns a newest-first tail back into text order after the existing entries.
TEST(AppendReversed, PutsTheTailInTextOrder) {
  std::vector<std::string> list{"head"};
  append_reversed(list, {"3", "2", "1"});
  EXPECT_EQ(list, (std::vector<std::string>{"head", "1", "2", "3"}));
}

// An exit gives its code; a signal gives its number and name, plus a marker when a core was
// dumped.
TEST(ChildStatusText, ExitAndSignals) {
  ChildOutcome exited;
  exited.exited = true;
  exited.exit_code = 3;
  EXPECT_EQ(child_status_text(exited), "exit status: 3");
  ChildOutcome killed;
  killed.term_signal = 9;
  EXPECT_EQ(child_status_text(killed), "signal: 9 (SIGKILL)");
  ChildOutcome aborted;
  aborted.term_signal = 6;
  aborted.core_dumped = true;
  EXPECT_EQ(child_status_text(aborted), "signal: 6 (SIGABRT) (core dumped)");
}

TEST(LibraryItem, NeedsRulesArtifactUrlAndPath) {
  fs::path libs = "/rt/libraries";
  auto make = [](const char* text) { return json::parse(text); };
  auto item = library_item(
      make(
          R"({"downloads":{"artifact":{"path":"a/b.jar","url":"https://x/b","sha1":"AA","size":3}}})"),
      libs);
  // The outer Result reports parse errors; the inner value is empty for entries that yield nothing
  // to download.
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->dest, "/rt/libraries/a/b.jar");
  EXPECT_EQ((*item)->expected, ExpectedHash::sha1("AA"));
  EXPECT_EQ((*item)->size, 3u);
  // A missing or empty url, a missing path, no artifact, any rules key or a non-object entry all
  // yield nothing, without an error.
  for (const char* none :
       {R"({"downloads":{"artifact":{"path":"a/b.jar","url":""}}})",
        R"({"downloads":{"artifact":{"path":"a/b.jar"}}})",
        R"({"downloads":{"artifact":{"url":"https://x/b"}}})",
        R"({"downloads":{"classifiers":{}}})",
        R"({"rules":[],"downloads":{"artifact":{"path":"a/b.jar","url":"https://x/b"}}})",
        R"("text")"}) {
    auto got = library_item(make(none), libs);
    ASSERT_TRUE(got) << none;
    EXPECT_FALSE(*got) << none;
  }
  auto no_sha = library_item(
      make(R"({"downloads":{"artifact":{"path":"a/b.jar","url":"https://x/b","size":-2}}})"), libs);
  ASSERT_TRUE(no_sha && *no_sha);
  EXPECT_EQ((*no_sha)->expected, ExpectedHash::none());
  EXPECT_EQ((*no_sha)->size, 0u);
  // A libraries value that is not an array gives an empty list, not an error.
  auto list = collect_library_items(json("not a list"), libs);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

}  // namespace
}  // namespace zern
