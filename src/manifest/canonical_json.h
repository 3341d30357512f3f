#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "manifest/json_value_reader.h"

namespace zern {

// Appends the canonical text of a scalar.
void canonical_json(const FlatMember& member, std::string& out);

// Appends the canonical text of a value (the exact bytes the pack signer signs): no
// whitespace, object members sorted by the UTF-8 bytes of their keys, minimal string escapes,
// integers in decimal and doubles in their shortest round-trip form.
void canonical_json(const nlohmann::json& value, std::string& out);
// The canonical text of an object one of whose members is given as its canonical text
// already; the result is made in that text's buffer.
std::string canonical_json(const nlohmann::json& object, std::string_view member_key,
                           std::string member_text);

// Appends a JSON string literal with only the escapes the canonical form allows; every other
// byte, non-ASCII and U+007F included, is copied as it is.
void append_json_string(std::string_view text, std::string& out);

// Appends a double in the canonical number form: positional notation with at least one digit
// after the point when the decimal exponent lies in -5..15, else d[.ddd]e±X.
void append_json_double(double value, std::string& out);

}  // namespace zern
