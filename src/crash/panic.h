#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace zern {

// Makes panics visible: from now on a panic is written to the launcher log under "panic" with a
// backtrace and sent as a crash report, and an exception nobody catches (std::terminate) goes
// the same way before the process aborts. Before this, panics only reach standard error.
void install_panic_hook();
bool panic_hook_installed();

// The panic of an exception caught at a task or command boundary.
void report_panic(std::source_location where, std::exception_ptr error);
// The panic lines ("panic at {location}: {payload}", then the backtrace) and the report.
void report_panic(std::string_view location, std::string_view payload);

// The exception's text, or "panic" when it carries none.
std::string panic_payload(std::exception_ptr error);
// file:line:column.
std::string panic_location(std::source_location where);
// The calling thread's stack in the platform's usual form, one frame a line.
std::string render_backtrace();

}  // namespace zern
