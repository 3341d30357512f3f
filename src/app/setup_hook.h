#pragma once

#include <optional>

#include "crash/crash_marker.h"

namespace zern {

struct App;
class ShellServices;
class ThreadOwner;

// Runs once on the main thread when the window "main" exists, after the shell's own WebKit
// workaround: the notice of the previous run's native crash, the data directory added to what
// the page may load, and the self-update task started on `tasks`. Never fails.
void setup_hook(ShellServices& shell, App& app, ThreadOwner& tasks,
                std::optional<PendingCrash> pending);

}  // namespace zern
