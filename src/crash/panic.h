#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zern {

// Sends the automatic crash report of a panic: its message and backtrace.
using PanicReportSender =
    std::function<void(const std::string& message, const std::string& backtrace)>;

// Makes panics visible: from now on a panic is written to the launcher log under "panic" with a
// backtrace and handed to `send_report`, and an exception nobody catches (std::terminate) goes
// the same way before the process aborts. Before this, panics only reach standard error.
void install_panic_hook(PanicReportSender send_report);
bool panic_hook_installed();

// The panic lines ("panic at {location}: {payload}", then the backtrace) and the report; the
// handler the panic hook installs.
void log_and_report_panic(std::string_view location, std::string_view payload);

// The calling thread's stack in the platform's usual form, one frame a line.
std::string render_backtrace();

}  // namespace zern
