#pragma once

#include <string>
#include <string_view>

#include "api/servers.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/settings.h"
#include "base/shell_services.h"
#include "base/update_control.h"
#include "net/api_client.h"
#include "pack/sync.h"

namespace zern {

// What a pack update takes of the shared state (App's fields of the same names) and of the
// launcher's wiring.
struct PackUpdateState {
  Guarded<ApiClient>& api_client;
  Guarded<Settings>& current_settings;
  Guarded<RunningOps>& running_ops;
  Guarded<PackLatestMap>& pack_latest;
  AppFlags& flags;
  std::shared_ptr<PartFiles> part_files;
  const RuntimeSteps& runtime_steps;
  const std::string& pack_signing_key;
  ShellServices& shell;
  const BeforeRegistryInsert& before_registry_insert;
};

// Installs or updates a server's pack. Exactly one final "done" or "stopped" event follows
// every update that passed its checks, after its registry entry is gone.
Status update_pack(const PackUpdateState& state, const ServerId& server);

// The player's controls of a running update: the registry entry the text names, byte for byte.
// No entry, no effect.
void pause_update(Guarded<RunningOps>& running_ops, std::string_view server);
void resume_update(Guarded<RunningOps>& running_ops, std::string_view server);
void cancel_update(Guarded<RunningOps>& running_ops, std::string_view server);

}  // namespace zern
