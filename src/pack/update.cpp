#include "pack/update.h"

#include <fmt/format.h>

#include "api/servers.h"
#include "lib/folders.h"
#include "lib/paths.h"
#include "log/log.h"
#include "pack/progress.h"
#include "pack/sync.h"
#include "report/reporter.h"

namespace zern {

namespace {

// A running game, or a launch being prepared, uses the runtime folder an update writes.
std::optional<LauncherError> refuse_while_game_runs(const App& app) {
  if (app.flags->game_running.load()) return LauncherError::message("Сначала выйди из игры");
  return std::nullopt;
}

}  // namespace

Status update_pack(App& app, std::string_view server_view) {
  std::string server(server_view);
  TRY(validate_server(app, server));
  if (auto refusal = refuse_while_game_runs(app)) return fail(std::move(*refusal));

  SyncInputs in;
  in.server = server;
  {
    auto latest = app.pack_latest.lock();
    auto it = latest->find(server);
    if (it == latest->end())
      return fail(LauncherError::message(
          "Данные о сборке устарели. Перезапусти лаунчер и попробуй снова."));
    in.release = clone_pack_latest(it->second);
  }
  in.instance = TRY(server_instance_dir(app, server));
  {
    auto settings = app.current_settings.lock();
    auto client = app.api_client.lock();
    in.client = client->http;
    std::filesystem::path data_dir = effective_data_dir(*settings);
    in.runtime = TRY(ensure_inside_data_root(data_dir, runtime_dir(*settings)));
    in.java_path = settings->java_path;
  }

  // The flag is looked at again under the registry lock: a launch sets it before it takes that
  // lock, so an update and a launch that start together never both pass.
  std::optional<RunningOpGuard> entry;
  entry.emplace(TRY(begin_running_op(
      app.running_ops, server,
      [&](const RunningOps& ops) -> std::optional<LauncherError> {
        if (auto refusal = refuse_while_game_runs(app)) return refusal;
        if (ops.contains(server)) return LauncherError::message("Уже обновляется");
        return std::nullopt;
      },
      app.before_registry_insert)));
  in.control = entry->control();

  write_log_line("INFO", "pack",
                 fmt::format("update start server={} version={} java_path={}", server,
                             in.release.version, in.java_path.value_or("-")));
  Status result;
  {
    ProgressTicker ticker(app, server, in.control);
    result = sync_pack(app, in);
    // The ticker is joined here, so no progress event can follow the final one.
  }
  if (result) {
    write_log_line("INFO", "pack",
                   fmt::format("update done server={} version={}", server, in.release.version));
  } else {
    log_error_and_report("pack", result.error(), server);
  }
  entry.reset();
  emit_pack_phase(app, server, result ? "done" : "stopped");
  return result;
}

namespace {

template <typename Change>
void change_control(App& app, std::string_view server, Change change) {
  auto ops = app.running_ops.lock();
  auto it = ops->find(std::string(server));
  if (it != ops->end()) change(*it->second);
}

}  // namespace

void pause_update(App& app, std::string_view server) {
  change_control(app, server, [](UpdateControl& c) { c.paused.store(true); });
}

void resume_update(App& app, std::string_view server) {
  change_control(app, server, [](UpdateControl& c) { c.paused.store(false); });
}

void cancel_update(App& app, std::string_view server) {
  // Cancelled first: a transfer that sees the pause end must already see the cancel, or it
  // would write the piece it held.
  change_control(app, server, [](UpdateControl& c) {
    c.cancelled.store(true);
    c.paused.store(false);
  });
}

}  // namespace zern
