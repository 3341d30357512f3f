#pragma once

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zern {

// A JSON document together with the keys that some object of it gave more than once (the
// tree itself keeps the last of them). Objects are named by their JSON pointer ("" is the
// top level, "/items/0" the first entry of "items").
struct JsonWithDuplicates {
  nlohmann::json value;
  std::map<std::string, std::set<std::string>> duplicates;
};
// Exactly one JSON value, nothing but white space after it; the error is the reader's text.
Result<JsonWithDuplicates> parse_json_with_duplicates(std::string_view text);

// The member `key` of `object`, or a null value when `object` is no object or has no such
// member: for documents read leniently, whose missing parts are judged where they are used.
const nlohmann::json& json_member(const nlohmann::json& object, const char* key);

// The name of a value's type in decoding errors: "null", "boolean", "integer", "string", ...
const char* json_type_name(const nlohmann::json& value);

// The decoders' errors (Json): "missing field `k`", "duplicate field `k`", "invalid type for
// `k`: string, expected u32", "invalid value for `k`: integer `-1`, expected u32".

// One member's value as T: std::string, bool, an unsigned integer type, or an optional of one
// of them (null is none). An unsigned integer type (a negative or too large integer is an invalid
// value, a number written with a fraction or an exponent is of the wrong type). `key` names the
// member in the error.
template <typename T>
Result<T> field_value(std::string_view key, const nlohmann::json& value);

namespace json_fields_detail {
template <typename T>
constexpr bool is_optional = false;
template <typename T>
constexpr bool is_optional<std::optional<T>> = true;
}  // namespace json_fields_detail

// Reads the members of one record object, refusing what the record does not allow.
class RecordReader {
 public:
  // The object at `pointer` of a document; a repeated key of it is refused when read.
  RecordReader(const JsonWithDuplicates& doc, const nlohmann::json& object,
               const std::string& pointer)
      : object_(object) {
    if (auto it = doc.duplicates.find(pointer); it != doc.duplicates.end()) dups_ = &it->second;
  }
  // A plain object, without duplicate keys to refuse.
  explicit RecordReader(const nlohmann::json& object) : object_(object) {}

  // "invalid type: sequence, expected struct X" unless the record is an object.
  Status check_object(std::string_view expected) const;

  // The member's value; a missing member is an error, unless T is optional (then it is none).
  template <typename T>
  Result<T> read(std::string_view key) const {
    const nlohmann::json* v = TRY(member(key, !json_fields_detail::is_optional<T>));
    if (!v) return T();
    return field_value<T>(key, *v);
  }
  Result<std::string> text(std::string_view key) const { return read<std::string>(key); }
  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    return read<std::optional<std::string>>(key);
  }
  Result<bool> boolean(std::string_view key) const { return read<bool>(key); }
  template <typename T>
  Result<T> number(std::string_view key) const {
    return read<T>(key);
  }
  template <typename T>
  Result<std::optional<T>> optional_number(std::string_view key) const {
    return read<std::optional<T>>(key);
  }

 private:
  // The member, or null when an optional one is absent.
  Result<const nlohmann::json*> member(std::string_view key, bool required) const;

  const nlohmann::json& object_;
  const std::set<std::string>* dups_ = nullptr;
};

namespace json_fields_detail {

LauncherError wrong_type(std::string_view key, const nlohmann::json& value,
                         std::string_view expected);
LauncherError invalid_integer(std::string_view key, const nlohmann::json& value,
                              std::string_view expected);

template <typename T>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(T) == 2) return "u16";
  if constexpr (sizeof(T) == 4) return "u32";
  return "u64";
}

}  // namespace json_fields_detail

template <typename T>
Result<T> field_value(std::string_view key, const nlohmann::json& value) {
  using namespace json_fields_detail;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return fail(wrong_type(key, value, "a string"));
    return value.get<std::string>();
  } else if constexpr (is_optional<T>) {
    if (value.is_null()) return T();
    return T(TRY(field_value<typename T::value_type>(key, value)));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return fail(wrong_type(key, value, "a boolean"));
    return value.get<bool>();
  } else {
    static_assert(std::is_unsigned_v<T>, "a string, a boolean, unsigned or an optional of them");
    constexpr std::string_view kName = unsigned_name<T>();
    if (!value.is_number_integer()) return fail(wrong_type(key, value, kName));
    if (!value.is_number_unsigned() && value.get<int64_t>() < 0)
      return fail(invalid_integer(key, value, kName));
    const uint64_t n = value.get<uint64_t>();
    if (n > std::numeric_limits<T>::max()) return fail(invalid_integer(key, value, kName));
    return static_cast<T>(n);
  }
}

}  // namespace zern
