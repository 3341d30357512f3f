/*
 * Turns launcher errors and optional texts into the page's JSON forms.
 */
#include "app/user_text.h"

namespace zern {

nlohmann::json error_to_user_text(LauncherError error) {
  return user_error_texts(error);
}

std::string option_string_to_json(const std::optional<std::string>& text) {
  if (!text) return "null";
  // Invalid UTF-8 is replaced instead of making dump throw.
  return nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zern
