/*
 * Copies a GError's message out and then frees the error.
 */
#include "base/glib.h"

namespace zern {

std::string take_error_message(GError* error) {
  if (!error) return "unknown error";
  std::string text = error->message;
  g_error_free(error);
  return text;
}

}  // namespace zern
