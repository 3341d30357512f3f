#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "update/update_commands.h"

namespace zern {

struct SelfUpdateTiming {
  std::chrono::milliseconds first_wait = std::chrono::seconds(15);
  std::chrono::milliseconds period = std::chrono::hours(6);
};

// Writes "download …" progress lines at most once per 2 seconds, counting from `start`.
class ProgressLines {
 public:
  ProgressLines(std::function<std::chrono::steady_clock::time_point()> clock,
                std::chrono::steady_clock::time_point start)
      : clock_(std::move(clock)), last_(start) {}
  void on_chunk(uint64_t chunk, std::optional<uint64_t> total);

 private:
  std::function<std::chrono::steady_clock::time_point()> clock_;
  std::chrono::steady_clock::time_point last_;
  uint64_t downloaded_ = 0;
};

// How one attempt ended: an error to log and report, with the self-update still claimed
// (`self_update_running`) until then.
struct AttemptEnd {
  std::optional<LauncherError> error;
  std::optional<LauncherUpdateGuard> guard;
};

// One look for an update: skipped while busy (an INFO line), silent when nothing is newer,
// else download, install and restart. A launch begun before the file is replaced ends it (an
// INFO line); the next look tries again.
AttemptEnd self_update_attempt(const UpdateEnv& env);

// Waits, then runs an attempt every period until `stop` is requested, which also ends an
// attempt's requests under way (one INFO line). A failed attempt gives one ERROR line and one
// report.
void self_update_task(const UpdateEnv& env, std::stop_token stop, SelfUpdateTiming timing = {});

}  // namespace zern
