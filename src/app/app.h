#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/servers.h"
#include "auth/auth_state.h"
#include "auth/secret_store.h"
#include "base/guarded.h"
#include "base/settings.h"
#include "base/shell_services.h"
#include "base/threads.h"
#include "base/update_control.h"
#include "download/file_sink.h"
#include "launch/play.h"
#include "minecraft/game_services.h"
#include "net/api_client.h"
#include "pack/sync.h"
#include "pack/update.h"
#include "update/update_commands.h"

namespace zern {

// What tests put in place of the launcher's own parts; the defaults are the real ones.
struct AppSeams {
  // Where the refresh token lives.
  std::shared_ptr<SecretStore> secrets = std::make_shared<KernelSecretStore>();
  // Where the session's automatic error reports go.
  AuthReport auth_report = report_auth_error;
  uint64_t total_memory_bytes = system_total_memory_bytes();
  // The key pack manifests must be signed with (standard base64).
  std::string pack_signing_key = default_pack_signing_key();
  // The Java and game installation that end a pack sync; none: the real ones.
  std::optional<RuntimeSteps> runtime_steps;
  // Runs while a pack update or a launch preparation holds the registry lock, between its
  // checks and its insertion: tests start a rival there. None in the launcher.
  BeforeRegistryInsert before_registry_insert;

  // An automatic error report of kind "error", source "launcher".
  static void report_auth_error(const std::string& message);
  static std::string default_pack_signing_key();
};

// The one record of shared state of the running launcher.
struct App {
  App(ApiClient client, std::filesystem::path data_dir, Settings settings, AppSeams seams = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Guarded<ApiClient> api_client;
  AuthState auth_state;
  Guarded<Settings> current_settings;
  Guarded<RunningOps> running_ops;
  Guarded<PackLatestMap> pack_latest;
  Guarded<KnownServers> known_servers;
  Guarded<std::deque<std::string>> game_output;
  std::shared_ptr<AppFlags> flags = std::make_shared<AppFlags>();
  // The game maker's, Forge's and Java's services; tests point them at the fake network.
  GameServices game_services;
  // The temporary files the downloads of the process write.
  const std::shared_ptr<PartFiles> part_files = std::make_shared<PartFiles>();
  const uint64_t total_memory_bytes;
  const std::string pack_signing_key;
  const RuntimeSteps runtime_steps;
  const BeforeRegistryInsert before_registry_insert;

  // The largest heap the game may get on this machine.
  uint32_t max_ram_mb() const;

  // The parts of this state each command body takes.
  ServerDirectory server_directory();
  ServerListState server_list_state();
  PackUpdateState pack_update_state(ShellServices& shell);
  PlayState play_state(ShellServices& shell, ThreadOwner& tasks);
  // The launcher's own update: its guards, the shell's updater settings and restart.
  UpdateEnv update_env(ShellServices& shell);
};

}  // namespace zern
