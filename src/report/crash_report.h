#pragma once

#include <string>
#include <string_view>

namespace zern {

// The signal's name from the crash marker's text ("signal=11" → "SIGSEGV"); "signal" for
// anything it does not name.
std::string crash_signal_name(std::string_view marker_text);

// "Лаунчер аварийно завершился в прошлый раз (NAME, MARKER)".
std::string crash_message(std::string_view marker_text);

// The notice of the previous run's native crash: one ERROR line under "crash", then a crash
// report carrying the previous session's log tail, sent in the background.
void report_previous_crash(std::string_view marker_text, std::string previous_log_tail);

}  // namespace zern
