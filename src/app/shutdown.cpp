#include "app/shutdown.h"

#include <algorithm>

#include <fmt/format.h>

#include "auth/browser_login.h"
#include "log/log.h"
#include "minecraft/forge.h"
#include "report/reporter.h"

namespace zern {

namespace {

// How often the cancel flags are set and the Forge installers stopped again while the tasks end:
// an update whose command was already under way registers its operation (or starts its
// installer) a moment later.
constexpr std::chrono::milliseconds kCancelAgain{50};

}  // namespace

bool shut_down(App& app, ThreadOwner& tasks, std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + deadline;
  tasks.request_stop();
  cancel_browser_login();
  bool joined = false;
  for (;;) {
    cancel_running_ops(app.running_ops);
    // A cancel leaves a running installer alone; the launcher's end does not.
    stop_forge_installers();
    joined = tasks.join_all(std::min(until, Clock::now() + kCancelAgain));
    if (joined || Clock::now() >= until) break;
  }
  if (!joined) {
    write_log_line("WARN", "launcher",
                   fmt::format("{} task(s) still running at exit", tasks.count()));
    return false;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (!wait_for_pending_reports(std::max(left, std::chrono::milliseconds(0))))
    write_log_line("WARN", "launcher", "reports still on their way at exit");
  return true;
}

}  // namespace zern
