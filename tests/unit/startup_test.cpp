/*
 * Tests the launcher's start-up: settings loaded, repaired and written back only when a repair
 * changed them, the console colour switch, the whole start_up sequence in this process, the setup
 * hook, and the ViewTransitions workaround driven through a fake feature API. Many tests touch
 * process-wide state (log state, default secret store, memory override, environment variables), so
 * each sets what it needs and resets it before it ends. The WebKit tests replace the engine's
 * functions with lambdas that reach a fake feature list through a static pointer.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/run.h"
#include "app/settings.h"
#include "app/setup_hook.h"
#include "app/shell_services.h"
#include "auth/secret_store.h"
#include "build_config.h"
#include "crash/crash_marker.h"
#include "crash/panic.h"
#include "log/log.h"
#include "net/api_client.h"
#include "report/reporter.h"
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
  // Fixing total memory at 16 GiB makes the RAM cap predictable; TearDown clears the override so
  // later tests see the real machine again.
  void SetUp() override { override_total_memory_bytes(16ull << 30); }
  void TearDown() override { override_total_memory_bytes(std::nullopt); }
  fs::path root() const { return temp / "ZERN"; }
  fs::path file() const { return root() / "settings.json"; }
  TempDir temp;
};

// On 16 GiB the defaults need no repair, so nothing is created on disk.
TEST_F(StartupSettingsTest, NoFileOnABigMachineUsesTheDefaultsAndWritesNothing) {
  EXPECT_EQ(load_startup_settings(root()), default_settings());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(StartupSettingsTest, NoFileOnASmallMachineCreatesItWithTheLowerMemory) {
  override_total_memory_bytes(6144ull << 20);  // limit 4096 MiB, below the default 6144
  // Total 6144 MiB less 2048 gives the 4096 MiB cap; the default 6144 is lowered to it, and
  // because a value changed the file is written.
  Settings loaded = load_startup_settings(root());
  EXPECT_EQ(loaded.ram_mb, 4096u);
  auto written = parse_settings_file(read_file(file()));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, loaded);
}

// `expect` turns a copy of the defaults into what loading should give; `rewritten` says whether
// the file should then hold the serialised result or its original text.
struct NormaliseCase {
  const char* name;
  json file;
  std::function<void(Settings&)> expect;  // applied to the defaults
  bool rewritten;
};

TEST_F(StartupSettingsTest, EachRepairedValueRewritesTheFile) {
  // Kept values and unknown keys leave the file byte for byte; a repaired one rewrites it. Numbers
  // are clamped: RAM 1024 rises to 2048 and 100000 falls to 16384 - 2048 = 14336 on the 16 GiB
  // machine, width 100 rises to 320, 7681 falls to 7680, height 99999 falls to 4320. "Beta" is
  // expected to become "stable" while "beta" stays, and the rejected base, data_dir, java_path and
  // jvm_args fall back to the defaults.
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
  // Every case overwrites the same file, so a rewrite from one case cannot leak into the next.
  for (const NormaliseCase& c : cases) {
    std::string text = c.file.dump(2);
    write_file(file(), text);
    Settings expected = default_settings();
    c.expect(expected);
    EXPECT_EQ(load_startup_settings(root()), expected) << c.name;
    if (c.rewritten) {
      EXPECT_EQ(read_file(file()), settings_file_bytes(expected)) << c.name;
    } else {
      EXPECT_EQ(read_file(file()), text) << c.name;
    }
  }
}

// Broken syntax, trailing text, a wrong type, a duplicate key, a negative number and null all give
// the defaults, and the unreadable file is left untouched rather than replaced.
TEST_F(StartupSettingsTest, AnInvalidFileGivesTheDefaultsAndStaysAsItIs) {
  for (const char* text : {"{", "[]x", R"({"ram_mb": "lots"})", R"({"width": 1, "width": 2})",
                           R"({"ram_mb": -5})", "null"}) {
    write_file(file(), text);
    EXPECT_EQ(load_startup_settings(root()), default_settings()) << text;
    EXPECT_EQ(read_file(file()), text);
  }
}

// The root printed is XDG_DATA_HOME/ZERN; an empty data_dir leaves nothing after "data_dir=",
// while the unset java_path prints as "-". The log state is reset on both ends so the open log
// file does not carry into other tests.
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

// ---- console sink and the web engine's version ------------------------------------------------

TEST(ConsoleSink, ColoursAreOffOnlyForANonEmptyNoColor) {
  struct Case {
    std::optional<std::string> value;
    bool colours;
  };
  // Unset and empty keep colours and both plain text values turn them off; the last, non-empty
  // case is still expected to keep colours on.
  for (const Case& c : std::vector<Case>{{std::nullopt, true},
                                         {"", true},
                                         {"1", false},
                                         {"yes please", false},
                                         {"\xff\xfe", true}}) {
    ScopedEnv env("NO_COLOR", c.value);
    EXPECT_EQ(console_colours_enabled(), c.colours) << c.value.value_or("<unset>");
  }
}

TEST(WebKitVersion, NoLineWithoutTheLibrary) {
  // The unit tests do not load WebKitGTK.
  EXPECT_EQ(webkit_version_line(), std::nullopt);
}

// ---- the whole start-up, in this process
// ---------------------------------------------------------

TEST(StartUp, PreparesEverythingInOrder) {
  // XDG_DATA_HOME puts the root under temp/xdg/ZERN, while the settings move the data directory to
  // temp/data, so the test can tell which files land where.
  TempDir temp;
  ScopedEnv xdg("XDG_DATA_HOME", (temp / "xdg").string());
  override_total_memory_bytes(16ull << 30);
  set_default_secret_store(std::make_shared<MemorySecretStore>());
  reset_log_state();
  fs::path root = temp / "xdg" / "ZERN";
  fs::path data = temp / "data";
  // "Beta" forces a repair, so start-up writes the settings back and logs a save line.
  write_file(root / "settings.json", json{{"channel", "Beta"}, {"data_dir", data.string()}}.dump());
  // A crash marker at the root and a log in the data directory stand for a run that crashed;
  // start-up should pick up both.
  write_file(root / "native-crash.marker", "signal=11\n");
  write_file(data / "logs" / "launcher.log", "previous run line\n");

  StartupState state = start_up();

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
  // Each piece is searched for after the end of the previous match, so order is checked, not only
  // presence: the old log is kept and the header appended after it, then the save, load and
  // startup lines, then the start line.
  std::vector<std::string> in_order = {
      "previous run line\n# ZERN launcher v0.2.9",
      "INFO  [settings] v0.2.9 linux/x86_64 | save root=",
      "INFO  [settings] v0.2.9 linux/x86_64 | load root=" + data.string(),
      "INFO  [settings] v0.2.9 linux/x86_64 | startup root=" + data.string(),
      "INFO  [launcher] v0.2.9 linux/x86_64 | start v0.2.9\n"};
  size_t at = 0;
  for (const std::string& piece : in_order) {
    size_t found = log.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\n---\n" << log;
    at = found + piece.size();
  }
  // The unit tests load no WebKitGTK, so no engine version line is expected.
  EXPECT_EQ(log.find("webkitgtk"), std::string::npos);

  // Client id, report context, App, panic hook.
  std::string id = read_file(data / ".client_id");
  // The client id is 32 lowercase hex characters, stored in the data directory, not the root.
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
  // SIGPIPE is expected to be ignored, so a write to a closed pipe or socket returns an error
  // instead of ending the process.
  struct sigaction pipe_action {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe_action), 0);
  EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);

  // A second start-up in the same process keeps the first marker path and client id.
  TempDir other;
  // A second start-up under another XDG root must find no crash, keep the first marker path and
  // write no new client id there.
  ScopedEnv xdg2("XDG_DATA_HOME", other.path().string());
  StartupState again = start_up();
  EXPECT_FALSE(again.pending_crash);
  EXPECT_EQ(std::string(crash_marker_path()), (root / "native-crash.marker").string());
  EXPECT_FALSE(fs::exists(other / "ZERN" / ".client_id"));

  // Reports still in flight get up to five seconds before the global log, secret store and memory
  // override are reset under them.
  wait_for_pending_reports(std::chrono::seconds(5));
  reset_log_state();
  set_default_secret_store(nullptr);
  override_total_memory_bytes(std::nullopt);
}

// ---- the setup hook and the WebKit workaround ---------------------------------------------------

class HookShell : public ShellServices {
 public:
  void emit(const std::string&, const nlohmann::ordered_json&) override {}
  Status allow_asset_dir(const fs::path& dir) override {
    allowed.push_back(dir);
    return {};
  }
  Status open_path(const fs::path&) override { return {}; }
  Status open_url(const std::string&) override { return {}; }
  void focus_main_window() override {}
  void set_main_window_visible(bool) override {}
  // Counts each request; without a window the callback is never run, otherwise it gets a null
  // view.
  bool with_main_web_view(const std::function<void(void*)>& fn) override {
    ++web_view_requests;
    if (!has_window) return false;
    fn(nullptr);
    return true;
  }
  std::vector<fs::path> allowed;
  int web_view_requests = 0;
  bool has_window = true;
};

class SetupHookTest : public ::testing::Test {
 protected:
  // Each test's log goes to a file of its own under logs-home, so log() reads only this test's
  // lines.
  void SetUp() override {
    reset_log_state();
    ASSERT_TRUE(open_log_file(temp / "logs-home"));
  }
  void TearDown() override {
    // Pending reports are waited for before the log state is reset, as they may still write to it.
    wait_for_pending_reports(std::chrono::seconds(5));
    reset_log_state();
  }
  std::string log() const { return read_file(temp / "logs-home" / "logs" / "launcher.log"); }
  TempDir temp;
};

TEST_F(SetupHookTest, WorkaroundThenCrashNoticeThenAssetScope) {
  ScopedEnv xdg("XDG_DATA_HOME", (temp / "xdg").string());
  set_default_secret_store(std::make_shared<MemorySecretStore>());
  Settings settings = default_settings();
  settings.data_dir = "";
  // With data_dir empty, the App's directory xdg/ZERN is what the asset scope must widen to.
  App app(build_http_client(settings.api_base), temp / "xdg" / "ZERN", settings);
  HookShell shell;
  setup_hook(shell, app, PendingCrash{"signal=7", "old tail"});
  set_default_secret_store(nullptr);

  // The hook asks for the web view once; with the real engine absent its settings function is
  // missing, which gives the webkit warning checked below.
  EXPECT_EQ(shell.web_view_requests, 1);
  ASSERT_EQ(shell.allowed.size(), 1u);
  EXPECT_EQ(shell.allowed[0], temp / "xdg" / "ZERN");
  std::string text = log();
  size_t webkit = text.find(
      "WARN  [webkit] v0.2.9 linux/x86_64 | ViewTransitions not disabled: "
      "webkit_web_view_get_settings\n");
  size_t crash = text.find(
      "ERROR [crash] v0.2.9 linux/x86_64 | Лаунчер аварийно завершился в "
      "прошлый раз (SIGBUS, signal=7)\n");
  ASSERT_NE(webkit, std::string::npos) << text;
  ASSERT_NE(crash, std::string::npos) << text;
  // The workaround runs before the crash notice, so its line comes first in the log.
  EXPECT_LT(webkit, crash);
}

// Without a window and without a crash no webkit or crash line is written, yet the asset scope
// still widens to the configured data_dir.
TEST_F(SetupHookTest, NoWindowAndNoCrashWriteNothingButStillWidenTheScope) {
  Settings settings = default_settings();
  settings.data_dir = (temp / "games").string();
  set_default_secret_store(std::make_shared<MemorySecretStore>());
  App app(build_http_client(settings.api_base), temp / "games", settings);
  set_default_secret_store(nullptr);
  HookShell shell;
  shell.has_window = false;
  setup_hook(shell, app, std::nullopt);
  ASSERT_EQ(shell.allowed.size(), 1u);
  EXPECT_EQ(shell.allowed[0], temp / "games");
  EXPECT_EQ(log().find("[webkit]"), std::string::npos);
  EXPECT_EQ(log().find("[crash]"), std::string::npos);
}

// A feature list of the fake engine.
struct FakeEngine {
  std::vector<std::string> features;
  std::vector<std::string> disabled;
  bool released = false;
  // The API fields are captureless lambdas, so they reach the engine under test only through this
  // pointer; null makes the feature list lookup return nothing.
  static FakeEngine* current;
};
FakeEngine* FakeEngine::current = nullptr;

WebKitFeatureApi fake_api() {
  WebKitFeatureApi api;
  // The view pointer serves as its own settings object, so a null view gives null settings.
  api.web_view_get_settings = [](void* view) -> void* { return view; };
  api.settings_get_all_features = []() -> void* { return FakeEngine::current; };
  api.feature_list_get_length = [](void* list) {
    return static_cast<FakeEngine*>(list)->features.size();
  };
  api.feature_list_get = [](void* list, size_t i) -> void* {
    // A feature handle is the address of its name in the list, which the identifier lambda reads
    // back.
    return &static_cast<FakeEngine*>(list)->features[i];
  };
  api.feature_get_identifier = [](void* feature) {
    return static_cast<std::string*>(feature)->c_str();
  };
  // Only disabling calls are recorded; enabling ones are dropped.
  api.settings_set_feature_enabled = [](void*, void* feature, int enabled) {
    if (!enabled) FakeEngine::current->disabled.push_back(*static_cast<std::string*>(feature));
  };
  // Marks the list released so tests can check that it is freed on every path.
  api.feature_list_unref = [](void* list) { static_cast<FakeEngine*>(list)->released = true; };
  return api;
}

TEST_F(SetupHookTest, ViewTransitionsIsSwitchedOffWhereverItIsListed) {
  int view = 0;
  FakeEngine engine;
  // Only an exact name counts: "ViewTransitionsX" is left alone, and the duplicate entry is
  // disabled twice.
  engine.features = {"WebGPU", "ViewTransitions", "ViewTransitionsX", "ViewTransitions"};
  FakeEngine::current = &engine;
  disable_view_transitions_with(fake_api(), &view);
  EXPECT_EQ(engine.disabled, (std::vector<std::string>{"ViewTransitions", "ViewTransitions"}));
  EXPECT_TRUE(engine.released);
  EXPECT_NE(log().find("INFO  [webkit] v0.2.9 linux/x86_64 | ViewTransitions disabled (WebKitGTK "
                       "backing-store crash workaround)\n"),
            std::string::npos);

  FakeEngine without;
  without.features = {"WebGPU"};
  FakeEngine::current = &without;
  // A list without the feature and an empty list each log "not present"; the second search starts
  // after the first hit to prove both lines were written.
  disable_view_transitions_with(fake_api(), &view);
  FakeEngine empty;
  FakeEngine::current = &empty;
  disable_view_transitions_with(fake_api(), &view);
  // Even an empty list must be released.
  EXPECT_TRUE(empty.released);
  std::string text = log();
  size_t first = text.find("ViewTransitions feature not present\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find("ViewTransitions feature not present\n", first + 1), std::string::npos);
  // Cleared so the static does not keep pointing at this test's stack objects.
  FakeEngine::current = nullptr;
}

TEST_F(SetupHookTest, EachMissingPieceHasItsReason) {
  int view = 0;
  // Each call takes out one piece in order: the enable function, the view (so no settings), the
  // feature list, and finally every function, where the first missing one is named.
  WebKitFeatureApi old_engine = fake_api();
  old_engine.settings_set_feature_enabled = nullptr;
  disable_view_transitions_with(old_engine, &view);
  disable_view_transitions_with(fake_api(), nullptr);  // no settings
  FakeEngine::current = nullptr;
  disable_view_transitions_with(fake_api(), &view);  // no feature list
  disable_view_transitions_with(WebKitFeatureApi{}, &view);
  std::string text = log();
  for (const char* reason : {"WebKitGTK < 2.42: no feature API", "no settings", "no feature list",
                             "webkit_web_view_get_settings"}) {
    EXPECT_NE(text.find(std::string("WARN  [webkit] v0.2.9 linux/x86_64 | ViewTransitions not "
                                    "disabled: ") +
                        reason + "\n"),
              std::string::npos)
        << reason;
  }
}

}  // namespace
}  // namespace zern
