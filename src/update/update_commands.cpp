/*
 * Implements the check_update and install_update commands and the download-to-restart sequence
 * that the start-up self-update shares with them. Each path checks the configured key, builds an
 * Updater through env.build_updater and asks the feed. install_update first refuses while a game
 * runs or an operation is registered, and claims self_update_running. download_install_restart
 * then downloads while watching for a launch, takes updating_launcher for the replacement, and
 * either restarts or postpones.
 */
#include "update/update_commands.h"

#include <fmt/format.h>

#include "log/log.h"

namespace zern {

namespace {

Result<Updater> build(const UpdateEnv& env) {
  auto updater = env.build_updater();
  if (!updater) return fail(LauncherError::message(updater.error().display()));
  return updater;
}

Result<std::optional<UpdateDescription>> look(const Updater& updater, std::stop_token stop) {
  auto found = updater.check(std::move(stop));
  if (!found) return fail(updater_error(found.error()));
  return found;
}

}  // namespace

LauncherError updater_error(const LauncherError& error) {
  // Stopped passes through so callers can tell a closing launcher from a failure; any other error
  // becomes a Message with its display text.
  if (error.kind() == ErrorKind::Stopped) return error;
  return LauncherError::message(error.display());
}

Status require_updater_pubkey(const nlohmann::json& plugins) {
  const auto missing = [] { return fail(LauncherError::message(std::string(kUpdaterKeyMissing))); };
  if (!plugins.is_object()) return missing();
  auto updater = plugins.find("updater");
  if (updater == plugins.end() || !updater->is_object()) return missing();
  auto pubkey = updater->find("pubkey");
  if (pubkey == updater->end() || !pubkey->is_string()) return missing();
  const std::string& key = pubkey->get_ref<const std::string&>();
  // A key that is empty or contains either marker word counts as missing.
  if (key.empty() || key.find("REPLACED_IN_CI") != std::string::npos ||
      key.find("NOT_CONFIGURED") != std::string::npos)
    return missing();
  return {};
}

std::optional<std::string_view> busy_reason(const UpdateEnv& env) {
  if (env.flags->game_running.load()) return "game running";
  if (!env.running_ops->lock()->empty()) return "pack update or launch prep in progress";
  return std::nullopt;
}

Result<std::optional<std::string>> check_update(const UpdateEnv& env) {
  TRY(require_updater_pubkey(env.plugins));
  Updater updater = TRY(build(env));
  auto found = TRY(look(updater, env.stop));
  if (!found) return std::optional<std::string>();
  return std::optional<std::string>(found->version);
}

Result<InstallEnd> install_update(const UpdateEnv& env) {
  // Counted before the game is looked at: a launch after this point makes the update give way.
  const uint64_t launches = env.flags->launches();
  if (env.flags->game_running.load())
    return fail(LauncherError::message(std::string(kLeaveGameFirst)));
  if (!env.running_ops->lock()->empty())
    return fail(LauncherError::message(std::string(kWaitForPackUpdate)));
  // The game and registry checks come before the claim; a failed compare-and-set means another
  // self-update holds the flag.
  if (!AppFlags::try_set(env.flags->self_update_running))
    return fail(LauncherError::message(std::string(kUpdateInProgress)));
  LauncherUpdateGuard claim(env.flags, &AppFlags::self_update_running);

  // From here, any TRY failure returns through claim's destructor, which clears
  // self_update_running.
  TRY(require_updater_pubkey(env.plugins));
  Updater updater = TRY(build(env));
  auto found = TRY(look(updater, env.stop));
  if (!found) return InstallEnd::NoUpdate;
  switch (TRY(download_install_restart(env, updater, *found, {}, launches))) {
    // Postponed and GaveWay become errors so the caller sees why no restart happened; the claim is
    // released on return.
    case RestartEnd::Postponed:
      return fail(LauncherError::message(std::string(kInstalledForNextStart)));
    case RestartEnd::GaveWay:
      return fail(LauncherError::message(std::string(kGaveWayToGame)));
    case RestartEnd::Restarting:
      break;
  }
  claim.keep();
  return InstallEnd::Restarting;
}

Result<RestartEnd> download_install_restart(const UpdateEnv& env, const Updater& updater,
                                            const UpdateDescription& update,
                                            const UpdateProgress& on_chunk,
                                            uint64_t launches_seen) {
  write_log_line("INFO", "updater", fmt::format("download start version={}", update.version));
  // The player is not held out for a download: a launch ends it.
  const GiveWay game_began = [&flags = *env.flags, launches_seen] {
    // A changed launch counter also catches a launch that began and ended during the download.
    // Example: with launches_seen 4, a game started and closed leaves the counter at 5, and the
    // download gives way.
    return flags.game_running.load() || flags.launches() != launches_seen;
  };
  auto bundle = updater.download(
      update, on_chunk, [] { write_log_line("INFO", "updater", "download finish; install start"); },
      env.stop, game_began);
  if (!bundle) return fail(updater_error(bundle.error()));
  // An empty result means give_way fired: nothing was verified or replaced.
  if (!*bundle) return RestartEnd::GaveWay;

  if (env.before_replacement) env.before_replacement();
  // From here on `play` refuses until the process ends, unless the replacement fails.
  if (!env.flags->try_begin_replacement(launches_seen)) return RestartEnd::GaveWay;
  // If install fails, this guard clears updating_launcher on return, so play works again.
  LauncherUpdateGuard replacing(env.flags, &AppFlags::updating_launcher);
  if (env.after_flag_taken) env.after_flag_taken();
  if (Status installed = updater.install(**bundle); !installed)
    return fail(updater_error(installed.error()));
  // A pack update may have begun while the bundle came in; the new executable is in place
  // either way and runs from the next start on.
  if (auto reason = busy_reason(env)) {
    write_log_line(
        "INFO", "updater",
        fmt::format("install done version={}; restart postponed: {}", update.version, *reason));
    // Returning here drops replacing, which clears updating_launcher for the running process.
    return RestartEnd::Postponed;
  }
  write_log_line("INFO", "updater",
                 fmt::format("install done version={}; restart", update.version));
  // restart only ends the event loop; keep leaves updating_launcher set, so play stays refused
  // until the process ends.
  env.restart();
  replacing.keep();
  return RestartEnd::Restarting;
}

}  // namespace zern
