#include "launch/game_process.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/fd.h"
#include "base/utf8.h"
#include "launch/ticket.h"
#include "log/log.h"
#include "report/reporter.h"

namespace zern {

namespace {

constexpr size_t kReportTailLines = 200;
// What `game-exit` says when the task itself broke; the panic is logged and reported apart.
constexpr std::string_view kPanicText = "panic in the game task";

// Starting, pumping and waiting: the exit code (-1 for a signal), or why the launch failed;
// Stopped when the launcher closes while the game runs.
Result<int> run_game(const GameTaskState& state, GameLaunch& launch, std::stop_token stop) {
  UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC));
  if (!stop_fd) return fail(LauncherError::from_errno(errno));
  std::stop_callback wake(stop, [fd = stop_fd.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  ChildProcess game = TRY(ChildProcess::spawn({
      .program = launch.java,
      .arguments = launch.arguments,
      .working_folder = launch.working_folder,
      .environment = {{"ZERN_PACK_SHA256", launch.pack_sha256}, {"ZERN_SERVER_ID", launch.server}},
      .input = ChildInput::Pipe,
  }));
  int game_stdin = game.stdin_fd();
  if (game_stdin < 0) return fail(LauncherError::message("stdin"));

  bool ticket_used = false;
  TRY(game.read_lines(stop_fd.get(), [&](std::string_view bytes) -> Status {
    std::string text = game_line_text(bytes);
    if (text.find(kTicketMarker) != std::string::npos)
      return handle_ticket_request(state, launch.api, launch.server, game_stdin, *launch.tail,
                                   ticket_used);
    if (!text.empty()) emit_game_log(state, *launch.tail, std::move(text));
    return {};
  }));

  ChildStatus status = TRY(game.wait());
  return status.exited ? status.exit_code : -1;
}

// The window, the log line and the report of the end of a launch; `ended` is empty when the
// task itself broke.
void after_game(ShellServices& shell, const GameLaunch& launch,
                const std::optional<Result<int>>& ended) {
  if (ended && !*ended && (*ended).error().kind() == ErrorKind::Stopped) {
    // The launcher is closing: the game is no failure, and there is no window to show.
    write_log_line("INFO", "game",
                   fmt::format("launcher closing, the game runs on server={}", launch.server));
    return;
  }
  if (launch.close_on_launch) {
    shell.set_main_window_visible(true);
    shell.focus_main_window();
  }
  // The panic has been logged and reported as such; the game's end is not known.
  if (!ended) return;
  const Result<int>& outcome = *ended;
  if (outcome && *outcome == 0) {
    write_log_line("INFO", "game",
                   fmt::format("game exited cleanly server={} code=0", launch.server));
    return;
  }
  std::string tail_text;
  {
    std::vector<std::string> lines = launch.tail->last(kReportTailLines);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) tail_text += '\n';
      tail_text += lines[i];
    }
  }
  std::string message =
      fmt::format("game exit server={} code={} error={}", launch.server, outcome ? *outcome : -1,
                  outcome ? std::string("-") : outcome.error().display());
  write_log_line("ERROR", "game", message);
  auto_report_error("game_exit", "game", message, std::move(tail_text), launch.server);
}

}  // namespace

nlohmann::json game_exit_payload(std::string_view server, std::optional<int> code,
                                 const std::optional<std::string>& error) {
  nlohmann::json payload = nlohmann::json::object();
  payload["server"] = std::string(server);
  payload["code"] = code ? nlohmann::json(*code) : nlohmann::json(nullptr);
  payload["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  return payload;
}

void launch_game_task(const GameTaskState& state, GameLaunch launch, std::stop_token stop) {
  std::optional<Result<int>> ended;
  run_catching_panic([&] { ended = run_game(state, launch, stop); });
  run_catching_panic([&] { after_game(state.shell, launch, ended); });
  nlohmann::json payload =
      !ended   ? game_exit_payload(launch.server, std::nullopt, std::string(kPanicText))
      : *ended ? game_exit_payload(launch.server, **ended, std::nullopt)
               : game_exit_payload(launch.server, std::nullopt, ended->error().display());
  send_game_event(state.shell, "game-exit", payload);
  launch.running.release();
}

Status spawn_game_task(ThreadOwner& tasks, const GameTaskState& state, GameLaunch launch) {
  auto owned = std::make_shared<GameLaunch>(std::move(launch));
  try {
    tasks.spawn([state, owned, stop = tasks.stop_token()] {
      launch_game_task(state, std::move(*owned), stop);
    });
  } catch (const std::system_error& e) {
    // The closure (and with it the launch and its slot) is gone with the failed thread.
    return fail(LauncherError::io(fmt::format("cannot start the game task: {}", e.what())));
  }
  return {};
}

}  // namespace zern
