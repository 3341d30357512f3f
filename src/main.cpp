#include <cstdlib>

#include "app/console_sink.h"
#include "app/setup_hook.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "base/threads.h"
#include "crash/crash_marker.h"
#include "log/log.h"
#include "shell/application.h"
#include "shell/webkit_workarounds.h"
#include "update/restart.h"

// The whole life of the launcher: returns the process's exit status once the window is gone.
// A second start (another instance holds the application id) has the first instance focus its
// window and returns 0 at once, before anything on disk is touched.
int main(int argc, char** argv) {
  using namespace zern;
  // Before an update can replace the executable: its path and the arguments of a restart.
  remember_launch(argc, argv);
  ignore_sigpipe();
  install_console_sink();
  // The commands' tasks and the game task. Declared before the window, so it outlives it.
  ThreadOwner tasks;
  // Decided before anything on disk is touched: a second start must leave the running
  // instance's settings, crash marker and log alone.
  shell::Application window;
  if (window.is_remote()) return 0;
  // Before start-up: the previous run's crash marker stays for a start that can report it.
  if (auto error = window.start_error()) return end_failed_start(*error);
  StartupState state = start_up(shell::webkit_version_line());
  App& app = *state.app;
  const int status = window.run(
      app, tasks,
      [&app, &tasks, pending = std::move(state.pending_crash)](ShellServices& shell) mutable {
        setup_hook(shell, app, tasks, std::move(pending));
      });
  const bool ended = shut_down(app, tasks);
  if (restart_requested()) {
    // An installed update: the same process runs the new executable, with the same arguments,
    // once the single-instance name is free.
    window.leave_single_instance();
    const LauncherError failed = exec_own_executable();
    write_log_line("ERROR", "updater", "restart failed: " + failed.display());
  }
  // A task that is still running uses App: the process ends without destroying anything.
  if (!ended) std::_Exit(status);
  return status;
}
