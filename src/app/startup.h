#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "crash/crash_marker.h"

namespace zern {

// What start-up hands to the window.
struct StartupState {
  std::unique_ptr<App> app;
  std::optional<PendingCrash> pending_crash;
};

// Start-up from loading the settings through the panic hook, on the main thread: settings
// loaded, normalised and written back when changed; the previous crash taken; the signal
// handlers; the log; the API client; the report context with the client id; App (built with
// `seams`); the stored session bound to the API base; the start-up lines, with the web
// engine's version line when there is one; the panic hook.
StartupState start_up(const std::optional<std::string>& web_engine_line = std::nullopt,
                      AppSeams seams = {});

}  // namespace zern
