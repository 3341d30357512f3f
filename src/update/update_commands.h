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
// A launch began while the update was downloading: the update gave way, nothing was replaced.
inline constexpr std::string_view kGaveWayToGame =
    "Обновление отменено: запущена игра. Обнови лаунчер, когда выйдешь из неё";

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
  // Test seams, null in the launcher: between the first check and the compare-and-set of
  // `self_update_running`; right after it; once the bundle is verified, before the replacement
  // asks for `updating_launcher`; right after the replacement took it.
  std::function<void()> after_first_check;
  std::function<void()> after_claim;
  std::function<void()> before_replacement;
  std::function<void()> after_flag_taken;
};

// Owns one flag of a self-update (`self_update_running`, `updating_launcher`) from a
// successful compare-and-set on; releasing it clears the flag. An update that restarts keeps
// its flags set until the process ends.
class LauncherUpdateGuard {
 public:
  LauncherUpdateGuard(std::shared_ptr<AppFlags> flags, std::atomic<bool> AppFlags::*flag)
      : flags_(std::move(flags)), flag_(flag) {}
  LauncherUpdateGuard(LauncherUpdateGuard&& other) noexcept
      : flags_(std::move(other.flags_)), flag_(other.flag_) {}
  LauncherUpdateGuard(const LauncherUpdateGuard&) = delete;
  LauncherUpdateGuard& operator=(const LauncherUpdateGuard&) = delete;
  LauncherUpdateGuard& operator=(LauncherUpdateGuard&&) = delete;
  ~LauncherUpdateGuard() {
    if (flags_) ((*flags_).*flag_).store(false);
  }
  // The restart has begun: the flag stays set.
  void keep() { flags_.reset(); }

 private:
  std::shared_ptr<AppFlags> flags_;
  std::atomic<bool> AppFlags::*flag_;
};

// Success when the configuration holds a usable-looking key: "updater" is an object whose
// "pubkey" is a non-empty string without a placeholder word. Else Message with the missing-key
// text. Whether the key is well formed is the updater's to decide.
Status require_updater_pubkey(const nlohmann::json& plugins);

// The new version, or nothing. Takes no guard.
Result<std::optional<std::string>> check_update(const UpdateEnv& env);

enum class InstallEnd { NoUpdate, Restarting };

// The `install_update` command: refuses while a game runs, an operation is registered or
// another self-update runs; else installs a newer release and restarts. A launch begun before
// the file is replaced ends it with kGaveWayToGame.
Result<InstallEnd> install_update(const UpdateEnv& env);

enum class RestartEnd { Restarting, Postponed, GaveWay };

// Downloads and installs the update with its three log lines, then restarts. A launch that
// takes the game slot after `launches_seen` (AppFlags::launches) ends the download, or keeps
// the file from being replaced: GaveWay, nothing replaced. Only the replacement and the
// restart hold `updating_launcher`. A pack update begun meanwhile lets the replacement go on,
// but the new executable waits for the next start: Postponed. Errors are Message with the
// updater's text, or Stopped when the launcher is closing; nothing is logged for them here.
Result<RestartEnd> download_install_restart(const UpdateEnv& env, const Updater& updater,
                                            const UpdateDescription& update,
                                            const UpdateProgress& on_chunk, uint64_t launches_seen);

// An error of the updater as the commands and the start-up task pass it on: Message with its
// text, but Stopped (the launcher is closing) stays Stopped.
LauncherError updater_error(const LauncherError& error);

// Why a self-update must not run now, or nothing.
std::optional<std::string_view> busy_reason(const UpdateEnv& env);

}  // namespace zern
