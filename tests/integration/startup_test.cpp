#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/console_sink.h"
#include "app/settings_file.h"
#include "app/setup_hook.h"
#include "app/startup.h"
#include "auth/session.h"
#include "base/settings.h"
#include "base/threads.h"
#include "build_config.h"
#include "crash/crash_marker.h"
#include "crash/panic.h"
#include "fake_network/api_network.h"
#include "fake_network/test_reporter.h"
#include "log/log.h"
#include "net/api_client.h"
#include "report/crash_report.h"
#include "report/reporter.h"
#include "support/recording_shell.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// ---- settings at start-up: normalised, and written back only when that changed something ----

class StartupSettingsTest : public ::testing::Test {
 protected:
  // The limit of a machine with 16 GiB.
  static constexpr uint32_t kMaxRam = 16384 - 2048;
  fs::path root() const { return temp / "ZERN"; }
  fs::path file() const { return root() / "settings.json"; }
  TempDir temp;
};

TEST_F(StartupSettingsTest, NoFileOnABigMachineUsesTheDefaultsAndWritesNothing) {
  EXPECT_EQ(load_startup_settings(root(), kMaxRam), default_settings());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(StartupSettingsTest, NoFileOnASmallMachineCreatesItWithTheLowerMemory) {
  // A limit of 4096 MiB, below the default 6144.
  Settings loaded = load_startup_settings(root(), max_game_ram_mb(6144ull << 20));
  EXPECT_EQ(loaded.ram_mb, 4096u);
  auto written = parse_settings_file(read_file(file()));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, loaded);
}

struct NormaliseCase {
  const char* name;
  json file;
  std::function<void(Settings&)> expect;  // applied to the defaults
  bool rewritten;
};

TEST_F(StartupSettingsTest, EachRepairedValueRewritesTheFile) {
  const std::vector<NormaliseCase> cases = {
      {"unknown key only", {{"theme", "dark"}}, [](Settings&) {}, false},
      {"channel Beta", {{"channel", "Beta"}}, [](Settings& s) { s.channel = "stable"; }, true},
      {"channel beta", {{"channel", "beta"}}, [](Settings& s) { s.channel = "beta"; }, false},
      {"ram 1024", {{"ram_mb", 1024}}, [](Settings& s) { s.ram_mb = 2048; }, true},
      {"ram above", {{"ram_mb", 100000}}, [](Settings& s) { s.ram_mb = 16384 - 2048; }, true},
      {"width 100", {{"width", 100}}, [](Settings& s) { s.width = 320; }, true},
      {"height 99999", {{"height", 99999}}, [](Settings& s) { s.height = 4320; }, true},
      {"width 7681", {{"width", 7681}}, [](Settings& s) { s.width = 7680; }, true},
      {"http base", {{"api_base", "http://api.example.org"}}, [](Settings&) {}, true},
      {"data_dir empty", {{"data_dir", ""}}, [](Settings& s) { s.data_dir = ""; }, false},
      {"data_dir under /usr", {{"data_dir", "/usr/lib/zern"}}, [](Settings&) {}, true},
      {"java_path empty", {{"java_path", ""}}, [](Settings& s) { s.java_path = ""; }, false},
      {"java_path missing file", {{"java_path", "/nonexistent/bin/java"}}, [](Settings&) {}, true},
      {"agent in jvm_args", {{"jvm_args", "-javaagent:x.jar"}}, [](Settings&) {}, true},
  };
  for (const NormaliseCase& c : cases) {
    std::string text = c.file.dump(2);
    write_file(file(), text);
    Settings expected = default_settings();
    c.expect(expected);
    EXPECT_EQ(load_startup_settings(root(), kMaxRam), expected) << c.name;
    if (c.rewritten) {
      EXPECT_EQ(read_file(file()), settings_file_bytes(expected)) << c.name;
    } else {
      EXPECT_EQ(read_file(file()), text) << c.name;
    }
  }
}

TEST_F(StartupSettingsTest, AnInvalidFileGivesTheDefaultsAndStaysAsItIs) {
  for (const char* text : {"{", "[]x", R"({"ram_mb": "lots"})", R"({"width": 1, "width": 2})",
                           R"({"ram_mb": -5})", "null"}) {
    write_file(file(), text);
    EXPECT_EQ(load_startup_settings(root(), kMaxRam), default_settings()) << text;
    EXPECT_EQ(read_file(file()), text);
  }
}

TEST(StartupSettingsLine, AnEmptyDataDirPrintsAsNothingAndAnUnsetOneAsDash) {
  TempDir temp;
  ScopedEnv xdg("XDG_DATA_HOME", temp.path().string());
  reset_log_state();
  ASSERT_TRUE(open_log_file(temp / "data"));
  Settings s = default_settings();
  s.data_dir = "";
  log_settings(s, "load");
  std::string log = read_file(temp / "data" / "logs" / "launcher.log");
  EXPECT_NE(log.find("| load root=" + (temp / "ZERN").string() +
                     " api_base=" + std::string(ZERN_DEFAULT_API_BASE) +
                     " channel=stable data_dir= java_path=- " + "ram_mb=6144\n"),
            std::string::npos)
      << log;
  reset_log_state();
}

// ---- console sink ------------------------------------------------------------------------------

TEST(ConsoleSink, ColoursAreOffOnlyForANonEmptyNoColor) {
  struct Case {
    std::optional<std::string> value;
    bool colours;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, true},
                                         {"", true},
                                         {"1", false},
                                         {"yes please", false},
                                         {"\xff\xfe", true}}) {
    ScopedEnv env("NO_COLOR", c.value);
    EXPECT_EQ(console_colours_enabled(), c.colours) << c.value.value_or("<unset>");
  }
}

// ---- the whole start-up, in this process
// ---------------------------------------------------------

TEST(StartUp, PreparesEverythingInOrder) {
  TempDir temp;
  ScopedEnv xdg("XDG_DATA_HOME", (temp / "xdg").string());
  reset_log_state();
  fs::path root = temp / "xdg" / "ZERN";
  fs::path data = temp / "data";
  write_file(root / "settings.json", json{{"channel", "Beta"}, {"data_dir", data.string()}}.dump());
  write_file(root / "native-crash.marker", "signal=11\n");
  write_file(data / "logs" / "launcher.log", "previous run line\n");

  StartupState state = start_up("webkitgtk 9.8.7", test::test_seams());

  // The previous crash, with the previous run's log, and the marker gone.
  ASSERT_TRUE(state.pending_crash);
  EXPECT_EQ(state.pending_crash->marker_text, "signal=11");
  EXPECT_EQ(state.pending_crash->previous_log_tail, "previous run line\n");
  EXPECT_FALSE(fs::exists(root / "native-crash.marker"));
  EXPECT_EQ(std::string(crash_marker_path()), (root / "native-crash.marker").string());

  // Settings repaired and written back.
  auto file = parse_settings_file(read_file(root / "settings.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->channel, "stable");

  // The log: the queued lines follow the header, then the start-up lines.
  std::string log = read_file(data / "logs" / "launcher.log");
  std::vector<std::string> in_order = {
      "previous run line\n# ZERN launcher v0.2.9",
      "INFO  [settings] v0.2.9 linux/x86_64 | save root=",
      "INFO  [settings] v0.2.9 linux/x86_64 | load root=" + data.string(),
      "INFO  [settings] v0.2.9 linux/x86_64 | startup root=" + data.string(),
      "INFO  [launcher] v0.2.9 linux/x86_64 | start v0.2.9\n",
      "INFO  [launcher] v0.2.9 linux/x86_64 | webkitgtk 9.8.7\n"};
  size_t at = 0;
  for (const std::string& piece : in_order) {
    size_t found = log.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\n---\n" << log;
    at = found + piece.size();
  }

  // Client id, report context, App, panic hook.
  std::string id = read_file(data / ".client_id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_TRUE(reporter_context_is_set());
  ASSERT_TRUE(state.app);
  EXPECT_EQ(state.app->current_settings.copy(), *file);
  EXPECT_EQ(state.app->api_client.copy().base, ZERN_DEFAULT_API_BASE);
  EXPECT_EQ(state.app->auth_state.dir.copy(), data);
  EXPECT_FALSE(state.app->auth_state.session.copy().has_value());
  EXPECT_TRUE(state.app->running_ops.lock()->empty());
  EXPECT_FALSE(state.app->flags->game_running);
  EXPECT_FALSE(state.app->flags->updating_launcher);
  EXPECT_TRUE(panic_hook_installed());
  struct sigaction pipe_action {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe_action), 0);
  EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);

  // A second start-up in the same process keeps the first marker path and client id.
  TempDir other;
  ScopedEnv xdg2("XDG_DATA_HOME", other.path().string());
  StartupState again = start_up(std::nullopt, test::test_seams());
  EXPECT_FALSE(again.pending_crash);
  EXPECT_EQ(std::string(crash_marker_path()), (root / "native-crash.marker").string());
  EXPECT_FALSE(fs::exists(other / "ZERN" / ".client_id"));

  wait_for_pending_reports(std::chrono::seconds(5));
  reset_log_state();
}

TEST(StartUp, AFifoAsTheLogNeitherHoldsTheStartNorBecomesTheLog) {
  TempDir temp;
  ScopedEnv xdg("XDG_DATA_HOME", (temp / "xdg").string());
  reset_log_state();
  fs::path root = temp / "xdg" / "ZERN";
  fs::create_directories(root / "logs");
  write_file(root / "native-crash.marker", "signal=11\n");
  fs::path fifo = root / "logs" / "launcher.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // The previous log is read for the crash, then opened as the new log: neither may wait.
  StartupState state;
  ::testing::internal::CaptureStderr();
  const bool in_time = test::finishes_without_fifo_peer(
      fifo, [&] { state = start_up(std::nullopt, test::test_seams()); });
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(in_time) << "the start-up waited on the FIFO";
  ASSERT_TRUE(state.app);
  ASSERT_TRUE(state.pending_crash);
  EXPECT_EQ(state.pending_crash->previous_log_tail, "");
  EXPECT_EQ(current_log_folder(), std::nullopt);
  EXPECT_NE(stderr_text.find("zern-launcher: the launcher log cannot be opened: "),
            std::string::npos)
      << stderr_text;

  wait_for_pending_reports(std::chrono::seconds(5));
  reset_log_state();
}

// A log file with another name besides is not the launcher's own: a hard link planted at any of
// the log's names (to a private key, say) gets no line of the log, and no report of the start
// carries what it holds, neither the crash report with the previous log nor a routine one.
TEST(StartUp, ALogFileWithAnotherNameIsNeitherWrittenNorReported) {
  test::ApiNetwork net;
  TempDir reports;
  test::use_fake_reporter(net, reports.path(), "client-start-02");
  constexpr std::string_view kSecret =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAE\n"
      "-----END OPENSSH PRIVATE KEY-----\n";
  for (const char* name : {"launcher.log", "launcher.1.log", "launcher.2.log"}) {
    for (const bool crashed : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {} a crash marker", name, crashed ? "with" : "without"));
      TempDir temp;
      ScopedEnv xdg("XDG_DATA_HOME", (temp / "xdg").string());
      reset_log_state();
      const fs::path root = temp / "xdg" / "ZERN";
      const fs::path data = temp / "data";
      const fs::path key = temp / "id_ed25519";
      write_file(key, kSecret);
      write_file(root / "settings.json",
                 json{{"data_dir", data.string()}, {"api_base", net.url()}}.dump());
      if (crashed) write_file(root / "native-crash.marker", "signal=11\n");
      fs::create_directories(data / "logs");
      fs::create_hard_link(key, data / "logs" / name);
      const size_t reports_before = net.reports().size();

      StartupState state = start_up(std::nullopt, test::test_seams());
      ASSERT_TRUE(state.app);
      ASSERT_EQ(state.pending_crash.has_value(), crashed);
      if (crashed) {
        EXPECT_EQ(state.pending_crash->previous_log_tail, "");
        report_previous_crash(state.pending_crash->marker_text,
                              state.pending_crash->previous_log_tail);
      }
      auto_report_error("error", "launcher", "a routine error after the start");
      ASSERT_TRUE(wait_for_pending_reports(std::chrono::seconds(20)));

      EXPECT_EQ(read_file(key), kSecret);
      const std::string log = read_file(data / "logs" / "launcher.log");
      EXPECT_NE(log.find("| start v0.2.9\n"), std::string::npos) << log;
      // The planted name may have moved with the rotation; every other file is a log.
      for (const auto& entry : fs::directory_iterator(data / "logs")) {
        if (fs::equivalent(entry.path(), key)) continue;
        EXPECT_EQ(read_file(entry.path()).find("PRIVATE KEY"), std::string::npos)
            << entry.path() << " is a log of the launcher";
      }
      const auto sent = net.reports();
      ASSERT_EQ(sent.size() - reports_before, crashed ? 2u : 1u);
      for (size_t i = reports_before; i < sent.size(); ++i) {
        const std::string body = sent[i].dump();
        EXPECT_NE(body.find("start v0.2.9"), std::string::npos) << "the log's tail: " << body;
        EXPECT_EQ(body.find("PRIVATE KEY"), std::string::npos) << body;
      }
      state = {};
      reset_log_state();
    }
  }
}

TEST(FailedStart, EndsAsAPanicOfTheMainThreadWith101) {
  TempDir temp;
  test::ApiNetwork net;
  test::use_fake_reporter(net, temp.path(), "client-start-01");
  reset_log_state();
  ASSERT_TRUE(open_log_file(temp / "data"));
  const fs::path log = temp / "data" / "logs" / "launcher.log";

  // Before the panic hook (the application id could not be registered): standard error only.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(end_failed_start("cannot register the application: denied"), 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zern-launcher: error while running ZERN launcher: cannot register the application: "
            "denied\n");
  EXPECT_EQ(read_file(log).find("panic"), std::string::npos);

  // After it (the application context could not be built): logged and reported as a panic.
  install_panic_hook(send_panic_report);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(end_failed_start("the embedded page has no index.html"), 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zern-launcher: error while running ZERN launcher: the embedded page has no "
            "index.html\n");
  const std::string text = read_file(log);
  EXPECT_NE(text.find("ERROR [panic] v0.2.9 linux/x86_64 | panic at "), std::string::npos) << text;
  EXPECT_NE(text.find(": error while running ZERN launcher: the embedded page has no index.html\n"),
            std::string::npos)
      << text;
  ASSERT_TRUE(wait_for_pending_reports(std::chrono::seconds(20)));
  auto reports = net.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["kind"], "crash");
  EXPECT_EQ(reports[0]["source"], "panic");
  EXPECT_NE(reports[0]["message"].get<std::string>().find(
                "error while running ZERN launcher: the embedded page has no index.html"),
            std::string::npos);
  reset_log_state();
}

// ---- the setup hook -----------------------------------------------------------------------------

class SetupHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_log_state();
    ASSERT_TRUE(open_log_file(temp / "logs-home"));
  }
  void TearDown() override {
    wait_for_pending_reports(std::chrono::seconds(5));
    reset_log_state();
  }
  std::string log() const { return read_file(temp / "logs-home" / "logs" / "launcher.log"); }
  TempDir temp;
  test::RecordingShell shell;
};

TEST_F(SetupHookTest, CrashNoticeThenAssetScope) {
  ScopedEnv xdg("XDG_DATA_HOME", (temp / "xdg").string());
  Settings settings = default_settings();
  settings.data_dir = "";
  auto app =
      test::make_test_app(build_http_client(settings.api_base), temp / "xdg" / "ZERN", settings);
  ThreadOwner tasks;
  setup_hook(shell, *app, tasks, PendingCrash{"signal=7", "old tail"});
  EXPECT_EQ(tasks.count(), 1u) << "the self-update task waits for its first look";

  ASSERT_EQ(shell.allowed().size(), 1u);
  EXPECT_EQ(shell.allowed()[0], temp / "xdg" / "ZERN");
  EXPECT_NE(log().find("ERROR [crash] v0.2.9 linux/x86_64 | Лаунчер аварийно завершился в "
                       "прошлый раз (SIGBUS, signal=7)\n"),
            std::string::npos)
      << log();
}

TEST_F(SetupHookTest, NoCrashWritesNothingButStillWidensTheScope) {
  Settings settings = default_settings();
  settings.data_dir = (temp / "games").string();
  auto app = test::make_test_app(build_http_client(settings.api_base), temp / "games", settings);
  ThreadOwner tasks;
  setup_hook(shell, *app, tasks, std::nullopt);
  ASSERT_EQ(shell.allowed().size(), 1u);
  EXPECT_EQ(shell.allowed()[0], temp / "games");
  EXPECT_EQ(log().find("[crash]"), std::string::npos);
}

}  // namespace
}  // namespace zern
