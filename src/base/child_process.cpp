#include "base/child_process.h"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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

// Reads both pipes to their end.
Status drain(OutputPipe& out, OutputPipe& err) {
  OutputPipe* const pipes[2] = {&out, &err};
  char buffer[kCollectReadBuffer];
  while (!out.ended || !err.ended) TRY(read_ready(pipes, -1, -1, buffer));
  return {};
}

// Runs in the child between fork and exec, so only async-signal-safe calls. The death signal
// is armed after the fork: a launcher that died before that is no longer the parent, and the
// child ends at once instead of running on alone.
void end_with_parent(gpointer parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
      ::getppid() != static_cast<pid_t>(GPOINTER_TO_INT(parent)))
    ::_exit(127);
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
  if (options.ends_with_launcher)
    g_subprocess_launcher_set_child_setup(launcher.get(), end_with_parent,
                                          GINT_TO_POINTER(::getpid()), nullptr);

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

Result<ChildOutcome> ChildProcess::collect_output() {
  auto [out_fd, err_fd] = TRY(output_fds());
  OutputPipe out{.fd = out_fd};
  OutputPipe err{.fd = err_fd};
  Status drained = drain(out, err);
  if (!drained) {
    g_subprocess_force_exit(process_.get());
    g_subprocess_wait(process_.get(), nullptr, nullptr);
    return fail(drained.error());
  }
  // The pipes may close before the child ends.
  ChildStatus ended = TRY(wait());
  return ChildOutcome{ended, std::move(out.pending), std::move(err.pending)};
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

// GLib sends the signal from its worker thread, which also reaps the child: a child reaped
// already is not signalled, so its process id, free for reuse, is never hit.
void ChildProcess::kill() {
  g_subprocess_force_exit(process_.get());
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
