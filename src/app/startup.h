#pragma once

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "app/app.h"
#include "crash/crash_marker.h"

namespace zern {

// The exit status of a start that cannot go on, as of a panic on the main thread.
inline constexpr int kFailedStartStatus = 101;

// Ends a start that cannot go on: "error while running ZERN launcher: " and `details` as a panic
// (logged and reported once the panic hook is installed, before that not at all) and as one
// line on standard error. Waits briefly for the report to leave. Returns kFailedStartStatus.
int end_failed_start(std::string_view details,
                     std::source_location where = std::source_location::current());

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
