/*
 * Turns the crash marker left by the previous run into a message that names the signal. It writes
 * that message as an ERROR log line and hands it, with the previous session's log tail, to the
 * background crash report.
 */
#include "report/crash_report.h"

#include <fmt/format.h>

#include "log/log.h"
#include "report/reporter.h"

namespace zern {

std::string crash_signal_name(std::string_view marker_text) {
  std::string_view rest = marker_text;
  if (!rest.starts_with("signal=")) return "signal";
  while (rest.starts_with("signal=")) rest.remove_prefix(7);
  if (rest == "4") return "SIGILL";
  if (rest == "6") return "SIGABRT";
  if (rest == "7" || rest == "10") return "SIGBUS";
  if (rest == "8") return "SIGFPE";
  if (rest == "11") return "SIGSEGV";
  return "signal";
}

std::string crash_message(std::string_view marker_text) {
  return fmt::format("Лаунчер аварийно завершился в прошлый раз ({}, {})",
                     crash_signal_name(marker_text), marker_text);
}

void report_previous_crash(std::string_view marker_text, std::string previous_log_tail) {
  std::string message = crash_message(marker_text);
  write_log_line("ERROR", "crash", message);
  spawn_crash_report(std::move(message), std::move(previous_log_tail));
}

}  // namespace zern
