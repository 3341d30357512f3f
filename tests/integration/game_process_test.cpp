/*
 * Tests the game task. launch_game_task runs a program (here /bin/sh with a script) with the given
 * arguments, environment and working folder. It turns each line of stdout and stderr into a
 * game-log event, answers the ticket marker, and ends with exactly one game-exit event; failed
 * ends are also logged and reported. The fixture builds GameLaunch values that hold the launch
 * slot through GameRunningGuard, runs them directly or through a ThreadOwner, then reads what
 * RecordingShell recorded and which reports reached the fake API. The last three tests pin the
 * line cleanup, the exit payload and the guard.
 */
#include "launch/game_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "auth/secret_store.h"
#include "base/shell_services.h"
#include "build_config.h"
#include "fake_network/api_network.h"
#include "fake_network/test_reporter.h"
#include "launch/ticket.h"
#include "log/log.h"
#include "report/reporter.h"
#include "support/conditions.h"
#include "support/recording_shell.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ApiNetwork;
using test::RecordingShell;
using test::ScopedEnv;

class GameProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reports go to net_, so reports() can read them back. The work folder must exist because
    // every launch uses it as its working folder.
    use_fake_reporter(net_, dir_.path(), "client-game-01");
    app_ = test::make_test_app(net_.client(), dir_ / "data");
    std::filesystem::create_directories(dir_ / "work");
  }
  // Waits for reports still in flight so none of them spills into the next test.
  void TearDown() override { ASSERT_TRUE(wait_for_pending_reports(20s)); }

  // Stores a session with a fresh access token from the fake API, valid for one hour. The ticket
  // tests need it so the task can obtain a ticket for the game.
  void sign_in() {
    auto account = ApiNetwork::default_account();
    auto tokens = net_.issue_tokens(account.email);
    app_->auth_state.session.set(Session{tokens.access_token,
                                         User{account.id, account.nickname, account.uuid},
                                         std::chrono::steady_clock::now() + 1h});
  }

  // A launch of `sh -c script`, holding the launch slot like play's hand-over does.
  GameLaunch launch_of(const std::string& script, std::string server,
                       std::vector<std::string> extra = {}) {
    // With sh -c, the word after the script becomes $0, so "game" is the program name and the
    // extra values become $1, $2 and so on.
    std::vector<std::string> arguments = {"-c", script, "game"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return launch_with("/bin/sh", std::move(arguments), std::move(server));
  }
  GameLaunch launch_with(std::filesystem::path program, std::vector<std::string> arguments,
                         std::string server) {
    // The flag is raised before the guard is built, as play does when it takes the slot. Releasing
    // the guard clears the flag, which run checks.
    app_->flags->game_running.store(true);
    return GameLaunch{
        .api = net_.client(),
        .java = std::move(program),
        .arguments = std::move(arguments),
        .working_folder = dir_ / "work",
        .pack_sha256 = "AbCd0123",
        .server = std::move(server),
        .tail = tail_,
        .running = GameRunningGuard(app_->flags),
        .close_on_launch = close_on_launch_,
    };
  }
  // Bundles references to the app's output buffer, auth state and the recording shell for the
  // task.
  GameTaskState task_state() { return GameTaskState{app_->game_output, app_->auth_state, shell_}; }
  void run(GameLaunch launch) {
    launch_game_task(task_state(), std::move(launch));
    // The task runs on this thread, so the slot must already be free when it returns.
    EXPECT_FALSE(app_->flags->game_running.load());
  }

  std::vector<std::pair<std::string, json>> events() {
    std::vector<std::pair<std::string, json>> out;
    for (auto& [event, payload] : shell_.events()) out.emplace_back(event, json(payload));
    return out;
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (const auto& [event, payload] : events())
      if (event == "game-log") out.push_back(payload.get<std::string>());
    return out;
  }
  // The lines that begin with `prefix`, in order (a line carries no mark of its stream).
  std::vector<std::string> lines_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& line : log_lines())
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  }
  // Exactly one game-exit, and it is the last event.
  json the_exit() {
    auto all = events();
    size_t exits = 0;
    for (const auto& [event, payload] : all) exits += event == "game-exit";
    EXPECT_EQ(exits, 1u);
    if (all.empty() || all.back().first != "game-exit") {
      ADD_FAILURE() << "game-exit is not the last event";
      return json();
    }
    return all.back().second;
  }
  std::vector<json> reports() {
    // Waits first, otherwise a report still being sent would be missed.
    EXPECT_TRUE(wait_for_pending_reports(20s));
    return net_.reports();
  }
  std::vector<std::string> game_messages() { return log_.messages("game"); }

  test::LogCapture log_;
  test::TempDir dir_;
  ApiNetwork net_;
  std::unique_ptr<App> app_;
  RecordingShell shell_;
  // Shared with each launch so that the test can read the kept lines after the task has ended.
  std::shared_ptr<OutputTail> tail_ = std::make_shared<OutputTail>();
  // Tests set this before launch_of or launch_with, which copy it into the GameLaunch.
  bool close_on_launch_ = false;
};

TEST_F(GameProcessTest, LinesOfBothStreamsAndACleanExit) {
  // o2 ends in "\r\r\n" followed by a lone "\r\n" and a "\n", which produce nothing. o3 keeps its
  // spaces. o4 carries a byte that is not UTF-8 and comes out replaced. e2 is valid UTF-8 sent on
  // stderr. o5 has no final line feed but still counts as a line.
  const std::string script = R"(printf 'o1 plain\no2 two returns\r\r\n\r\n\n  o3 blanks stay  \n';)"
                             R"(printf 'e1 on stderr\r\n' >&2;)"
                             R"(printf 'o4 bad \377 byte\n';)"
                             R"(printf 'e2 \320\277\321\200\320\270\n' >&2;)"
                             R"(printf 'o5 no final line feed')";
  run(launch_of(script, "clean"));

  std::vector<std::string> stdout_lines;
  // The stream is inferred from the first letter, since the events do not say which stream a line
  // came from.
  for (const auto& line : log_lines())
    if (!line.starts_with("e")) stdout_lines.push_back(line);
  EXPECT_EQ(stdout_lines,
            (std::vector<std::string>{"o1 plain", "o2 two returns", "  o3 blanks stay  ",
                                      "o4 bad \xEF\xBF\xBD byte", "o5 no final line feed"}));
  EXPECT_EQ(lines_starting("e"),
            (std::vector<std::string>{"e1 on stderr", "e2 \xD0\xBF\xD1\x80\xD0\xB8"}));
  // The five stdout lines plus the two stderr lines make seven.
  EXPECT_EQ(log_lines().size(), 7u);  // the blank and the carriage-return-only lines are dropped

  json exit = the_exit();
  EXPECT_EQ(exit, (json{{"server", "clean"}, {"code", 0}, {"error", nullptr}}));
  EXPECT_EQ(exit.dump(), R"({"code":0,"error":null,"server":"clean"})");
  auto output = app_->game_output.copy();
  EXPECT_EQ(std::vector<std::string>(output.begin(), output.end()), log_lines());
  // last(100) returns all seven lines because fewer than 100 exist.
  EXPECT_EQ(tail_->last(100), log_lines());

  EXPECT_EQ(game_messages(), std::vector<std::string>{"game exited cleanly server=clean code=0"});
  EXPECT_TRUE(reports().empty());
  // close_on_launch is false, so the window is neither hidden nor brought back.
  EXPECT_TRUE(shell_.calls().empty());
}

TEST_F(GameProcessTest, ArgumentsEnvironmentAndWorkingFolder) {
  // The stale ZERN_PACK_SHA256 must be replaced by the launch's pack_sha256. LD_LIBRARY_PATH must
  // be removed: "${LD_LIBRARY_PATH-unset}" prints "unset" only when the variable is absent, not
  // when it is empty.
  ScopedEnv library_path("LD_LIBRARY_PATH", "/opt/launcher-only/lib");
  ScopedEnv stale_digest("ZERN_PACK_SHA256", "stale");
  ScopedEnv inherited("ZERN_TEST_INHERITED", "kept as is");
  const std::string script =
      R"(for a in "$@"; do printf '[%s]\n' "$a"; done;)"
      R"(printf 'env %s|%s|%s|%s\n' "$ZERN_PACK_SHA256" "$ZERN_SERVER_ID" )"
      R"sh("${LD_LIBRARY_PATH-unset}" "$ZERN_TEST_INHERITED"; printf 'cwd %s\n' "$(pwd -P)")sh";
  // Each extra value must arrive as exactly one argument, unchanged: the inner space, the empty
  // string, an unexpanded ${classpath} and the quotes are all kept.
  run(launch_of(script, "env-test", {"one two", "", "${classpath}", "--x=\"q\""}));

  EXPECT_EQ(lines_starting("["),
            (std::vector<std::string>{"[one two]", "[]", "[${classpath}]", "[--x=\"q\"]"}));
  EXPECT_EQ(lines_starting("env "),
            std::vector<std::string>{"env AbCd0123|env-test|unset|kept as is"});
  // pwd -P prints the physical path, so the expected value is the canonical form of the work
  // folder.
  EXPECT_EQ(lines_starting("cwd "),
            std::vector<std::string>{"cwd " + std::filesystem::canonical(dir_ / "work").string()});
}

TEST_F(GameProcessTest, AVeryLongLineArrivesAsOneEvent) {
  // One hundred thousand bytes with no line feed until the end must still come out as a single
  // event.
  run(launch_of("head -c 100000 /dev/zero | tr '\\0' x; echo; echo after", "long"));
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(100000, 'x'));
  EXPECT_EQ(lines[1], "after");
}

TEST_F(GameProcessTest, StandardOutputClosedEarlyStandardErrorGoesOn) {
  // stdout closes first, and the stderr line comes 0.3 s later. Reading must go on until both
  // streams end.
  run(launch_of("echo first; exec 1>&-; sleep 0.3; echo late >&2; exit 0", "closed-out"));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"first", "late"}));
  EXPECT_EQ(the_exit()["code"], 0);
}

TEST_F(GameProcessTest, NonZeroExitIsLoggedAndReportedWithTheLastLines) {
  run(launch_of("i=1; while [ $i -le 5100 ]; do echo \"line $i\"; i=$((i+1)); done; exit 3",
                "tfg"));

  auto output = app_->game_output.copy();
  ASSERT_EQ(output.size(), 5000u);
  EXPECT_EQ(output.front(), "line 101");
  EXPECT_EQ(output.back(), "line 5100");
  ASSERT_EQ(tail_->size(), 5000u);
  EXPECT_EQ(tail_->last(1), std::vector<std::string>{"line 5100"});

  EXPECT_EQ(the_exit(), (json{{"server", "tfg"}, {"code", 3}, {"error", nullptr}}));
  const std::string message = "game exit server=tfg code=3 error=-";
  EXPECT_EQ(game_messages(), std::vector<std::string>{message});
  EXPECT_NE(log_.text().find("ERROR [game]"), std::string::npos);

  auto all = reports();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["kind"], "game_exit");
  EXPECT_EQ(all[0]["source"], "game");
  EXPECT_EQ(all[0]["message"], message);
  EXPECT_EQ(all[0]["server_id"], "tfg");
  std::string tail_text;
  // Joined with "\n" and with no trailing line feed, so it matches a block that sits inside
  // details.
  for (int i = 4901; i <= 5100; ++i) tail_text += fmt::format("{}line {}", i > 4901 ? "\n" : "", i);
  std::string details = all[0]["details"].get<std::string>();
  EXPECT_NE(details.find("--- game/system ---\n" + tail_text), std::string::npos);
  EXPECT_EQ(details.find("line 4900\n"), std::string::npos);
}

TEST_F(GameProcessTest, ASignalGivesCodeMinusOne) {
  close_on_launch_ = true;
  // $$ is the shell itself, so SIGTERM kills the game and sleep 5 never runs. A death by signal is
  // reported as code -1.
  run(launch_of("echo dying; kill -TERM $$; sleep 5", "signalled"));
  EXPECT_EQ(the_exit(), (json{{"server", "signalled"}, {"code", -1}, {"error", nullptr}}));
  EXPECT_EQ(game_messages(),
            std::vector<std::string>{"game exit server=signalled code=-1 error=-"});
  auto all = reports();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["kind"], "game_exit");
  // Only show and focus appear: the task brings the window back, but as these calls show, it does
  // not hide it.
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"show", "focus"}));
}

TEST_F(GameProcessTest, AMissingJavaFailsTheLaunchWithTheIoText) {
  close_on_launch_ = true;
  // The program does not exist, so the launch fails before there is any exit code.
  run(launch_with(dir_ / "no-such-java", {"-version"}, "missing-java"));

  json exit = the_exit();
  // The payload has a null code while the log line and the report write code=-1.
  EXPECT_TRUE(exit["code"].is_null());
  ASSERT_TRUE(exit["error"].is_string());
  std::string error = exit["error"].get<std::string>();
  // The error is the I/O text: it begins with this prefix and names the missing path.
  EXPECT_TRUE(error.starts_with("Файл: ")) << error;
  EXPECT_NE(error.find("no-such-java"), std::string::npos) << error;
  EXPECT_EQ(game_messages(),
            std::vector<std::string>{"game exit server=missing-java code=-1 error=" + error});
  auto all = reports();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["message"], "game exit server=missing-java code=-1 error=" + error);
  // The window comes back after every outcome, a failed start included.
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"show", "focus"}));
}

TEST_F(GameProcessTest, TicketMarkerOnStandardErrorIsAnswered) {
  sign_in();
  // The marker is found even with text around it on stderr. read -r takes one line from stdin and
  // printf '%s' stores it with no line feed. The second marker, on stdout, gets a notice instead
  // of a second ticket. Neither marker line is forwarded itself: each is replaced by the
  // launcher's lines.
  const std::string script = R"(echo "before @@zern:need-ticket after" >&2; IFS= read -r t; )"
                             R"(printf '%s' "$t" > got-ticket; echo "o after"; )"
                             R"(echo "@@zern:need-ticket" ; echo "o end")";
  run(launch_of(script, "tfg"));

  auto tickets = net_.issued_tickets();
  ASSERT_EQ(tickets.size(), 1u);
  // The file holds exactly the issued ticket, with no line feed.
  EXPECT_EQ(test::read_file(dir_ / "work" / "got-ticket"), tickets[0]);
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{
                "[ZERN] игра запросила билет входа", "[ZERN] билет входа передан игре", "o after",
                "[ZERN] повторный @@zern:need-ticket: билет уже отправлен", "o end"}));
  EXPECT_EQ(the_exit()["code"], 0);
  EXPECT_TRUE(log_.leaked({tickets[0]}).empty());
}

TEST_F(GameProcessTest, AFailedTicketWriteEndsTheLaunchAndLeavesTheGame) {
  sign_in();
  // The game shuts its input, so the ticket meets a broken pipe.
  run(launch_of("exec 0<&-; echo @@zern:need-ticket; sleep 0.5; echo never seen", "broken-in"));

  json exit = the_exit();
  // A failed ticket write ends the launch with a null code and the EPIPE text. Nothing the game
  // prints afterwards, such as "never seen", is forwarded.
  EXPECT_TRUE(exit["code"].is_null());
  EXPECT_EQ(exit["error"], LauncherError::from_errno(EPIPE).display());
  EXPECT_EQ(log_lines(), std::vector<std::string>{"[ZERN] игра запросила билет входа"});
  EXPECT_EQ(game_messages(),
            std::vector<std::string>{fmt::format("game exit server=broken-in code=-1 error={}",
                                                 LauncherError::from_errno(EPIPE).display())});
}

TEST_F(GameProcessTest, AnExceptionInsideTheTaskStillEndsWithOneGameExit) {
  // Throws on every game-log. game-exit passes through the same hook untouched, so the single exit
  // still arrives.
  shell_.on_emit = [](const std::string& event, const nlohmann::ordered_json&) {
    if (event == "game-log") throw 42;  // not even a std::exception
  };
  run(launch_of("echo hello; sleep 0.2", "panicky"));
  json exit = the_exit();
  // An exception of any type inside the task becomes a null code with this error text.
  EXPECT_TRUE(exit["code"].is_null());
  EXPECT_EQ(exit["error"], "panic in the game task");
  // The panic is logged and reported as a panic; the game's end is neither.
  EXPECT_TRUE(game_messages().empty());
  for (const json& report : reports()) EXPECT_NE(report["kind"], "game_exit") << report.dump();
}

TEST_F(GameProcessTest, TheOwnedTaskFreesTheSlotAfterGameExit) {
  close_on_launch_ = true;
  // Records whether the slot was still held at the moment game-exit was emitted.
  std::atomic<bool> slot_taken_at_exit{false};
  shell_.on_emit = [this, &slot_taken_at_exit](const std::string& event,
                                               const nlohmann::ordered_json&) {
    if (event == "game-exit") slot_taken_at_exit = app_->flags->game_running.load();
  };
  ThreadOwner tasks;
  // spawn_game_task returns true when the owner accepted the task. join_all waits up to 20 s,
  // after which no task may remain.
  ASSERT_TRUE(spawn_game_task(tasks, task_state(), launch_of("echo spawned; exit 7", "owned")));
  ASSERT_TRUE(tasks.join_all(std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(tasks.count(), 0u);
  EXPECT_FALSE(app_->flags->game_running.load());
  // The slot is freed only after game-exit has been sent.
  EXPECT_TRUE(slot_taken_at_exit.load());
  EXPECT_EQ(the_exit(), (json{{"server", "owned"}, {"code", 7}, {"error", nullptr}}));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"spawned"});
}

TEST_F(GameProcessTest, AtTheLaunchersEndTheTaskLetsTheGameRunAndEnds) {
  close_on_launch_ = true;
  ThreadOwner tasks;
  // The game says who it is, then runs on until it is stopped.
  ASSERT_TRUE(
      spawn_game_task(tasks, task_state(), launch_of("echo \"pid $$\"; exec sleep 60", "closing")));
  // Polls until the pid line has arrived, so the task is surely running before the stop.
  ASSERT_TRUE(test::eventually([&] { return !log_lines().empty(); }));
  const std::string pid_line = log_lines().front();
  ASSERT_TRUE(pid_line.starts_with("pid ")) << pid_line;
  const pid_t game = std::stoi(pid_line.substr(4));

  // Stopping the owner must end the task without killing the game. The exit then has a null code
  // and the stop text, and there are no shell calls and no reports.
  tasks.request_stop();
  ASSERT_TRUE(tasks.join_all(std::chrono::steady_clock::now() + 60s))
      << "the game task did not end at the launcher's end";
  EXPECT_EQ(::kill(game, 0), 0);  // the game itself runs on
  EXPECT_FALSE(app_->flags->game_running.load());
  EXPECT_EQ(the_exit(), (json{{"server", "closing"}, {"code", nullptr}, {"error", "Остановлено"}}));
  // Nothing for the window that is gone, and no report of a failure.
  EXPECT_TRUE(shell_.calls().empty());
  EXPECT_EQ(game_messages(),
            std::vector<std::string>{"launcher closing, the game runs on server=closing"});
  EXPECT_TRUE(reports().empty());
  // The owner refuses new tasks once it stops.
  EXPECT_FALSE(spawn_game_task(tasks, task_state(), launch_of("exit 0", "late")));
  ::kill(game, SIGKILL);
}

TEST(GameLineText, Table) {
  // Only trailing carriage returns and line feeds are stripped, in any mix. Inner "\r" and spaces
  // stay, a line of only "\r\n" becomes empty, and a byte that is not UTF-8 is replaced.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain\n", "plain"},
      {"two\r\r\n", "two"},
      {"mixed\n\r\n\r", "mixed"},
      {"\r\n", ""},
      {"  blanks  \n", "  blanks  "},
      {"inner\rreturn\n", "inner\rreturn"},
      {"bad \xFF\n", "bad \xEF\xBF\xBD"},
      {"no end", "no end"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(game_line_text(bytes), text) << bytes;
}

TEST(GameExitPayload, MembersInSortedOrder) {
  // The keys come out sorted as code, error, server. A missing code or error is written as null.
  EXPECT_EQ(game_exit_payload("s", 0, std::nullopt).dump(),
            R"({"code":0,"error":null,"server":"s"})");
  EXPECT_EQ(game_exit_payload("s", -1, std::nullopt).dump(),
            R"({"code":-1,"error":null,"server":"s"})");
  EXPECT_EQ(game_exit_payload("s", std::nullopt, "stdin").dump(),
            R"({"code":null,"error":"stdin","server":"s"})");
}

TEST(GameRunningGuard, ReleasesOnceUnlessDisarmed) {
  // The guard's destructor clears the flag. disarm() keeps it set. Releasing a moved-from guard
  // does nothing, and the guard it moved into clears the flag when its scope ends.
  auto flags = std::make_shared<AppFlags>();
  flags->game_running = true;
  { GameRunningGuard guard(flags); }
  EXPECT_FALSE(flags->game_running.load());

  flags->game_running = true;
  {
    GameRunningGuard guard(flags);
    guard.disarm();
  }
  EXPECT_TRUE(flags->game_running.load());

  {
    GameRunningGuard first(flags);
    GameRunningGuard moved(std::move(first));
    first.release();  // moved-from: nothing
    EXPECT_TRUE(flags->game_running.load());
  }
  EXPECT_FALSE(flags->game_running.load());
}

}  // namespace
}  // namespace zern
