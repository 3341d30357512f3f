#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zern {

// The rejection payload of a page call: the user text as a JSON string.
nlohmann::json error_to_user_text(LauncherError error);
// JSON text null, or the text as one JSON string literal.
std::string option_string_to_json(const std::optional<std::string>& text);

}  // namespace zern
