#include "app/shutdown.h"

#include <algorithm>

#include <fmt/format.h>

#include "auth/browser_login.h"
#include "log/log.h"
#include "report/reporter.h"

namespace zern {

namespace {

// How often the cancel flags are set again while the tasks end: an update whose command was
// already under way registers its operation a moment later.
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
