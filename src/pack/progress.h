#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/shell_services.h"
#include "base/update_control.h"

namespace zern {

// The payload of "pack-progress".
struct PackProgress {
  std::string server;
  std::string phase;
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t speed = 0;
};

nlohmann::ordered_json pack_progress_json(const PackProgress& progress);
// Sends "pack-progress" to the page; a delivery failure is the shell's and is ignored.
void emit_pack_progress(ShellServices& shell, const PackProgress& progress);
// A stage event ("pack", "java", "runtime", "done", "stopped") with zero counters.
void emit_pack_phase(ShellServices& shell, const std::string& server, const std::string& phase);

// The smoothed transfer rate of the ticker.
class RateMeter {
 public:
  // Takes one sample of the done counter at `now`; returns the rate in bytes per second.
  uint64_t sample(uint64_t done, std::chrono::steady_clock::time_point now);
  explicit RateMeter(std::chrono::steady_clock::time_point start) : last_instant_(start) {}

 private:
  std::chrono::steady_clock::time_point last_instant_;
  uint64_t last_done_ = 0;
  double rate_ = 0.0;
};

// Sends a "progress" event about every 250 ms while an update runs. Stopping joins the thread,
// so no progress event can follow the final "done" or "stopped".
class ProgressTicker {
 public:
  ProgressTicker(ShellServices& shell, std::string server, std::shared_ptr<UpdateControl> control,
                 std::chrono::milliseconds period = std::chrono::milliseconds(250));
  ~ProgressTicker();
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;

  void stop();

 private:
  void loop();

  ShellServices& shell_;
  std::string server_;
  std::shared_ptr<UpdateControl> control_;
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zern
