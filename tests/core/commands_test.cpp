/*
 * Checks run_command, the command table behind the page. Each name maps to the thread it runs on,
 * and arguments are checked before any body runs. Body errors reject with fixed user texts, and
 * commands with no result answer null. answer_guarded turns an escaping exception into one logged
 * panic and one rejection. The fixture builds an App aimed at an unreachable local address and
 * opens the launcher log under its data folder. It also points XDG_DATA_HOME into a temporary
 * folder, so settings land there.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/commands.h"
#include "base/paths.h"
#include "base/settings.h"
#include "crash/panic.h"
#include "log/log.h"
#include "net/api_client.h"
#include "support/recording_shell.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern {
namespace {

using nlohmann::json;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared here and in TearDown so one test's log file and level cannot carry into the next.
    reset_log_state();
    // Nothing in these tests may reach a real network.
    app = test::make_test_app(build_http_client("https://127.0.0.1:9"), data_dir());
    // The log is opened under data_dir(), which is where log_text() reads logs/launcher.log.
    ASSERT_TRUE(open_log_file(data_dir()));
  }
  void TearDown() override { reset_log_state(); }

  std::filesystem::path data_dir() const { return temp / "data"; }
  std::string log_text() const { return read_file(data_dir() / "logs" / "launcher.log"); }
  CommandOutcome call(std::string_view name, const json& args = json::object()) {
    return run_command(*app, shell, tasks, name, args);
  }

  // temp is declared before xdg because xdg's initializer reads temp's path. Members are destroyed
  // in reverse order, so tasks goes before app and temp goes last.
  TempDir temp;
  // Keeps settings.json under temp/xdg/ZERN, where the argument test checks that nothing was
  // written.
  ScopedEnv xdg{"XDG_DATA_HOME", (temp / "xdg").string()};
  test::RecordingShell shell;
  std::unique_ptr<App> app;
  ThreadOwner tasks;
};

// The names and argument keys are held against the page's command map by the page's own test
// (frontend/src/command_table.test.ts with tests/window/command_probe.cpp). What the page does not
// know is where each command runs: only the three short ones may hold up the window.
TEST(CommandTable, OnlyTheThreeShortCommandsRunOnTheMainThread) {
  std::vector<std::string_view> on_main;
  for (std::string_view name : command_names()) {
    ASSERT_TRUE(command_thread(name).has_value()) << name;
    if (*command_thread(name) == CommandThread::Main) on_main.push_back(name);
  }
  EXPECT_EQ(on_main,
            (std::vector<std::string_view>{"cancel_browser_login", "launcher_log", "auto_report"}));
  // Twenty-six names in all, of which only the three listed may hold up the window.
  EXPECT_EQ(command_names().size(), 26u);
}

TEST(CommandTable, NamesMatchExactly) {
  // Matching is exact: no change of case, no trimming of blanks or newlines, and no prefixes are
  // accepted.
  for (std::string_view near_miss :
       {"Play", "play ", " play", "PLAY", "", "get_Settings", "list-mods", "open_folder\n",
        "plugin:window|minimize", "save_settings2"}) {
    EXPECT_FALSE(command_thread(near_miss).has_value()) << "[" << near_miss << "]";
  }
}

TEST_F(CommandsTest, UnknownNameIsRejectedWithoutRunningAnything) {
  CommandOutcome outcome = call("Play", {{"server", "tfg"}});
  EXPECT_FALSE(outcome.ok);
  ASSERT_TRUE(outcome.value.is_string());
  EXPECT_NE(outcome.value.get<std::string>().find("Play"), std::string::npos);
}

struct ArgCase {
  const char* command;
  json args;
  const char* key;
};

// A null counts as a wrong type. The string "true" is no boolean, and a settings object with
// ram_mb -1 fails under the key "settings" as a whole.
TEST_F(CommandsTest, MissingOrMistypedArgumentsAreRejectedNamingCommandAndKey) {
  const std::vector<ArgCase> cases = {
      {"login", {{"email", "a@b.c"}}, "password"},
      {"login", {{"email", 1}, {"password", "x"}}, "email"},
      {"login_browser", json::object(), "provider"},
      {"news", {{"kind", nullptr}}, "kind"},
      {"my_settlement", json::object(), "server"},
      {"skin", {{"uuid", json::array()}}, "uuid"},
      {"update_pack", json::object(), "server"},
      {"pause_update", {{"server", 7}}, "server"},
      {"resume_update", {{"server", nullptr}}, "server"},
      {"cancel_update", json::object(), "server"},
      {"list_mods", json::object(), "server"},
      {"set_mod_enabled", {{"server", "tfg"}, {"path", "mods/a.jar"}}, "enabled"},
      {"set_mod_enabled",
       {{"server", "tfg"}, {"path", "mods/a.jar"}, {"enabled", "true"}},
       "enabled"},
      {"set_mod_enabled", {{"server", "tfg"}, {"enabled", true}}, "path"},
      {"play", json::object(), "server"},
      {"open_folder", {{"server", nullptr}}, "sub"},
      {"open_folder", {{"server", 5}, {"sub", "logs"}}, "server"},
      {"list_screenshots", json::object(), "server"},
      {"save_settings", json::object(), "settings"},
      {"save_settings", {{"settings", "x"}}, "settings"},
      {"save_settings", {{"settings", {{"ram_mb", -1}}}}, "settings"},
      {"launcher_log", {{"level", "info"}, {"scope", "page"}}, "message"},
      {"send_report", {{"server", nullptr}}, "message"},
      {"send_report", {{"server", false}, {"message", "m"}}, "server"},
      {"auto_report",
       {{"kind", "error"}, {"source", "frontend"}, {"message", "m"}, {"serverId", 3}},
       "serverId"},
      {"auto_report", {{"kind", "error"}, {"message", "m"}}, "source"},
  };
  for (const ArgCase& c : cases) {
    CommandOutcome outcome = call(c.command, c.args);
    EXPECT_FALSE(outcome.ok) << c.command << " " << c.args.dump();
    ASSERT_TRUE(outcome.value.is_string()) << c.command;
    std::string text = outcome.value.get<std::string>();
    EXPECT_NE(text.find(c.command), std::string::npos) << text;
    EXPECT_NE(text.find(c.key), std::string::npos) << text;
  }
  // None of the bodies ran: no settings file, nothing opened, no page line in the log.
  EXPECT_FALSE(std::filesystem::exists(temp / "xdg" / "ZERN" / "settings.json"));
  EXPECT_TRUE(shell.opened().empty());
  EXPECT_EQ(log_text().find("[page]"), std::string::npos);
}

TEST_F(CommandsTest, ArgumentsOtherThanAnObjectCountAsMissing) {
  // null, an array and a string all read as lacking the "server" key.
  for (const json& args : {json(nullptr), json::array({"tfg"}), json("tfg")}) {
    CommandOutcome outcome = call("update_pack", args);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.value.get<std::string>().find("server"), std::string::npos);
  }
  // A command without arguments does not care.
  EXPECT_TRUE(call("get_settings", nullptr).ok);
}

TEST_F(CommandsTest, OpenFolderWithNullServerAndWithoutTheKeyBehaveAlike) {
  CommandOutcome with_null = call("open_folder", {{"server", nullptr}, {"sub", "reports"}});
  CommandOutcome without = call("open_folder", {{"sub", "reports"}});
  ASSERT_TRUE(with_null.ok) << with_null.value.dump();
  ASSERT_TRUE(without.ok) << without.value.dump();
  EXPECT_TRUE(with_null.value.is_null());
  ASSERT_EQ(shell.opened().size(), 2u);
  EXPECT_EQ(shell.opened()[0], shell.opened()[1]);
  // Both forms open the data folder's "reports" folder, with its path resolved.
  EXPECT_EQ(shell.opened()[0], std::filesystem::canonical(data_dir()) / "reports");
}

TEST_F(CommandsTest, BodyErrorsRejectWithTheUserText) {
  // Folder names are case-sensitive, and a server id with ".." is refused; each failure answers
  // with its exact user text.
  CommandOutcome bad_sub = call("open_folder", {{"server", nullptr}, {"sub", "Logs"}});
  EXPECT_FALSE(bad_sub.ok);
  EXPECT_EQ(bad_sub.value, json("Такую папку нельзя открыть"));

  CommandOutcome bad_id = call("list_screenshots", {{"server", "../x"}});
  EXPECT_FALSE(bad_id.ok);
  EXPECT_EQ(bad_id.value, json("Некорректный идентификатор сервера"));
}

TEST_F(CommandsTest, NeedLoginRejectsWithExactlyTheSignInText) {
  // Nobody is signed in and no refresh token is stored.
  CommandOutcome outcome = call("friends");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value, json("Нужно войти заново"));
}

TEST_F(CommandsTest, SettingsCommandsAnswerThroughTheTable) {
  CommandOutcome got = call("get_settings");
  ASSERT_TRUE(got.ok);
  // With the test app's memory, max_ram_mb reads 14336.
  EXPECT_EQ(got.value["max_ram_mb"], json(16384 - 2048));
  EXPECT_EQ(got.value["settings"]["api_base"], json("https://127.0.0.1:9"));

  json edited = got.value["settings"];
  edited["width"] = 50u;
  CommandOutcome saved = call("save_settings", {{"settings", edited}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  // A width of 50 is saved as 320, and the answer is the whole settings object of ten members.
  EXPECT_EQ(saved.value["width"], json(320));
  EXPECT_EQ(saved.value.size(), 10u);
}

TEST_F(CommandsTest, MainThreadCommandsAnswerNull) {
  CommandOutcome logged =
      call("launcher_log", {{"level", "warn"}, {"scope", "page"}, {"message", "hello from page"}});
  ASSERT_TRUE(logged.ok);
  EXPECT_TRUE(logged.value.is_null());
  // The level shows in upper case, and the scope in brackets, ahead of the page's message.
  EXPECT_NE(log_text().find("WARN  [page]"), std::string::npos);
  EXPECT_NE(log_text().find("hello from page"), std::string::npos);

  CommandOutcome reported =
      call("auto_report", {{"kind", "error"}, {"source", "frontend"}, {"message", "x"}});
  ASSERT_TRUE(reported.ok);
  EXPECT_TRUE(reported.value.is_null());
}

TEST_F(CommandsTest, CommandsWithoutAResultAnswerNull) {
  for (const auto& [name, args] : std::vector<std::pair<const char*, json>>{
           {"restore_session", json::object()},  // nothing stored: nobody to restore
           {"pause_update", {{"server", "tfg"}}},
           {"resume_update", {{"server", "tfg"}}},
           {"cancel_update", {{"server", "tfg"}}},
           {"cancel_browser_login", json::object()}}) {
    CommandOutcome outcome = call(name, args);
    EXPECT_TRUE(outcome.ok) << name << " " << outcome.value.dump();
    EXPECT_TRUE(outcome.value.is_null()) << name;
  }
}

TEST_F(CommandsTest, AnExceptionEscapingABodyIsAPanicAndStillOneRejection) {
  // A no-op hook keeps the panic from doing more than logging.
  install_panic_hook([](const std::string&, const std::string&) {});
  int answers = 0;
  CommandOutcome outcome = answer_guarded([&]() -> CommandOutcome {
    ++answers;
    throw std::runtime_error("body exploded password=hunter2");
  });
  // The body runs once, and the caller gets one rejection with the generic user text.
  EXPECT_EQ(answers, 1);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value, json("Что-то пошло не так. Попробуй ещё раз."));
  std::string log = log_text();
  EXPECT_NE(log.find("ERROR [panic]"), std::string::npos) << log;
  EXPECT_NE(log.find("panic at "), std::string::npos);
  EXPECT_NE(log.find(": body exploded password"), std::string::npos) << log;
  // The text after "password" is kept out of the log, while the words before it remain.
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_NE(log.find("backtrace:\n"), std::string::npos);

  // An exception that is no std::exception still logs a panic, at a place in commands.cpp, with
  // the bare word "panic".
  CommandOutcome odd = answer_guarded([]() -> CommandOutcome { throw 42; });
  EXPECT_FALSE(odd.ok);
  EXPECT_NE(log_text().find("commands.cpp"), std::string::npos);
  EXPECT_NE(log_text().find(": panic\n"), std::string::npos);
}

}  // namespace
}  // namespace zern
