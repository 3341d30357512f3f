#include "app/setup_hook.h"

#include "app/app.h"
#include "app/settings_commands.h"
#include "base/paths.h"
#include "base/shell_services.h"
#include "report/crash_report.h"

namespace zern {

void setup_hook(ShellServices& shell, App& app, std::optional<PendingCrash> pending) {
  if (pending) report_previous_crash(pending->marker_text, pending->previous_log_tail);
  {
    auto settings = app.current_settings.lock();
    allow_asset_dir(shell, effective_data_dir(*settings));
  }
}

}  // namespace zern
