#pragma once

// X11 for the real-window tests: the top-level windows of the test's display, and a stand-in for
// the window manager that the bare Xvfb display lacks. Include this header last: Xlib's macros
// (None, Status, Success) would otherwise rewrite the headers that follow it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zern::test {

// Windows of other processes come and go at any time: a request about one that just went must
// not end the test (Xlib's default handler exits the process).
inline void ignore_x_errors() {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

struct X11Window {
  Window id;
  std::string title;
};

inline std::vector<X11Window> top_level_windows(Display* display) {
  std::vector<X11Window> result;
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    return result;
  }
  const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) ||
        attributes.map_state != IsViewable) {
      continue;
    }
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, children[i], net_wm_name, 0, 1024, False, utf8, &type, &format,
                           &items, &after, &data) == Success &&
        data) {
      title.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    result.push_back({children[i], title});
  }
  if (children) XFree(children);
  return result;
}

// What a window manager does for the requests a frameless window sends to the root window:
// maximise and restore (_NET_WM_STATE with both MAXIMIZED atoms: the window is resized to the
// screen and the state property is set, or both undone) and minimise (WM_CHANGE_STATE to
// IconicState, only recorded). It selects no redirection, so windows still map as on a bare
// display.
class WindowManagerStandIn {
 public:
  explicit WindowManagerStandIn(const std::string& display_name)
      : display_(XOpenDisplay(display_name.c_str())) {
    ignore_x_errors();
    if (!display_) return;
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XFlush(display_);
    thread_ = std::thread([this] { run(); });
  }
  ~WindowManagerStandIn() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  WindowManagerStandIn(const WindowManagerStandIn&) = delete;
  WindowManagerStandIn& operator=(const WindowManagerStandIn&) = delete;

  bool ok() const { return display_ != nullptr; }

  // The windows that asked to be minimised, in order.
  std::vector<Window> iconify_requests() {
    std::lock_guard guard(mutex_);
    return iconified_;
  }

 private:
  void run() {
    while (running_) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ClientMessage) handle(event.xclient);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void handle(const XClientMessageEvent& message) {
    const Atom wm_state = XInternAtom(display_, "_NET_WM_STATE", False);
    const Atom change_state = XInternAtom(display_, "WM_CHANGE_STATE", False);
    const Atom vert = XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    const Atom horz = XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    if (message.message_type == change_state && message.data.l[0] == IconicState) {
      std::lock_guard guard(mutex_);
      iconified_.push_back(message.window);
      return;
    }
    if (message.message_type != wm_state) return;
    const Atom first = static_cast<Atom>(message.data.l[1]);
    const Atom second = static_cast<Atom>(message.data.l[2]);
    if (!((first == vert && second == horz) || (first == horz && second == vert))) return;
    const Window window = message.window;
    const bool is_max = maximised_.count(window) > 0;
    const long action = message.data.l[0];  // 0 remove, 1 add, 2 toggle
    const bool want = action == 1 || (action == 2 && !is_max);
    if (want == is_max) return;
    if (want) {
      XWindowAttributes attributes;
      XGetWindowAttributes(display_, window, &attributes);
      maximised_[window] = {attributes.x, attributes.y, attributes.width, attributes.height};
      const Atom atoms[2] = {vert, horz};
      XChangeProperty(display_, window, wm_state, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(atoms), 2);
      const Screen* screen = DefaultScreenOfDisplay(display_);
      XMoveResizeWindow(display_, window, 0, 0, screen->width, screen->height);
    } else {
      const Geometry was = maximised_[window];
      maximised_.erase(window);
      XChangeProperty(display_, window, wm_state, XA_ATOM, 32, PropModeReplace, nullptr, 0);
      XMoveResizeWindow(display_, window, was.x, was.y, was.width, was.height);
    }
    XFlush(display_);
  }

  struct Geometry {
    int x, y, width, height;
  };
  Display* display_;
  std::atomic<bool> running_{true};
  std::thread thread_;
  std::map<Window, Geometry> maximised_;  // the stand-in's thread only
  std::mutex mutex_;
  std::vector<Window> iconified_;
};

}  // namespace zern::test
