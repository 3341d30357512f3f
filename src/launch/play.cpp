#include "launch/play.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "auth/session.h"
#include "base/data_folders.h"
#include "base/digest.h"
#include "base/path_text.h"
#include "base/utf8.h"
#include "java/java_runtime.h"
#include "launch/arguments.h"
#include "launch/game_process.h"
#include "log/log.h"
#include "manifest/manifest.h"
#include "minecraft/vanilla.h"
#include "pack/install_record.h"
#include "pack/sync.h"
#include "report/reporter.h"

namespace zern {

namespace fs = std::filesystem;

namespace {

void log_play(std::string_view message) {
  write_log_line("INFO", "play", message);
}

// Logs and reports the error under `context` and hands it back for returning.
LauncherError reported(std::string_view context, LauncherError error, const std::string& server) {
  log_error_and_report(context, error, server);
  return error;
}

// The page gets `prefix` with the inner user text; the log and the report get the inner
// technical text, which says what really went wrong.
LauncherError wrapped(std::string_view context, std::string_view prefix, const LauncherError& inner,
                      const std::string& server) {
  log_error_and_report(
      context, LauncherError::message(fmt::format("{}{}", prefix, inner.display())), server);
  return LauncherError::message(fmt::format("{}{}", prefix, user_error_texts(inner)));
}

// A pack update writes into the same runtime folder as a launch preparation.
std::optional<LauncherError> refuse_during_pack_update(const RunningOps& ops) {
  if (std::any_of(ops.begin(), ops.end(),
                  [](const auto& entry) { return entry.first.kind == OpKey::Kind::Update; }))
    return LauncherError::message("Дождись окончания обновления сборки");
  return std::nullopt;
}

}  // namespace

Settings launch_settings_snapshot(const Settings& settings, uint32_t max_ram_mb) {
  Settings snapshot = settings;
  clamp_settings(snapshot, max_ram_mb);
  return snapshot;
}

std::vector<std::string> launcher_jvm_arguments(const Settings& snapshot) {
  std::vector<std::string> out;
  out.push_back(fmt::format("-Xmx{}m", snapshot.ram_mb));
  out.push_back(fmt::format("-Xms{}m", std::max<uint32_t>(snapshot.ram_mb / 2, 1024)));
  for (std::string& piece : split_unicode_white_space(snapshot.jvm_args))
    out.push_back(std::move(piece));
  return out;
}

std::vector<std::string> launcher_game_arguments(const ServerInfo& server,
                                                 const Settings& snapshot) {
  std::vector<std::string> out = {
      "--quickPlayMultiplayer",
      fmt::format("{}:{}", server.host, server.port),
      "--width",
      std::to_string(snapshot.width),
      "--height",
      std::to_string(snapshot.height),
  };
  if (snapshot.fullscreen) out.push_back("--fullscreen");
  return out;
}

Status play(const PlayState& state, const std::string& server) {
  // Decided together with the replacement of the launcher's file: a self-update that is only
  // downloading gives way to this launch, one that replaces the file holds it off.
  switch (state.flags->take_game_slot()) {
    case AppFlags::GameSlot::LauncherUpdating:
      return fail(LauncherError::message("Идёт обновление лаунчера, попробуй позже"));
    case AppFlags::GameSlot::GameRunning:
      return fail(LauncherError::message("Игра уже запущена"));
    case AppFlags::GameSlot::Taken:
      break;
  }
  // From here on every way out frees the slot again, except the hand-over to the game task.
  GameRunningGuard preparing(state.flags);
  // game_running is set before the registry is looked at, and an update checks that flag under
  // the registry lock: of an update and a launch that start together, one sees the other.
  std::optional<LaunchPrepGuard> prep;
  prep.emplace(TRY(begin_launch_prep(state.running_ops, server, refuse_during_pack_update,
                                     state.before_registry_insert)));

  ApiClient api = state.directory.api_client.copy();
  std::optional<User> user = current_user(state.auth_state);
  if (!user) return fail(LauncherError::need_login());

  PackLatest release = TRY(latest_pack_of(state.directory.pack_latest, server));
  log_play(fmt::format("start server={} user={} pack={}", server, user->nickname, release.version));

  // The id is checked here, after the cache: an id the cache does not hold is refused as stale
  // data before its form is looked at.
  TRY(state.directory.validate_server(server));
  fs::path instance = TRY(current_instance_dir(state.current_settings, server));
  Settings snapshot = launch_settings_snapshot(state.current_settings.copy(), state.max_ram_mb);

  Installed installed = read_installed(instance);
  if (!manifest_digest_matches(installed.manifest_sha256, release.manifest_sha256))
    return fail(reported("play", LauncherError::message("Сначала обнови сборку"), server));
  auto manifest = read_manifest(instance);
  if (!manifest) return fail(reported("play", manifest.error(), server));
  auto runtime = current_runtime_dir(state.current_settings);
  if (!runtime) return fail(reported("play", runtime.error(), server));

  UpdateControl& control = *prep->control();
  auto java = ensure_java(*api.http, *state.part_files, *runtime, snapshot.java_path,
                          manifest->java.major, control, state.game_services.adoptium_api_base);
  if (!java) return fail(wrapped("play/java", "Java: ", java.error(), server));
  log_play(
      fmt::format("server={} java={} major={}", server, path_display(*java), manifest->java.major));

  std::string forge = forge_version_of(manifest->loader);
  auto plan =
      install_minecraft(*runtime, *java, manifest->mc, forge, manifest->forge_installer_sha256,
                        *api.http, *state.part_files, control, state.game_services);
  if (!plan)
    return fail(wrapped("play/forge", "Не удалось подготовить Forge: ", plan.error(), server));
  fs::path snapshot_runtime = runtime_dir(snapshot);
  log_play(fmt::format("server={} forge={} runtime={}", server, plan->version_id,
                       path_display(snapshot_runtime)));

  std::vector<std::string> jvm_arguments = launcher_jvm_arguments(snapshot);
  auto servers = fetch_servers(api);
  if (!servers) return fail(reported("play/servers", servers.error(), server));
  auto info = std::find_if(servers->begin(), servers->end(),
                           [&](const ServerInfo& s) { return s.id == server; });
  if (info == servers->end()) return fail(LauncherError::message("Сервер не найден"));
  std::vector<std::string> game_arguments = launcher_game_arguments(*info, snapshot);

  LaunchContext context{snapshot_runtime, instance, user->nickname, user->uuid};
  GameLaunch launch{
      .api = api,
      .java = *java,
      .arguments = expand_launch_arguments(*plan, context, jvm_arguments, game_arguments),
      .working_folder = instance,
      .pack_sha256 = release.manifest_sha256,
      .server = server,
      .tail = std::make_shared<OutputTail>(),
      .running = GameRunningGuard(state.flags),
      .close_on_launch = snapshot.close_on_launch,
  };
  state.game_output.lock()->clear();

  if (snapshot.close_on_launch) state.shell.set_main_window_visible(false);
  log_play(fmt::format("game spawned server={}", server));

  // Hand-over: the game task's guard holds the slot now; the "@prep:" entry goes before the
  // game starts.
  state.flags->game_running.store(true);
  prep.reset();
  preparing.disarm();
  GameTaskState task{state.game_output, state.auth_state, state.shell};
  if (Status spawned = spawn_game_task(state.tasks, task, std::move(launch)); !spawned) {
    if (snapshot.close_on_launch) state.shell.set_main_window_visible(true);
    return fail(reported("play", spawned.error(), server));
  }
  return {};
}

}  // namespace zern
