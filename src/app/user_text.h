#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

// The page's JSON form of errors and optional texts, kept beside the command table so that the
// error type itself needs no JSON library.
namespace zern {

// The rejection payload of a page call: the user text as a JSON string.
nlohmann::json error_to_user_text(LauncherError error);
// JSON text null, or the text as one JSON string literal.
std::string option_string_to_json(const std::optional<std::string>& text);

}  // namespace zern
