/*
 * Builds App, the launcher's shared state, and hands out the views of it that each command takes.
 * The constructor moves the test seams into place and falls back to the real Java and game
 * installation when no runtime steps are given. Each view method bundles references to App's
 * fields, so every view is valid only while the App lives.
 */
#include "app/app.h"

#include "build_config.h"
#include "java/java_runtime.h"
#include "minecraft/vanilla.h"
#include "pack/install_record.h"
#include "report/reporter.h"
#include "update/restart.h"

namespace zern {

namespace {

// The launcher's own Java and game installation, with the services of `services`.
RuntimeSteps real_runtime_steps(const GameServices& services) {
  // Both steps capture `services` by reference. It is App's game_services, which is built before
  // runtime_steps and stays at one address for App's life, since App cannot be copied.
  return RuntimeSteps{
      .ensure_java =
          [&services](const SyncInputs& in, uint32_t major) {
            return ensure_java(*in.client, *in.part_files, in.runtime, in.java_path, major,
                               *in.control, services.adoptium_api_base);
          },
      .install_game = [&services](const SyncInputs& in, const std::filesystem::path& java,
                                  const Manifest& manifest, const std::string& forge) -> Status {
        // Any installation failure is returned through TRY; success gives an empty Status.
        TRY(install_minecraft(in.runtime, java, manifest.mc, forge, manifest.forge_installer_sha256,
                              *in.client, *in.part_files, *in.control, services));
        return {};
      },
  };
}

InstalledPack installed_pack(const std::filesystem::path& instance) {
  // Adapts the install record to the two fields the server list reads; server_list_state passes it
  // as the reader.
  Installed record = read_installed(instance);
  return InstalledPack{std::move(record.version), std::move(record.manifest_sha256)};
}

}  // namespace

void AppSeams::report_auth_error(const std::string& message) {
  // No further details are attached; both optional arguments stay empty.
  auto_report_error("error", "launcher", message, std::nullopt, std::nullopt);
}

std::string AppSeams::default_pack_signing_key() {
  return ZERN_PACK_SIGNING_KEY;
}

App::App(ApiClient client, std::filesystem::path data_dir, Settings settings, AppSeams seams)
    : api_client(std::move(client)),
      auth_state(std::move(data_dir), std::move(seams.secrets), std::move(seams.auth_report)),
      current_settings(std::move(settings)),
      total_memory_bytes(seams.total_memory_bytes),
      pack_signing_key(std::move(seams.pack_signing_key)),
      runtime_steps(seams.runtime_steps ? std::move(*seams.runtime_steps)
                                        : real_runtime_steps(game_services)),
      before_registry_insert(std::move(seams.before_registry_insert)) {}

uint32_t App::max_ram_mb() const {
  return max_game_ram_mb(total_memory_bytes);
}

ServerDirectory App::server_directory() {
  return ServerDirectory{api_client, pack_latest, known_servers};
}

ServerListState App::server_list_state() {
  return ServerListState{server_directory(), auth_state, current_settings, running_ops,
                         installed_pack};
}

PackUpdateState App::pack_update_state(ShellServices& shell) {
  return PackUpdateState{
      .api_client = api_client,
      .current_settings = current_settings,
      .running_ops = running_ops,
      .pack_latest = pack_latest,
      .flags = *flags,
      .part_files = part_files,
      .runtime_steps = runtime_steps,
      .pack_signing_key = pack_signing_key,
      .shell = shell,
      .before_registry_insert = before_registry_insert,
  };
}

PlayState App::play_state(ShellServices& shell, ThreadOwner& tasks) {
  return PlayState{
      .flags = flags,
      .running_ops = running_ops,
      .directory = server_directory(),
      .auth_state = auth_state,
      .current_settings = current_settings,
      .game_output = game_output,
      .game_services = game_services,
      .part_files = part_files,
      .max_ram_mb = max_ram_mb(),
      .shell = shell,
      .tasks = tasks,
      .before_registry_insert = before_registry_insert,
  };
}

UpdateEnv App::update_env(ShellServices& shell) {
  UpdateEnv env;
  env.flags = flags;
  env.running_ops = &running_ops;
  env.plugins = shell.plugin_config();
  // The updater is built only when this is called, from plugin settings captured by value, while
  // `restart` keeps a reference to `shell`, which must outlive the environment.
  env.build_updater = [plugins = env.plugins] {
    return Updater::build(
        updater_settings(plugins, ZERN_VERSION, own_executable(), make_default_http_client()));
  };
  env.restart = [&shell] { shell.restart(); };
  env.report_failure = [](const std::string& message) {
    auto_report_error("error", "launcher", message);
  };
  return env;
}

}  // namespace zern
