#pragma once

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>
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

// The name of a value's type in decoding errors: "null", "boolean", "integer", "string", ...
const char* json_type_name(const nlohmann::json& value);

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

  Status check_object(std::string_view expected) const {
    if (!object_.is_object())
      return fail(LauncherError::json(
          fmt::format("invalid type: {}, expected {}", json_type_name(object_), expected)));
    return {};
  }

  Result<std::string> text(const char* key) const {
    const nlohmann::json* v = TRY(member(key, /*required=*/true));
    if (!v->is_string()) return fail(wrong_type(*v, "a string"));
    return v->get<std::string>();
  }

  Result<std::optional<std::string>> optional_text(const char* key) const {
    const nlohmann::json* v = TRY(member(key, /*required=*/false));
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return fail(wrong_type(*v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
  }

  template <typename T>
  Result<T> number(const char* key) const {
    const nlohmann::json* v = TRY(member(key, /*required=*/true));
    return to_number<T>(*v);
  }

  template <typename T>
  Result<std::optional<T>> optional_number(const char* key) const {
    const nlohmann::json* v = TRY(member(key, /*required=*/false));
    if (!v || v->is_null()) return std::optional<T>();
    T value = TRY(to_number<T>(*v));
    return std::optional<T>(value);
  }

 private:
  Result<const nlohmann::json*> member(const char* key, bool required) const {
    if (dups_ && dups_->contains(key))
      return fail(LauncherError::json(fmt::format("duplicate field `{}`", key)));
    auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) return fail(LauncherError::json(fmt::format("missing field `{}`", key)));
      return nullptr;
    }
    return &*it;
  }

  static LauncherError wrong_type(const nlohmann::json& value, std::string_view expected) {
    return LauncherError::json(
        fmt::format("invalid type: {}, expected {}", json_type_name(value), expected));
  }

  template <typename T>
  static Result<T> to_number(const nlohmann::json& value) {
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (value.is_number_unsigned()) {
      auto n = value.get<uint64_t>();
      if (n > kMax) return fail(LauncherError::json(fmt::format("invalid value: integer `{}`", n)));
      return static_cast<T>(n);
    }
    if (value.is_number_integer()) {
      auto n = value.get<int64_t>();
      if (n < 0 || static_cast<uint64_t>(n) > kMax)
        return fail(LauncherError::json(fmt::format("invalid value: integer `{}`", n)));
      return static_cast<T>(n);
    }
    return fail(wrong_type(value, "an unsigned integer"));
  }

  const nlohmann::json& object_;
  const std::set<std::string>* dups_ = nullptr;
};

}  // namespace zern
