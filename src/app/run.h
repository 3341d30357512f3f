#pragma once

#include <memory>
#include <optional>
#include <string>

#include "crash/crash_marker.h"

namespace zern {

struct App;

// The whole life of the launcher: returns the process's exit status once the window is gone.
// A second start (another instance holds the application id) has the first instance focus its
// window and returns 0 at once, before anything on disk is touched.
int run();

// What start-up hands to the window.
struct StartupState {
  std::unique_ptr<App> app;
  std::optional<PendingCrash> pending_crash;
};

// Start-up from loading the settings through the panic hook, on the main thread: settings
// loaded, normalised and written back when changed; the previous crash taken; the signal
// handlers; the log; the API client; the report context with the client id; App; the stored
// session bound to the API base; the start-up lines; the panic hook.
StartupState start_up();

// The sink for the diagnostics of GLib, GTK and WebKit: INFO and above to standard output,
// coloured unless NO_COLOR is set to a non-empty text. Once per process.
void install_console_sink();
bool console_colours_enabled();

// "webkitgtk {major}.{minor}.{micro}" from the WebKitGTK library in the process, or nothing
// when its version functions are not there.
std::optional<std::string> webkit_version_line();

}  // namespace zern
