#pragma once

// A real pointer on the test's X display (the XTEST extension): presses and moves that reach the
// window as a player's mouse would, through the X server, so that what the window system does
// with them (a resize the toolkit drives with a pointer grab) really happens. Include after the
// other headers, as x11_windows.h.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstddef>

#include "x11_windows.h"

namespace zern::test {

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The window's place on the screen and its size.
inline WindowGeometry window_geometry(Display* display, Window window) {
  XWindowAttributes attributes;
  WindowGeometry geometry;
  if (!XGetWindowAttributes(display, window, &attributes)) return geometry;
  Window child;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &geometry.x, &geometry.y,
                        &child);
  geometry.width = attributes.width;
  geometry.height = attributes.height;
  return geometry;
}

// Shown top-level windows that only take input, such as the one the toolkit shows to hold
// the pointer while it drives a resize itself (no window manager does it here).
inline size_t input_only_windows(Display* display) {
  Window root, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
  size_t found = 0;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.c_class == InputOnly && attributes.map_state == IsViewable) {
      ++found;
    }
  }
  if (children) XFree(children);
  return found;
}

inline bool has_xtest(Display* display) {
  int event_base, error_base, major, minor;
  return XTestQueryExtension(display, &event_base, &error_base, &major, &minor) != False;
}

inline void pointer_to(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XSync(display, False);
}

inline void primary_button(Display* display, bool down) {
  XTestFakeButtonEvent(display, 1, down ? True : False, CurrentTime);
  XSync(display, False);
}

}  // namespace zern::test
