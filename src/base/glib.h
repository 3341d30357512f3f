#pragma once

#include <glib-object.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace zern {

// One owned reference of a GObject, dropped exactly once.
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// A string GLib handed over, freed with g_free.
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

// The message of a GLib error, which it frees; "unknown error" when there is none.
std::string take_error_message(GError* error);

// A GLib error as an Io error with its message; frees it.
inline LauncherError from_gerror(GError* error) {
  return LauncherError::io(take_error_message(error));
}

}  // namespace zern
