#include "pack/update.h"

#include <fmt/format.h>

#include "api/servers.h"
#include "app/folders.h"
#include "base/paths.h"
#include "log/log.h"
#include "pack/progress.h"
#include "pack/sync.h"
#include "report/reporter.h"

namespace zern {

Status update_pack(App& app, std::string_view server_view) {
  std::string server(server_view);
  TRY(validate_server(app, server));
  if (app.flags->game_running.load()) return fail(LauncherError::message("Сначала выйди из игры"));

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

  in.control = std::make_shared<UpdateControl>();
  std::optional<RunningOpGuard> entry;
  {
    auto ops = app.running_ops.lock();
    if (ops->contains(OpKey::update(server)))
      return fail(LauncherError::message("Уже обновляется"));
    insert_running_op(*ops, OpKey::update(server), in.control);
  }
  entry.emplace(app.running_ops, OpKey::update(server), in.control);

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
  auto it = ops->find(OpKey::parse(server));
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
  change_control(app, server, [](UpdateControl& c) {
    c.paused.store(false);
    c.cancelled.store(true);
  });
}

}  // namespace zern
