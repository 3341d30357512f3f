#include "launch/game_process.h"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/glib.h"
#include "base/utf8.h"
#include "launch/ticket.h"
#include "log/log.h"
#include "report/reporter.h"

namespace zern {

namespace {

constexpr size_t kReadBuffer = 8192;
constexpr size_t kReportTailLines = 200;
// What `game-exit` says when the task itself broke; the panic is logged and reported apart.
constexpr std::string_view kPanicText = "panic in the game task";

// The running game: the process object and its three pipes. Going away closes the pipes; the
// process itself is never killed, and GLib reaps it whenever it ends.
class GameProcess {
 public:
  explicit GameProcess(GPtr<GSubprocess> process) : process_(std::move(process)) {}
  ~GameProcess() { close_pipes(); }
  GameProcess(const GameProcess&) = delete;
  GameProcess& operator=(const GameProcess&) = delete;

  GSubprocess* get() const { return process_.get(); }

  int stdin_fd() const {
    GOutputStream* in = g_subprocess_get_stdin_pipe(get());
    return in && G_IS_UNIX_OUTPUT_STREAM(in) ? g_unix_output_stream_get_fd(G_UNIX_OUTPUT_STREAM(in))
                                             : -1;
  }
  int stdout_fd() const { return input_fd(g_subprocess_get_stdout_pipe(get())); }
  int stderr_fd() const { return input_fd(g_subprocess_get_stderr_pipe(get())); }

  // The process object outlives this (GLib holds it until the child is reaped), so the pipes
  // are closed here rather than left to its finalisation.
  void close_pipes() {
    if (GOutputStream* in = g_subprocess_get_stdin_pipe(get()))
      g_output_stream_close(in, nullptr, nullptr);
    if (GInputStream* out = g_subprocess_get_stdout_pipe(get()))
      g_input_stream_close(out, nullptr, nullptr);
    if (GInputStream* err = g_subprocess_get_stderr_pipe(get()))
      g_input_stream_close(err, nullptr, nullptr);
  }

 private:
  static int input_fd(GInputStream* stream) {
    return stream && G_IS_UNIX_INPUT_STREAM(stream)
               ? g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(stream))
               : -1;
  }

  GPtr<GSubprocess> process_;
};

Result<std::unique_ptr<GameProcess>> start_game(const GameLaunch& launch) {
  GPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                    G_SUBPROCESS_FLAGS_STDERR_PIPE)));
  g_subprocess_launcher_set_cwd(launcher.get(), launch.working_folder.c_str());
  g_subprocess_launcher_setenv(launcher.get(), "ZERN_PACK_SHA256", launch.pack_sha256.c_str(),
                               TRUE);
  g_subprocess_launcher_setenv(launcher.get(), "ZERN_SERVER_ID", launch.server.c_str(), TRUE);
  // The launcher's own library path is not the game's.
  g_subprocess_launcher_unsetenv(launcher.get(), "LD_LIBRARY_PATH");

  std::vector<const gchar*> argv;
  argv.reserve(launch.arguments.size() + 2);
  argv.push_back(launch.java.c_str());
  for (const auto& argument : launch.arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);

  GError* error = nullptr;
  GPtr<GSubprocess> process(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error));
  if (!process) return fail(from_gerror(error));
  return std::make_unique<GameProcess>(std::move(process));
}

// One output stream of the game and the bytes read from it that no line has taken yet.
struct Stream {
  int fd = -1;
  bool ended = false;
  std::string pending;
  size_t scanned = 0;  // no "\n" before this offset of `pending`

  // The next complete line, or the final fragment once the stream has ended.
  std::optional<std::string> take_line() {
    size_t newline = pending.find('\n', scanned);
    if (newline == std::string::npos) {
      scanned = pending.size();
      if (!ended || pending.empty()) return std::nullopt;
      newline = pending.size() - 1;
    }
    std::string line = pending.substr(0, newline + 1);
    pending.erase(0, newline + 1);
    scanned = 0;
    return line;
  }
};

// Lines of standard output and standard error as they complete, neither stream preferred.
class LinePump {
 public:
  // A readable `stop_fd` ends the pumping with Stopped.
  LinePump(int out_fd, int err_fd, int stop_fd) : stop_fd_(stop_fd), rng_(std::random_device{}()) {
    streams_[0].fd = out_fd;
    streams_[1].fd = err_fd;
  }

  // The next line of either stream; nullopt once both have ended.
  Result<std::optional<std::string>> next() {
    for (;;) {
      size_t first = rng_() % 2;
      for (size_t k = 0; k < 2; ++k) {
        if (auto line = streams_[(first + k) % 2].take_line()) return line;
      }
      if (streams_[0].ended && streams_[1].ended) return std::optional<std::string>();
      TRY(read_some(first));
    }
  }

 private:
  Status read_some(size_t first) {
    pollfd fds[3];
    Stream* owners[3];
    nfds_t count = 0;
    for (size_t k = 0; k < 2; ++k) {
      Stream& s = streams_[(first + k) % 2];
      if (s.ended) continue;
      fds[count] = {s.fd, POLLIN, 0};
      owners[count++] = &s;
    }
    fds[count] = {stop_fd_, POLLIN, 0};
    int ready = ::poll(fds, count + 1, -1);
    if (ready < 0) {
      if (errno == EINTR) return {};
      return fail(LauncherError::from_errno(errno));
    }
    if (fds[count].revents != 0) return fail(LauncherError::stopped());
    char buffer[kReadBuffer];
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].revents & POLLNVAL) return fail(LauncherError::from_errno(EBADF));
      ssize_t n = ::read(owners[i]->fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(LauncherError::from_errno(errno));
      }
      if (n == 0) {
        owners[i]->ended = true;
      } else {
        owners[i]->pending.append(buffer, static_cast<size_t>(n));
      }
    }
    return {};
  }

  Stream streams_[2];
  int stop_fd_;
  std::minstd_rand rng_;
};

// Starting, pumping and waiting: the exit code (-1 for a signal), or why the launch failed;
// Stopped when the launcher closes while the game runs.
Result<int> run_game(const GameTaskState& state, GameLaunch& launch, std::stop_token stop) {
  UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC));
  if (!stop_fd) return fail(LauncherError::from_errno(errno));
  std::stop_callback wake(stop, [fd = stop_fd.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  std::unique_ptr<GameProcess> game = TRY(start_game(launch));
  int game_stdin = game->stdin_fd();
  if (game_stdin < 0) return fail(LauncherError::message("stdin"));
  int out_fd = game->stdout_fd();
  int err_fd = game->stderr_fd();
  if (out_fd < 0 || err_fd < 0) return fail(LauncherError::io("no output pipe"));

  LinePump pump(out_fd, err_fd, stop_fd.get());
  bool ticket_used = false;
  for (;;) {
    std::optional<std::string> bytes = TRY(pump.next());
    if (!bytes) break;
    std::string text = game_line_text(*bytes);
    if (text.find(kTicketMarker) != std::string::npos) {
      TRY(handle_ticket_request(state, launch.api, launch.server, game_stdin, *launch.tail,
                                ticket_used));
      continue;
    }
    if (!text.empty()) emit_game_log(state, *launch.tail, std::move(text));
  }

  GError* error = nullptr;
  if (!g_subprocess_wait(game->get(), nullptr, &error)) return fail(from_gerror(error));
  if (g_subprocess_get_if_exited(game->get())) return g_subprocess_get_exit_status(game->get());
  return -1;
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
