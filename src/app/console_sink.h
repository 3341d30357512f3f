#pragma once

namespace zern {

// The sink for the diagnostics of GLib, GTK and WebKit: INFO and above to standard output,
// coloured unless NO_COLOR is set to a non-empty text. Once per process.
void install_console_sink();
bool console_colours_enabled();

}  // namespace zern
