/*
 * Drives save_settings and get_settings against a test App, then checks the settings file under
 * XDG_DATA_HOME, the App's live state and the launcher log. The App's API base and the report
 * destination are two local fake servers. The suite-wide reporter context is built once. Each
 * test's SetUp points reports back at the first server, seeds the pack caches and a signed-in
 * session, and opens the log in the old data folder, so a test can see which of these a save
 * cleared, moved or left alone. TearDown waits for outstanding reports before resetting the log,
 * so no report from one test lands during the next. The cases cover clamped bounds, refusals that
 * leave file and state untouched, the file-size ceiling read at the next start, a refused symlink
 * write, and changes of API base or data folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/settings_commands.h"
#include "app/settings_file.h"
#include "base/paths.h"
#include "base/settings.h"
#include "fake_network/fake_server.h"
#include "log/log.h"
#include "net/api_client.h"
#include "report/reporter.h"
#include "support/recording_shell.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeServer;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Two stand-ins of the network's API; automatic reports land on either.
struct ReportSink {
  // Each sink answers every report POST with a fixed ok reply and keeps the requests, which
  // messages() reads back.
  FakeServer server;
  ReportSink() {
    server.post("/api/v1/launcher/report", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    });
    server.start();
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests_to("/api/v1/launcher/report")) {
      // Parsed without exceptions, so a body that is not JSON becomes a discarded value that is no
      // object, and it is skipped like a body with no message field.
      json body = json::parse(r.body, nullptr, false);
      if (body.is_object() && body.contains("message")) out.push_back(body["message"]);
    }
    return out;
  }
};

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

class SaveSettingsTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. Both sinks and the report folder outlive every test, and
  // reports start out aimed at sinks_a through an HTTP client that trusts the test CA.
  static void SetUpTestSuite() {
    sinks_a = new ReportSink;
    sinks_b = new ReportSink;
    // Static, so the report folder stays for the whole suite instead of going away when this
    // function returns.
    static TempDir report_root;
    ReporterContext context =
        make_reporter_context(report_root.path(), "test-client-0001", sinks_a->server.url());
    context.http_factory = [] {
      HttpClient::Options options;
      options.user_agent = "test";
      options.extra_ca_file = test::TestCa::get().ca_cert;
      return std::make_shared<const HttpClient>(options);
    };
    set_reporter_context(std::move(context));
  }

  void SetUp() override {
    reset_log_state();
    // Reset for each test because a saved API base moves reports to another sink; without this, a
    // later test would keep reporting to sinks_b.
    set_reporter_api_base(sinks_a->server.url());
    initial = default_settings();
    initial.data_dir = old_dir().string();
    initial.api_base = sinks_a->server.url();
    app = test::make_test_app(build_http_client(initial.api_base), old_dir(), initial);
    // The seeded pack entry and known server make caches_empty() false before a save, so it turns
    // true only when the save emptied them.
    PackLatest release;
    release.server = "tfg";
    app->pack_latest.lock()->emplace("tfg", release);
    app->known_servers.lock()->insert("tfg");
    // A signed-in session lets each test see whether a save cleared it.
    app->auth_state.session.set(Session{"access", User{"1", "Steve", "uuid-1"}, {}});
    // The log starts in the old data folder, which old_log() reads, so a move of the folder shows
    // up as a new log file elsewhere.
    ASSERT_TRUE(open_log_file(old_dir()));
  }
  void TearDown() override {
    // Waits up to 20 seconds for queued reports, so none from this test arrives after the log
    // reset or during the next test.
    wait_for_pending_reports(std::chrono::seconds(20));
    reset_log_state();
  }

  // The data root that the fixture's XDG_DATA_HOME gives; the tests read settings.json here even
  // while data_dir names another folder.
  fs::path root() const { return temp / "xdg" / "ZERN"; }
  fs::path old_dir() const { return temp / "old"; }
  std::string old_log() const { return read_file(old_dir() / "logs" / "launcher.log"); }
  bool caches_empty() {
    return app->pack_latest.lock()->empty() && app->known_servers.lock()->empty();
  }

  static ReportSink* sinks_a;
  static ReportSink* sinks_b;
  TempDir temp;
  // Declared after temp, so the folder path exists when the variable is set. Members are destroyed
  // in reverse order, so the variable is restored before the folder goes.
  ScopedEnv xdg{"XDG_DATA_HOME", (temp / "xdg").string()};
  test::RecordingShell shell;
  Settings initial;
  std::unique_ptr<App> app;
};

ReportSink* SaveSettingsTest::sinks_a = nullptr;
ReportSink* SaveSettingsTest::sinks_b = nullptr;

// The reply pairs the record with a memory bound that the test expects to be 16384 - 2048 = 14336
// MB.
TEST_F(SaveSettingsTest, GetSettingsHoldsTheRecordAndTheMemoryBound) {
  json reply = json::parse(get_settings(*app).dump());
  EXPECT_EQ(reply["settings"], json::parse(settings_to_json(initial).dump()));
  EXPECT_EQ(reply["max_ram_mb"], json(16384 - 2048));
  // Checks that settings comes first in the reply's own order; an object sorted by key would put
  // max_ram_mb first.
  EXPECT_EQ(get_settings(*app).begin().key(), "settings");
}

// Even an unchanged record gets a new HTTP client and empty caches, yet it keeps the session,
// widens no asset scope and logs neither the base nor the folder as changed.
TEST_F(SaveSettingsTest, SavingTheSameRecordStillRebuildsAndEmptiesTheCaches) {
  auto old_http = app->api_client.copy().http;
  auto saved = save_settings(*app, shell, initial);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, initial);
  EXPECT_EQ(read_file(root() / "settings.json"), settings_file_bytes(initial));
  EXPECT_NE(app->api_client.copy().http, old_http);
  EXPECT_EQ(app->api_client.copy().base, sinks_a->server.url());
  EXPECT_TRUE(caches_empty());
  EXPECT_TRUE(app->auth_state.session.copy().has_value());
  EXPECT_TRUE(shell.allowed().empty());
  std::string log = old_log();
  EXPECT_EQ(log.find("api_base изменён"), std::string::npos);
  EXPECT_EQ(log.find("data_dir изменён"), std::string::npos);
  size_t save_line = log.find("[settings] v0.2.9 linux/x86_64 | save root=");
  size_t summary = log.find("| save_settings root=");
  ASSERT_NE(save_line, std::string::npos) << log;
  ASSERT_NE(summary, std::string::npos) << log;
  // The save's own log line must come before the closing save_settings summary.
  EXPECT_LT(save_line, summary);
}

TEST_F(SaveSettingsTest, BoundsAreAppliedNotRefused) {
  Settings s = initial;
  // Values out of range are clamped rather than refused: ram 100 becomes 2048, width 50 becomes
  // 320 and height 99999 becomes 4320. The live record and the file then both hold the clamped
  // values.
  s.ram_mb = 100;
  s.width = 50;
  s.height = 99999;
  auto saved = save_settings(*app, shell, s);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ram_mb, 2048u);
  EXPECT_EQ(saved->width, 320u);
  EXPECT_EQ(saved->height, 4320u);
  EXPECT_EQ(app->current_settings.copy(), *saved);
  auto file = parse_settings_file(read_file(root() / "settings.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, *saved);

  // 999999 MB is cut down to the memory bound, 14336.
  s.ram_mb = 999999;
  saved = save_settings(*app, shell, s);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ram_mb, 16384u - 2048u);
}

TEST_F(SaveSettingsTest, RefusalsChangeNothing) {
  // A marker content, so any write to the file during the refused saves shows up in the check
  // after the loop.
  write_file(root() / "settings.json", "OLD");
  struct Case {
    std::function<void(Settings&)> edit;
    const char* text;
  };
  const std::vector<Case> cases = {
      {[](Settings& s) { s.api_base = "http://api.example.org"; },
       "Адрес API должен начинаться с https. HTTP разрешён только для локальной разработки."},
      {[](Settings& s) {
         // Both api_base and jvm_args are bad here, but only the API base text is expected, so
         // that check is reported ahead of the JVM one.
         s.api_base = "http://api.example.org";
         s.jvm_args = "-javaagent:evil.jar";
       },
       "Адрес API должен начинаться с https. HTTP разрешён только для локальной разработки."},
      {[](Settings& s) { s.channel = "Beta"; }, "Неизвестный канал обновлений"},
      {[](Settings& s) { s.data_dir = "/usr/share/zern"; }, "Недопустимая папка игры"},
      {[](Settings& s) { s.java_path = "/nonexistent/bin/java"; }, "Недопустимый путь к Java"},
      {[](Settings& s) { s.jvm_args = "-javaagent:evil.jar"; }, "Недопустимые аргументы JVM"},
  };
  // Each case starts from the initial record, so only its own edit can cause the refusal.
  for (const Case& c : cases) {
    Settings s = initial;
    c.edit(s);
    auto refused = save_settings(*app, shell, s);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error(), LauncherError::message(c.text));
    EXPECT_EQ(user_error_texts(refused.error()), c.text);
  }
  // After every refusal, the file, the live record, the caches and the session are all as they
  // were.
  EXPECT_EQ(read_file(root() / "settings.json"), "OLD");
  EXPECT_EQ(app->current_settings.copy(), initial);
  EXPECT_FALSE(caches_empty());
  EXPECT_TRUE(app->auth_state.session.copy().has_value());

  // The empty texts are not checked.
  Settings empty = initial;
  empty.java_path = "";
  EXPECT_TRUE(save_settings(*app, shell, empty));
}

// A record is saved only when its file is one the next start reads: each option is bounded,
// but not their number, and a file past the start-up's ceiling would give back every default.
TEST_F(SaveSettingsTest, WhatIsSavedLoadsAtTheNextStart) {
  // A first save with 4096 MB gives a known file; every refused case below must leave exactly
  // these bytes and this record.
  Settings before = initial;
  before.ram_mb = 4096;
  ASSERT_TRUE(save_settings(*app, shell, before));
  const std::string before_file = read_file(root() / "settings.json");
  // Options of up to 256 bytes each (the most one may have), as many as make the file that long.
  auto with_options_of_file_size = [&](size_t file_size) {
    Settings s = before;
    s.jvm_args.clear();
    // left counts the bytes still to add: the file size asked for minus the size of the file with
    // no JVM arguments. Each byte of jvm_args here adds one byte to the file, because letters,
    // dashes and spaces need no JSON escaping.
    size_t left = file_size - settings_file_bytes(s).size();
    while (left > 256) {
      // Capping at left - 3 keeps at least 2 bytes for the last option's -D after this option and
      // its space take option + 1.
      const size_t option = std::min<size_t>(256, left - 3);  // leaves room for a last one
      s.jvm_args += "-D" + std::string(option - 2, 'v') + " ";
      // For example, left 300 gives a 256-byte option plus a space, leaving 43. Left 258 gives a
      // 255-byte option, leaving 2 for a bare -D.
      left -= option + 1;
    }
    // The last option is exactly left bytes long. Since the loop ended with left <= 256, it stays
    // within the per-option bound.
    s.jvm_args += "-D" + std::string(left - 2, 'w');
    EXPECT_TRUE(is_allowed_jvm_args(s.jvm_args));
    EXPECT_EQ(settings_file_bytes(s).size(), file_size);
    return s;
  };

  struct Case {
    const char* what;
    Settings record;
    const char* text;
  };
  Settings long_folder = before;
  long_folder.data_dir = (temp / "games").string();
  // Adds 201-byte segments until the path alone is longer than the ceiling, so no file holding it
  // could fit.
  while (long_folder.data_dir->size() <= kSettingsFileCeiling)
    *long_folder.data_dir += "/" + std::string(200, 'z');
  // The two option cases are refused with the JVM text even though each single option is in
  // bounds; only the over-long folder gets the length text.
  const Case refused[] = {
      {"about 70 KB of options", with_options_of_file_size(70'000), "Недопустимые аргументы JVM"},
      {"options one byte past the ceiling", with_options_of_file_size(kSettingsFileCeiling + 1),
       "Недопустимые аргументы JVM"},
      {"a folder longer than the file may be", long_folder,
       "Настройки слишком длинные: файл настроек не может их вместить"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    auto saved = save_settings(*app, shell, c.record);
    ASSERT_FALSE(saved);
    EXPECT_EQ(user_error_texts(saved.error()), c.text);
    EXPECT_EQ(read_file(root() / "settings.json"), before_file);
    EXPECT_EQ(app->current_settings.copy(), before);
    // The next start finds the record saved before.
    EXPECT_EQ(load_startup_settings(root(), app->max_ram_mb()), before);
  }

  // A record whose file is exactly as long as the ceiling saves and loads.
  const Settings longest = with_options_of_file_size(kSettingsFileCeiling);
  // A file of exactly kSettingsFileCeiling bytes is the largest that saves and comes back
  // unchanged at start-up.
  auto saved = save_settings(*app, shell, longest);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(fs::file_size(root() / "settings.json"), kSettingsFileCeiling);
  EXPECT_EQ(load_startup_settings(root(), app->max_ram_mb()), longest);
}

TEST_F(SaveSettingsTest, AFailedWriteChangesNothingElse) {
  // settings.json is made a symlink to a file outside the data root; the save must refuse it
  // without touching the target.
  fs::create_directories(root());
  write_file(temp / "target.json", "{}");
  fs::create_symlink(temp / "target.json", root() / "settings.json");
  Settings s = initial;
  // The record changes the API base, so the checks below show that a failed write leaves the
  // client, session and caches as they were instead of applying the change.
  s.api_base = sinks_b->server.url();
  auto refused = save_settings(*app, shell, s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Симлинк запрещён: ")) << refused.error().text();
  EXPECT_EQ(read_file(temp / "target.json"), "{}");
  EXPECT_EQ(app->current_settings.copy(), initial);
  EXPECT_EQ(app->api_client.copy().base, initial.api_base);
  EXPECT_TRUE(app->auth_state.session.copy().has_value());
  EXPECT_FALSE(caches_empty());
}

TEST_F(SaveSettingsTest, AChangedApiBaseClearsTheSessionAndMovesTheReports) {
  Settings s = initial;
  // The saved record keeps the trailing slash, while the client's base is expected without it.
  s.api_base = sinks_b->server.url() + "/";
  auto saved = save_settings(*app, shell, s);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->api_base, sinks_b->server.url() + "/");
  EXPECT_FALSE(app->auth_state.session.copy().has_value());
  EXPECT_EQ(app->api_client.copy().base, sinks_b->server.url());
  EXPECT_TRUE(caches_empty());
  EXPECT_NE(old_log().find("WARN  [settings] v0.2.9 linux/x86_64 | api_base изменён: " +
                           sinks_a->server.url() + " -> " + sinks_b->server.url() +
                           "/; сессия и refresh очищены"),
            std::string::npos)
      << old_log();

  // Later reports go to the new base.
  auto_report_error("error", "launcher", "probe after the base changed");
  // Waits for the probe to be sent before looking at either sink.
  ASSERT_TRUE(wait_for_pending_reports(std::chrono::seconds(20)));
  EXPECT_TRUE(contains(sinks_b->messages(), "probe after the base changed"));
  EXPECT_FALSE(contains(sinks_a->messages(), "probe after the base changed"));
  // The change itself was reported (to whichever base was current when it was sent).
  std::vector<std::string> all = sinks_a->messages();
  // The change report may have gone out before or after the switch, so the messages of both sinks
  // are searched.
  for (auto& m : sinks_b->messages()) all.push_back(m);
  EXPECT_TRUE(contains(all, "api_base izmenen: sesiya ochishchena"));
}

// Adding only a slash counts as a change: the session is cleared even though the client's base
// stays the initial one.
TEST_F(SaveSettingsTest, ATrailingSlashAloneCountsAsAChangedBase) {
  Settings s = initial;
  s.api_base = initial.api_base + "/";
  ASSERT_TRUE(save_settings(*app, shell, s));
  EXPECT_FALSE(app->auth_state.session.copy().has_value());
  EXPECT_EQ(app->api_client.copy().base, initial.api_base);
  EXPECT_NE(old_log().find("api_base изменён: "), std::string::npos);
}

TEST_F(SaveSettingsTest, TheSameDataDirectoryWrittenAnotherWayIsNoChange) {
  // Each reopening of the log shifts its generations: an unchanged folder must keep them.
  write_file(old_dir() / "logs" / "launcher.1.log", "first generation\n");
  write_file(old_dir() / "logs" / "launcher.2.log", "second generation\n");
  // A trailing slash, a double slash and a dot segment all name the old folder. None of them
  // rotates the log, widens the asset scope or logs a change, yet the record keeps the text
  // exactly as written.
  for (const std::string& same : {old_dir().string() + "/", old_dir().string() + "//",
                                  (old_dir().parent_path() / "." / "old").string()}) {
    Settings s = initial;
    s.data_dir = same;
    ASSERT_TRUE(save_settings(*app, shell, s)) << same;
    EXPECT_EQ(read_file(old_dir() / "logs" / "launcher.1.log"), "first generation\n") << same;
    EXPECT_EQ(read_file(old_dir() / "logs" / "launcher.2.log"), "second generation\n") << same;
    EXPECT_TRUE(shell.allowed().empty()) << same;
    EXPECT_EQ(old_log().find("data_dir изменён"), std::string::npos) << same;
    EXPECT_EQ(app->current_settings.copy().data_dir, same);
  }
}

// The new folder does not exist yet. After the save, the log reopens inside it with a fresh
// header, the auth folder follows it and the shell is asked once to allow it.
TEST_F(SaveSettingsTest, AChangedDataDirectoryMovesTheLogAndWidensTheAssetScope) {
  fs::path fresh = temp / "new" / "games";
  Settings s = initial;
  s.data_dir = fresh.string();
  ASSERT_TRUE(save_settings(*app, shell, s));

  // Compared with the canonical form of the new log folder.
  EXPECT_EQ(current_log_folder(), fs::canonical(fresh / "logs"));
  std::string new_log = read_file(fresh / "logs" / "launcher.log");
  EXPECT_TRUE(new_log.starts_with("# ZERN launcher v0.2.9")) << new_log;
  EXPECT_NE(new_log.find("INFO  [settings] v0.2.9 linux/x86_64 | data_dir изменён: root=" +
                         fresh.string()),
            std::string::npos)
      << new_log;
  EXPECT_NE(new_log.find("| save_settings root=" + fresh.string()), std::string::npos);
  EXPECT_EQ(app->auth_state.dir.copy(), fresh);
  ASSERT_EQ(shell.allowed().size(), 1u);
  EXPECT_EQ(shell.allowed()[0], fresh);
  // The old folder keeps its files.
  EXPECT_TRUE(fs::exists(old_dir() / "logs" / "launcher.log"));
  EXPECT_TRUE(app->auth_state.session.copy().has_value());

  // Back to the data root.
  s.data_dir = "";
  // An empty data_dir means the data root, so the log, the auth folder and the asset scope all
  // move to root().
  ASSERT_TRUE(save_settings(*app, shell, s));
  EXPECT_EQ(current_log_folder(), fs::canonical(root() / "logs"));
  EXPECT_EQ(app->auth_state.dir.copy(), root());
  EXPECT_EQ(shell.allowed().back(), root());
}

TEST_F(SaveSettingsTest, ARefusedAssetScopeIsOnlyLogged) {
  // Makes the recording shell fail the scope request. The save still succeeds, and the failure
  // appears only as a WARN line in the new folder's log.
  shell.scope_error = "cannot build a pattern";
  Settings s = initial;
  s.data_dir = (temp / "other").string();
  ASSERT_TRUE(save_settings(*app, shell, s));
  std::string log = read_file(temp / "other" / "logs" / "launcher.log");
  EXPECT_NE(log.find("WARN  [assets] v0.2.9 linux/x86_64 | asset scope: cannot build a pattern"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace zern
