/*
 * Builds and sends "pack-progress" events to the page. ProgressTicker runs a thread that wakes
 * once per period, reads the done and total counters of the shared UpdateControl, turns done into
 * a smoothed rate with a RateMeter and emits one "progress" event. stop() wakes that thread and
 * joins it.
 */
#include "pack/progress.h"

#include <cmath>
#include <limits>

#include "base/threads.h"

namespace zern {

nlohmann::ordered_json pack_progress_json(const PackProgress& p) {
  nlohmann::ordered_json out;
  out["server"] = p.server;
  out["phase"] = p.phase;
  out["done"] = p.done;
  out["total"] = p.total;
  out["speed"] = p.speed;
  return out;
}

void emit_pack_progress(ShellServices& shell, const PackProgress& progress) {
  shell.emit("pack-progress", pack_progress_json(progress));
}

void emit_pack_phase(ShellServices& shell, const std::string& server, const std::string& phase) {
  emit_pack_progress(shell, PackProgress{server, phase, 0, 0, 0});
}

uint64_t RateMeter::sample(uint64_t done, std::chrono::steady_clock::time_point now) {
  double dt =
      now > last_instant_ ? std::chrono::duration<double>(now - last_instant_).count() : 0.0;
  double sample = 0.0;
  // A counter that went back gives a zero sample instead of wrapping; no time passed also gives
  // zero.
  if (dt > 0) sample = static_cast<double>(done >= last_done_ ? done - last_done_ : 0) / dt;
  // Exponential smoothing: with a rate of 1000 and a sample of 2000, the new rate is 0.4*2000 +
  // 0.6*1000 = 1400. While the rate is zero, the sample is taken as it is.
  rate_ = rate_ == 0.0 ? sample : 0.4 * sample + 0.6 * rate_;
  last_instant_ = now;
  last_done_ = done;
  if (std::isnan(rate_) || rate_ < 0) return 0;
  // 2^64 and above cannot be converted to uint64_t, so the result is clamped.
  if (rate_ >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rate_);
}

ProgressTicker::ProgressTicker(ShellServices& shell, std::string server,
                               std::shared_ptr<UpdateControl> control,
                               std::chrono::milliseconds period)
    : shell_(shell), server_(std::move(server)), control_(std::move(control)), period_(period) {
  // thread_ is the last member, so all the state loop() reads is initialised before the thread
  // starts.
  thread_ = spawn_thread([this] { loop(); });
}

ProgressTicker::~ProgressTicker() {
  stop();
}

void ProgressTicker::stop() {
  {
    std::lock_guard guard(mutex_);
    // The flag is set under the lock, so the wait in loop() cannot miss it.
    stopping_ = true;
  }
  wake_.notify_all();
  // A second call, such as the destructor's after an explicit stop(), finds the thread already
  // joined.
  if (thread_.joinable()) thread_.join();
}

void ProgressTicker::loop() {
  RateMeter meter(std::chrono::steady_clock::now());
  std::unique_lock lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, period_, [this] { return stopping_; })) return;
    // A cancelled update ends the loop without an event; the thread still waits for stop() to join
    // it.
    if (control_->cancelled.load()) return;
    uint64_t done = control_->done.load();
    uint64_t speed = meter.sample(done, std::chrono::steady_clock::now());
    uint64_t total = control_->total.load();
    // The event is sent under the ticker's own lock, so stop() returns only after it.
    emit_pack_progress(shell_, PackProgress{server_, "progress", done, total, speed});
  }
}

}  // namespace zern
