#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/guarded.h"
#include "base/update_control.h"
#include "update/updater.h"

namespace zern {

inline constexpr std::string_view kUpdaterKeyMissing =
    "Ключ подписи обновлятора не настроен в этой сборке";
inline constexpr std::string_view kLeaveGameFirst = "Сначала выйди из игры";
inline constexpr std::string_view kWaitForPackUpdate =
    "Сначала дождись окончания обновления сборки или подготовки запуска";
inline constexpr std::string_view kUpdateInProgress = "Обновление уже идёт";
// The update was installed, but something started meanwhile, so the launcher does not restart.
inline constexpr std::string_view kInstalledForNextStart =
    "Новая версия установлена и заработает при следующем запуске лаунчера";

// What the update commands and the start-up self-update need of the launcher.
struct UpdateEnv {
  std::shared_ptr<AppFlags> flags;
  Guarded<RunningOps>* running_ops = nullptr;
  // The plug-in configuration of the application: an object with the member "updater".
  nlohmann::json plugins;
  // Builds the updater from the application's configuration.
  std::function<Result<Updater>()> build_updater;
  // Ends the event loop; the process then starts the new executable. Returns at once.
  std::function<void()> restart;
  // The monotonic clock of the progress lines.
  std::function<std::chrono::steady_clock::time_point()> clock = &std::chrono::steady_clock::now;
  // Reports a failed self-update attempt.
  std::function<void(const std::string& message)> report_failure;
  // Requested when the launcher is closing: the feed request or the bundle download under way
  // ends with Stopped.
  std::stop_token stop;
  // Test seams: run between the first check and the compare-and-set of the flag, and right
  // after the flag was taken. Null in the launcher.
  std::function<void()> after_first_check;
  std::function<void()> after_flag_taken;
};

// Owns `updating_launcher` from a successful compare-and-set on; releasing it clears the flag.
// An update that restarts keeps the flag set until the process ends.
class LauncherUpdateGuard {
 public:
  explicit LauncherUpdateGuard(std::shared_ptr<AppFlags> flags) : flags_(std::move(flags)) {}
  LauncherUpdateGuard(LauncherUpdateGuard&& other) noexcept : flags_(std::move(other.flags_)) {}
  LauncherUpdateGuard(const LauncherUpdateGuard&) = delete;
  LauncherUpdateGuard& operator=(const LauncherUpdateGuard&) = delete;
  LauncherUpdateGuard& operator=(LauncherUpdateGuard&&) = delete;
  ~LauncherUpdateGuard() {
    if (flags_) flags_->updating_launcher.store(false);
  }
  // The restart has begun: the flag stays set.
  void keep() { flags_.reset(); }

 private:
  std::shared_ptr<AppFlags> flags_;
};

// Success when the configuration holds a usable-looking key: "updater" is an object whose
// "pubkey" is a non-empty string without a placeholder word. Else Message with the missing-key
// text. Whether the key is well formed is the updater's to decide.
Status require_updater_pubkey(const nlohmann::json& plugins);

// The new version, or nothing. Takes no guard.
Result<std::optional<std::string>> check_update(const UpdateEnv& env);

enum class InstallEnd { NoUpdate, Restarting };

// The `install_update` command: refuses while a game runs, an operation is registered or
// another self-update owns the flag; else installs a newer release and restarts.
Result<InstallEnd> install_update(const UpdateEnv& env);

enum class RestartEnd { Restarting, Postponed };

// Downloads and installs the update with its three log lines, then restarts, unless a game, a
// pack update or a launch preparation began meanwhile: then the new executable waits for the
// next start. Errors are Message with the updater's text, or Stopped when the launcher is
// closing; nothing is logged for them here.
Result<RestartEnd> download_install_restart(const UpdateEnv& env, const Updater& updater,
                                            const UpdateDescription& update,
                                            const UpdateProgress& on_chunk);

// An error of the updater as the commands and the start-up task pass it on: Message with its
// text, but Stopped (the launcher is closing) stays Stopped.
LauncherError updater_error(const LauncherError& error);

// Why a self-update must not run now, or nothing.
std::optional<std::string_view> busy_reason(const UpdateEnv& env);

}  // namespace zern
