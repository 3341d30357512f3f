#include "base/child_process.h"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <span>

#include <fmt/format.h>

namespace zern {

namespace {

// Lines are handed on as they complete, so small reads keep them moving; output kept whole is
// only looked at in the end and is read in large pieces.
constexpr size_t kLineReadBuffer = 8192;
constexpr size_t kCollectReadBuffer = 65536;
// After a kill, grandchildren may still hold the pipes open; reading stops after this grace.
constexpr auto kDrainAfterKill = std::chrono::seconds(5);

int input_fd(GInputStream* stream) {
  return stream && G_IS_UNIX_INPUT_STREAM(stream)
             ? g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(stream))
             : -1;
}

// One output pipe of the child and the bytes read from it that no reader has taken yet.
struct OutputPipe {
  int fd = -1;
  bool ended = false;
  std::string pending{};
  size_t scanned = 0;  // no "\n" before this offset of `pending`

  // The next complete line, or the final fragment once the pipe has ended.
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

// Waits up to `timeout_ms` (-1: for good) until a pipe that has not ended, or `stop_fd`, is
// readable, then reads once from every ready pipe, in the order given, into its `pending`.
// Stopped when `stop_fd` (-1: none) is readable; a pipe that reads nothing has ended.
Status read_ready(std::span<OutputPipe* const> pipes, int stop_fd, int timeout_ms,
                  std::span<char> buffer) {
  pollfd fds[3];
  OutputPipe* owners[2];
  nfds_t count = 0;
  for (OutputPipe* pipe : pipes) {
    if (pipe->ended) continue;
    fds[count] = {pipe->fd, POLLIN, 0};
    owners[count++] = pipe;
  }
  fds[count] = {stop_fd, POLLIN, 0};
  int ready = ::poll(fds, count + 1, timeout_ms);
  if (ready < 0) {
    if (errno == EINTR) return {};
    return fail(LauncherError::from_errno(errno));
  }
  if (fds[count].revents != 0) return fail(LauncherError::stopped());
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    if (fds[i].revents & POLLNVAL) return fail(LauncherError::from_errno(EBADF));
    ssize_t n = ::read(owners[i]->fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(LauncherError::from_errno(errno));
    }
    if (n == 0) {
      owners[i]->ended = true;
    } else {
      owners[i]->pending.append(buffer.data(), static_cast<size_t>(n));
    }
  }
  return {};
}

// Reads both pipes to their end; once `deadline` passes the child is killed, and reading goes
// on for a grace period only.
Status drain(OutputPipe& out, OutputPipe& err, std::chrono::steady_clock::time_point deadline,
             GSubprocess* process, bool& timed_out) {
  OutputPipe* const pipes[2] = {&out, &err};
  char buffer[kCollectReadBuffer];
  bool killed = false;
  auto stop_reading = deadline;
  while (!out.ended || !err.ended) {
    auto now = std::chrono::steady_clock::now();
    if (now >= stop_reading) {
      if (killed) return {};  // pipes held open by something else: give up on them
      g_subprocess_force_exit(process);
      killed = true;
      timed_out = true;
      stop_reading = now + kDrainAfterKill;
      continue;
    }
    auto wait_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(stop_reading - now).count() + 1;
    TRY(read_ready(pipes, -1, static_cast<int>(std::min<long long>(wait_ms, 60'000)), buffer));
  }
  return {};
}

struct WaitState {
  bool done = false;
  bool expired = false;
  GError* error = nullptr;
};

// Waits for the child on a private main context, so no other thread's loop is involved; kills
// it when the deadline passes first.
Status wait_until(GSubprocess* process, std::chrono::steady_clock::time_point deadline,
                  bool& timed_out) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  WaitState state;
  g_subprocess_wait_async(
      process, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        auto* s = static_cast<WaitState*>(user);
        g_subprocess_wait_finish(G_SUBPROCESS(source), result, &s->error);
        s->done = true;
      },
      &state);
  auto now = std::chrono::steady_clock::now();
  auto remaining =
      now >= deadline
          ? 0
          : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  GSource* timer = nullptr;
  if (!timed_out) {
    timer = g_timeout_source_new(static_cast<guint>(std::min<long long>(remaining, G_MAXUINT)));
    g_source_set_callback(
        timer,
        [](gpointer user) -> gboolean {
          static_cast<WaitState*>(user)->expired = true;
          return G_SOURCE_REMOVE;
        },
        &state, nullptr);
    g_source_attach(timer, context);
  }
  bool killed = timed_out;
  while (!state.done) {
    if (state.expired && !killed) {
      g_subprocess_force_exit(process);
      timed_out = killed = true;
    }
    g_main_context_iteration(context, TRUE);
  }
  if (timer) {
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (state.error) return fail(from_gerror(state.error));
  return {};
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const ChildSpawnOptions& options) {
  GSubprocessFlags flags = static_cast<GSubprocessFlags>(
      (options.input == ChildInput::Pipe ? G_SUBPROCESS_FLAGS_STDIN_PIPE
                                         : G_SUBPROCESS_FLAGS_STDIN_INHERIT) |
      G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE);
  GPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(flags));
  g_subprocess_launcher_set_cwd(launcher.get(), options.working_folder.c_str());
  for (const auto& [name, value] : options.environment)
    g_subprocess_launcher_setenv(launcher.get(), name.c_str(), value.c_str(), TRUE);
  g_subprocess_launcher_unsetenv(launcher.get(), "LD_LIBRARY_PATH");

  std::vector<const gchar*> argv;
  argv.reserve(options.arguments.size() + 2);
  argv.push_back(options.program.c_str());
  for (const auto& argument : options.arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);

  GError* error = nullptr;
  GPtr<GSubprocess> process(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error));
  if (!process) return fail(from_gerror(error));
  return ChildProcess(std::move(process));
}

// The process object outlives this (GLib holds it until the child is reaped), so the pipes are
// closed here rather than left to its finalisation.
ChildProcess::~ChildProcess() {
  if (!process_) return;
  if (GOutputStream* in = g_subprocess_get_stdin_pipe(process_.get()))
    g_output_stream_close(in, nullptr, nullptr);
  if (GInputStream* out = g_subprocess_get_stdout_pipe(process_.get()))
    g_input_stream_close(out, nullptr, nullptr);
  if (GInputStream* err = g_subprocess_get_stderr_pipe(process_.get()))
    g_input_stream_close(err, nullptr, nullptr);
}

int ChildProcess::stdin_fd() const {
  GOutputStream* in = g_subprocess_get_stdin_pipe(process_.get());
  return in && G_IS_UNIX_OUTPUT_STREAM(in) ? g_unix_output_stream_get_fd(G_UNIX_OUTPUT_STREAM(in))
                                           : -1;
}

Result<std::pair<int, int>> ChildProcess::output_fds() const {
  int out_fd = input_fd(g_subprocess_get_stdout_pipe(process_.get()));
  int err_fd = input_fd(g_subprocess_get_stderr_pipe(process_.get()));
  if (out_fd < 0 || err_fd < 0) return fail(LauncherError::io("no output pipe"));
  return std::pair{out_fd, err_fd};
}

Result<ChildOutcome> ChildProcess::collect_output(std::chrono::milliseconds time_limit) {
  auto [out_fd, err_fd] = TRY(output_fds());
  OutputPipe out{.fd = out_fd};
  OutputPipe err{.fd = err_fd};
  bool timed_out = false;
  auto deadline = std::chrono::steady_clock::now() + time_limit;
  Status drained = drain(out, err, deadline, process_.get(), timed_out);
  if (!drained) {
    g_subprocess_force_exit(process_.get());
    g_subprocess_wait(process_.get(), nullptr, nullptr);
    return fail(drained.error());
  }
  // The pipes may close before the child ends; the limit still holds for the wait.
  TRY(wait_until(process_.get(), deadline, timed_out));
  return ChildOutcome{status(), timed_out, std::move(out.pending), std::move(err.pending)};
}

Status ChildProcess::read_lines(int stop_fd,
                                const std::function<Status(std::string_view line)>& on_line) {
  auto [out_fd, err_fd] = TRY(output_fds());
  OutputPipe pipes[2] = {{.fd = out_fd}, {.fd = err_fd}};
  std::minstd_rand rng(std::random_device{}());
  char buffer[kLineReadBuffer];
  for (;;) {
    size_t first = rng() % 2;
    OutputPipe* const order[2] = {&pipes[first], &pipes[1 - first]};
    std::optional<std::string> line = order[0]->take_line();
    if (!line) line = order[1]->take_line();
    if (line) {
      TRY(on_line(*line));
      continue;
    }
    if (pipes[0].ended && pipes[1].ended) return {};
    TRY(read_ready(order, stop_fd, -1, buffer));
  }
}

Result<ChildStatus> ChildProcess::wait() {
  GError* error = nullptr;
  if (!g_subprocess_wait(process_.get(), nullptr, &error)) return fail(from_gerror(error));
  return status();
}

ChildStatus ChildProcess::status() const {
  ChildStatus status;
  if (g_subprocess_get_if_exited(process_.get())) {
    status.exited = true;
    status.exit_code = g_subprocess_get_exit_status(process_.get());
  } else if (g_subprocess_get_if_signaled(process_.get())) {
    status.term_signal = g_subprocess_get_term_sig(process_.get());
    status.core_dumped = WCOREDUMP(g_subprocess_get_status(process_.get()));
  }
  return status;
}

std::string child_status_text(const ChildStatus& status) {
  if (status.exited) return fmt::format("exit status: {}", status.exit_code);
  const char* abbrev = ::sigabbrev_np(status.term_signal);
  std::string name = abbrev ? fmt::format("SIG{}", abbrev) : "unknown";
  return fmt::format("signal: {} ({}){}", status.term_signal, name,
                     status.core_dumped ? " (core dumped)" : "");
}

}  // namespace zern
