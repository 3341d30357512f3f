#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "base/shell_services.h"
#include "base/threads.h"

namespace zern::shell {

// The desktop application: one per process, created before start-up touches any file.
//
// Construction registers the application id on the session bus. When another process already
// holds it, this one is "remote": the constructor has asked the running instance to bring its
// window to the front, and the caller should exit with status 0 without doing anything else.
// Without a session bus the application runs as a lone instance. Unless it is remote,
// construction also builds the application context: whatever can keep the window from starting
// is known before start-up takes the previous run's crash marker.
class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  bool is_remote() const;
  // Gives up the application id on the session bus, so that a launcher started after this one
  // (the restart after an update) is not taken for a second start.
  void leave_single_instance();
  // Why the window cannot start, if it cannot: the application id could not be registered or
  // the application context could not be built.
  std::optional<std::string> start_error() const;

  // Opens the window "main" and runs the event loop until the window is closed. The commands
  // run with `app`, their tasks on threads of `tasks`; both must outlive the call. `setup_hook`
  // runs once on the main thread when the window exists, after the WebKit workaround. Returns
  // the exit status.
  int run(App& app, ThreadOwner& tasks, std::function<void(ShellServices&)> setup_hook);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zern::shell
