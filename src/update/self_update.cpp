/*
 * Runs the launcher's self-update in the background: self_update_task waits, then calls
 * self_update_attempt once per period until its stop token fires. An attempt checks that no game,
 * registered operation or other self-update is running, claims self_update_running through a
 * LauncherUpdateGuard and checks again. It then asks the updater for a newer release and hands it
 * to download_install_restart with a ProgressLines logger. A failed attempt returns its error
 * together with the guard, so the flag stays set until the task has logged and reported it.
 */
#include "update/self_update.h"

#include <condition_variable>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "log/log.h"

namespace zern {

namespace {

void skipped(std::string_view reason) {
  write_log_line("INFO", "updater", fmt::format("self-update skipped: {}", reason));
}

AttemptEnd failed(LauncherError error, LauncherUpdateGuard guard) {
  AttemptEnd end;
  end.error = std::move(error);
  end.guard.emplace(std::move(guard));
  return end;
}

// Sleeps for `span` unless a stop is requested first; false then.
bool wait_for(std::stop_token stop, std::chrono::milliseconds span) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate is always false, so the wait ends only at the timeout or on a stop request, and
  // a spurious wakeup waits again.
  woken.wait_for(lock, stop, span, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

void ProgressLines::on_chunk(uint64_t chunk, std::optional<uint64_t> total) {
  downloaded_ = chunk > std::numeric_limits<uint64_t>::max() - downloaded_
                    ? std::numeric_limits<uint64_t>::max()
                    : downloaded_ + chunk;
  const auto now = clock_();
  // The now < last_ test keeps a clock that went backwards from logging. Example: started at t,
  // with chunks at t+1s and t+2.5s, only the second writes a line and moves last_ to t+2.5s.
  if (now < last_ || now - last_ < std::chrono::seconds(2)) return;
  last_ = now;
  write_log_line("INFO", "updater",
                 total ? fmt::format("download {}/{} bytes", downloaded_, *total)
                       : fmt::format("download {} bytes", downloaded_));
}

AttemptEnd self_update_attempt(const UpdateEnv& env) {
  // Counted before the game is looked at: a launch after this point makes the attempt give way.
  const uint64_t launches = env.flags->launches();
  {
    const bool game = env.flags->game_running.load();
    auto ops = env.running_ops->lock();
    const bool registered = !ops->empty();
    const bool updating = env.flags->self_update_running.load();
    // The skip line is written while the registry is still held: registry, then log.
    const char* reason = game         ? "game running"
                         : registered ? "pack update or launch prep in progress"
                         : updating   ? "self-update already in progress"
                                      : nullptr;
    if (reason) {
      skipped(reason);
      return {};
    }
  }
  if (env.after_first_check) env.after_first_check();
  // Another self-update may have claimed the flag between the first look and this compare-and-set;
  // only one caller wins.
  if (!AppFlags::try_set(env.flags->self_update_running)) {
    skipped("self-update already in progress");
    return {};
  }
  LauncherUpdateGuard guard(env.flags, &AppFlags::self_update_running);
  if (env.after_claim) env.after_claim();
  // Checked again after the claim, since an operation registered or a game started just before the
  // flag was set would otherwise run alongside the update; the guard's destructor clears the claim
  // on these returns.
  const bool registered = !env.running_ops->lock()->empty();
  if (registered) {
    skipped("pack update or launch prep in progress");
    return {};
  }
  if (env.flags->game_running.load()) {
    skipped("game running");
    return {};
  }

  ProgressLines progress(env.clock, env.clock());
  if (Status key = require_updater_pubkey(env.plugins); !key)
    return failed(key.error(), std::move(guard));
  auto updater = env.build_updater();
  if (!updater) return failed(LauncherError::message(updater.error().display()), std::move(guard));
  auto found = updater->check(env.stop);
  if (!found) return failed(updater_error(found.error()), std::move(guard));
  if (!*found) return {};
  auto end = download_install_restart(
      env, *updater, **found,
      [&progress](uint64_t chunk, std::optional<uint64_t> total) {
        progress.on_chunk(chunk, total);
      },
      launches);
  if (!end) return failed(end.error(), std::move(guard));
  if (*end == RestartEnd::GaveWay)
    write_log_line("INFO", "updater",
                   "self-update given up: a launch began; the next check tries again");
  // On Restarting the flag stays set until the process ends; a Postponed or GaveWay end releases
  // it on return.
  if (*end == RestartEnd::Restarting) guard.keep();
  return {};
}

void self_update_task(const UpdateEnv& env, std::stop_token stop, SelfUpdateTiming timing) {
  if (!wait_for(stop, timing.first_wait)) return;
  // The launcher closing ends a download under way, not only the waits.
  UpdateEnv stoppable = env;
  stoppable.stop = stop;
  for (;;) {
    AttemptEnd end = self_update_attempt(stoppable);
    if (end.error && end.error->kind() == ErrorKind::Stopped) {
      write_log_line("INFO", "updater", "self-update stopped: the launcher is closing");
    } else if (end.error) {
      const std::string text =
          end.error->kind() == ErrorKind::Message ? end.error->text() : end.error->display();
      write_log_line("ERROR", "updater", fmt::format("self-update failed: {}", text));
      if (env.report_failure) env.report_failure(text);
    }
    // Released only after the error was logged and reported.
    end.guard.reset();
    if (!wait_for(stop, timing.period)) return;
  }
}

}  // namespace zern
