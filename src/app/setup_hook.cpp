#include "app/setup_hook.h"

#include <system_error>

#include <fmt/format.h>

#include "app/app.h"
#include "app/settings_commands.h"
#include "base/data_folders.h"
#include "base/shell_services.h"
#include "base/threads.h"
#include "log/log.h"
#include "report/crash_report.h"
#include "update/self_update.h"

namespace zern {

void setup_hook(ShellServices& shell, App& app, ThreadOwner& tasks,
                std::optional<PendingCrash> pending) {
  if (pending) report_previous_crash(pending->marker_text, pending->previous_log_tail);
  {
    auto settings = app.current_settings.lock();
    allow_asset_dir(shell, effective_data_dir(*settings));
  }
  // The first look for a launcher update 15 s from now, then every six hours, until the
  // launcher ends.
  try {
    tasks.spawn(
        [env = app.update_env(shell), stop = tasks.stop_token()] { self_update_task(env, stop); });
  } catch (const std::system_error& error) {
    write_log_line("ERROR", "updater", fmt::format("self-update not started: {}", error.what()));
  }
}

}  // namespace zern
