#include "pack/update.h"

#include <fmt/format.h>

#include "base/data_folders.h"
#include "base/paths.h"
#include "log/log.h"
#include "pack/progress.h"
#include "report/reporter.h"

namespace zern {

namespace {

// A running game, or a launch being prepared, uses the runtime folder an update writes.
std::optional<LauncherError> refuse_while_game_runs(const AppFlags& flags) {
  if (flags.game_running.load()) return LauncherError::message("Сначала выйди из игры");
  return std::nullopt;
}

}  // namespace

Status update_pack(const PackUpdateState& state, const ServerId& id) {
  const std::string& server = id.value();
  if (auto refusal = refuse_while_game_runs(state.flags)) return fail(std::move(*refusal));

  SyncInputs in;
  in.server = server;
  in.signing_key = state.pack_signing_key;
  in.part_files = state.part_files;
  in.release = TRY(latest_pack_of(state.pack_latest, server));
  in.instance = TRY(current_instance_dir(state.current_settings, server));
  {
    auto settings = state.current_settings.lock();
    auto client = state.api_client.lock();
    in.client = client->http;
    std::filesystem::path data_dir = effective_data_dir(*settings);
    in.runtime = TRY(ensure_inside_data_root(data_dir, runtime_dir(*settings)));
    in.java_path = settings->java_path;
  }

  // The flag is looked at again under the registry lock: a launch sets it before it takes that
  // lock, so an update and a launch that start together never both pass.
  std::optional<RunningOpGuard> entry;
  entry.emplace(TRY(begin_running_op(
      state.running_ops, OpKey::update(server),
      [&](const RunningOps& ops) -> std::optional<LauncherError> {
        if (auto refusal = refuse_while_game_runs(state.flags)) return refusal;
        if (ops.contains(OpKey::update(server))) return LauncherError::message("Уже обновляется");
        return std::nullopt;
      },
      state.before_registry_insert)));
  in.control = entry->control();

  write_log_line("INFO", "pack",
                 fmt::format("update start server={} version={} java_path={}", server,
                             in.release.version, in.java_path.value_or("-")));
  Status result;
  {
    ProgressTicker ticker(state.shell, server, in.control);
    result = sync_pack(in, state.runtime_steps, state.shell);
    // The ticker is joined here, so no progress event can follow the final one.
  }
  if (result) {
    write_log_line("INFO", "pack",
                   fmt::format("update done server={} version={}", server, in.release.version));
  } else {
    log_error_and_report("pack", result.error(), server);
  }
  entry.reset();
  emit_pack_phase(state.shell, server, result ? "done" : "stopped");
  return result;
}

namespace {

template <typename Change>
void change_control(Guarded<RunningOps>& running_ops, std::string_view server, Change change) {
  auto ops = running_ops.lock();
  auto it = ops->find(OpKey::parse(server));
  if (it != ops->end()) change(*it->second);
}

}  // namespace

void pause_update(Guarded<RunningOps>& running_ops, std::string_view server) {
  change_control(running_ops, server, [](UpdateControl& c) { c.paused.store(true); });
}

void resume_update(Guarded<RunningOps>& running_ops, std::string_view server) {
  change_control(running_ops, server, [](UpdateControl& c) { c.paused.store(false); });
}

void cancel_update(Guarded<RunningOps>& running_ops, std::string_view server) {
  // Cancelled first: a transfer that sees the pause end must already see the cancel, or it
  // would write the piece it held.
  change_control(running_ops, server, [](UpdateControl& c) {
    c.cancelled.store(true);
    c.paused.store(false);
  });
}

}  // namespace zern
