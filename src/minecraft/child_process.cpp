/*
 * Runs a program under GSubprocess, reading its standard output and standard error while it runs,
 * then waiting for it to end. run_collecting_output sets one deadline that drain and then
 * wait_until share. drain polls both pipes to end of file and kills the child when the deadline
 * passes. wait_until reaps the child, killing it if the deadline passes first. child_status_text
 * turns the resulting ChildOutcome into one line.
 */
#include "minecraft/child_process.h"

#include "base/glib.h"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace zern {

namespace {

// After a kill, grandchildren may still hold the pipes open; reading stops after this grace.
constexpr auto kDrainAfterKill = std::chrono::seconds(5);

// Reading both pipes together keeps a child that fills one pipe from blocking while the other is
// read. The first time the deadline has passed, it kills the child, sets `timed_out` and reads for
// kDrainAfterKill more. A second expiry returns success with whatever was read by then.
Status drain(int out_fd, int err_fd, std::string& out, std::string& err,
             std::chrono::steady_clock::time_point deadline, GSubprocess* process,
             bool& timed_out) {
  struct Stream {
    int fd;
    std::string* sink;
  };
  // A stream whose fd is -1 has reached end of file and is left out of the poll set.
  Stream streams[2] = {{out_fd, &out}, {err_fd, &err}};
  char buffer[65536];
  bool killed = false;
  auto stop_reading = deadline;
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    Stream* order[2];
    for (auto& s : streams) {
      if (s.fd < 0) continue;
      fds[count] = {s.fd, POLLIN, 0};
      order[count++] = &s;
    }
    if (count == 0) return {};
    auto now = std::chrono::steady_clock::now();
    if (now >= stop_reading) {
      if (killed) return {};  // pipes held open by something else: give up on them
      g_subprocess_force_exit(process);
      killed = true;
      timed_out = true;
      stop_reading = now + kDrainAfterKill;
      continue;
    }
    // One millisecond is added because the cast rounds down: with 2.4 ms left, poll would wait 2
    // ms and wake just short of the deadline, only to loop again.
    auto wait_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(stop_reading - now).count() + 1;
    int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(wait_ms, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(LauncherError::from_errno(errno));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(order[i]->fd, buffer, sizeof buffer);
      if (n < 0) {
        // EAGAIN means nothing was there to read after all; the stream stays in the set for the
        // next poll.
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(LauncherError::from_errno(errno));
      }
      if (n == 0) {
        order[i]->fd = -1;
      } else {
        order[i]->sink->append(buffer, static_cast<size_t>(n));
      }
    }
  }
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
  // Pushing it as thread default before the async call is what makes the completion callback run
  // on this context.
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
  // A deadline already past gives 0, so the timer fires on the first iteration and the child is
  // killed at once.
  auto remaining =
      now >= deadline
          ? 0
          : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  GSource* timer = nullptr;
  // When drain already killed the child, no timer is set and the loop only waits for it to be
  // reaped.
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
  // Each iteration blocks until the wait or the timer dispatches; the kill happens at most once,
  // and the loop then waits for the killed child to end.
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

Result<ChildOutcome> run_collecting_output(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments,
                                           const std::filesystem::path& working_folder,
                                           std::chrono::milliseconds time_limit) {
  GPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE |
      G_SUBPROCESS_FLAGS_STDIN_INHERIT)));
  g_subprocess_launcher_set_cwd(launcher.get(), working_folder.c_str());
  // Libraries meant for the launcher must not leak into a Java process.
  g_subprocess_launcher_unsetenv(launcher.get(), "LD_LIBRARY_PATH");

  std::vector<const gchar*> argv;
  argv.push_back(program.c_str());
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);

  GError* error = nullptr;
  GPtr<GSubprocess> process(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error));
  if (!process) return fail(from_gerror(error));

  int out_fd =
      g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(g_subprocess_get_stdout_pipe(process.get())));
  int err_fd =
      g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(g_subprocess_get_stderr_pipe(process.get())));

  ChildOutcome outcome;
  // One deadline serves both the drain and the wait, so time_limit bounds the whole run, not each
  // phase separately.
  auto deadline = std::chrono::steady_clock::now() + time_limit;
  Status drained =
      drain(out_fd, err_fd, outcome.out, outcome.err, deadline, process.get(), outcome.timed_out);
  if (!drained) {
    // On a read failure the child is killed and reaped synchronously before the error is returned,
    // so it is not left running.
    g_subprocess_force_exit(process.get());
    g_subprocess_wait(process.get(), nullptr, nullptr);
    return fail(drained.error());
  }
  // The pipes may close before the child ends; the limit still holds for the wait.
  TRY(wait_until(process.get(), deadline, outcome.timed_out));

  int status = g_subprocess_get_status(process.get());
  if (g_subprocess_get_if_exited(process.get())) {
    outcome.exited = true;
    outcome.exit_code = g_subprocess_get_exit_status(process.get());
  } else if (g_subprocess_get_if_signaled(process.get())) {
    outcome.term_signal = g_subprocess_get_term_sig(process.get());
    outcome.core_dumped = WCOREDUMP(status);
  }
  return outcome;
}

// Example: a child killed by signal 9 gives "signal: 9 (SIGKILL)"; a number sigabbrev_np does not
// know gets "unknown" as its name.
std::string child_status_text(const ChildOutcome& outcome) {
  if (outcome.exited) return fmt::format("exit status: {}", outcome.exit_code);
  const char* abbrev = ::sigabbrev_np(outcome.term_signal);
  std::string name = abbrev ? fmt::format("SIG{}", abbrev) : "unknown";
  return fmt::format("signal: {} ({}){}", outcome.term_signal, name,
                     outcome.core_dumped ? " (core dumped)" : "");
}

}  // namespace zern
