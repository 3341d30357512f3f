#pragma once

#include <chrono>

#include "app/app.h"
#include "base/threads.h"

namespace zern {

// How long the launcher's end waits for its tasks and reports.
inline constexpr std::chrono::milliseconds kShutdownDeadline = std::chrono::seconds(5);

// The launcher's end once the window is gone, before App is destroyed: asks every task to stop
// (the owner's stop, which ends the game task's reading; the cancel flag of every running
// operation; a browser sign-in that waits; a Forge installer, which is killed), joins the tasks and
// waits for the automatic reports handed off so far, all within the deadline. False when a task
// still runs: App must then outlive the process.
bool shut_down(App& app, ThreadOwner& tasks,
               std::chrono::milliseconds deadline = kShutdownDeadline);

}  // namespace zern
