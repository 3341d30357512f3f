#pragma once

// The pixels of a window as the display shows them, read from the X server itself: screenshots
// that do not go through the web engine.
#include <string>

namespace zern::test {

// PNG bytes of the mapped top-level window titled `title` on `display` (":N"), or empty when
// there is no such window.
std::string capture_window_png(const std::string& display, const std::string& title);

}  // namespace zern::test
