/*
 * Parses JSON through an event reader that builds the same tree as the library's parser. It also
 * records, for each object, the keys written more than once, named by the object's JSON pointer,
 * and RecordReader refuses reads of those keys. The reader keeps a stack of open containers; each
 * frame holds its node, its pointer, the keys seen so far and the key waiting for a value. The
 * file also holds the lenient member lookup, the type names used in messages and the builders of
 * the decoders' errors.
 */
#include "base/json_fields.h"

#include <vector>

#include <fmt/format.h>

namespace zern {

using nlohmann::json;

namespace {

// Builds the tree like the JSON reader's own, and notes every key an object repeats.
class DuplicateNotingReader {
 public:
  bool null() { return place(json(nullptr)); }
  bool boolean(bool value) { return place(json(value)); }
  bool number_integer(json::number_integer_t value) { return place(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return place(json(value)); }
  bool number_float(json::number_float_t value, const std::string&) { return place(json(value)); }
  bool string(std::string& value) { return place(json(std::move(value))); }
  bool binary(json::binary_t& value) { return place(json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    Frame& frame = frames_.back();
    // A failed insert means the key was seen before in this object. For example, {"a":1,"a":2}
    // records duplicates[""] = {"a"}, and put() leaves 2 in the tree.
    if (!frame.keys.insert(name).second) duplicates_[frame.pointer].insert(name);
    frame.pending_key = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& error) {
    // Returning false stops the parse; sax_parse then returns false, and this text becomes the
    // Json error.
    error_ = error.what();
    return false;
  }

  JsonWithDuplicates take() { return {std::move(root_), std::move(duplicates_)}; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    json* node;
    std::string pointer;
    std::set<std::string> keys;
    std::string pending_key;
  };

  // '~' becomes "~0" and '/' becomes "~1", one character at a time, so "a/b" becomes "a~1b" and
  // the text "~1" becomes "~01".
  static std::string escape_pointer_token(std::string_view token) {
    std::string out;
    for (char c : token) {
      if (c == '~') {
        out += "~0";
      } else if (c == '/') {
        out += "~1";
      } else {
        out += c;
      }
    }
    return out;
  }

  // Stores a value in the open container (or as the whole document) and returns where.
  json* put(json value, std::string* pointer) {
    // An empty stack means the value is the whole document.
    if (frames_.empty()) {
      root_ = std::move(value);
      *pointer = "";
      return &root_;
    }
    Frame& parent = frames_.back();
    if (parent.node->is_array()) {
      parent.node->push_back(std::move(value));
      *pointer = parent.pointer + "/" + std::to_string(parent.node->size() - 1);
      // This address stays valid while the child's frame is open, because its parent array gets
      // nothing new until the child closes.
      return &parent.node->back();
    }
    // operator[] finds or creates the slot, so a repeated key overwrites the earlier value.
    json& slot = (*parent.node)[parent.pending_key];
    slot = std::move(value);
    *pointer = parent.pointer + "/" + escape_pointer_token(parent.pending_key);
    return &slot;
  }
  bool place(json value) {
    std::string pointer;
    put(std::move(value), &pointer);
    return true;
  }
  bool open(json container) {
    std::string pointer;
    json* node = put(std::move(container), &pointer);
    frames_.push_back(Frame{node, std::move(pointer), {}, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  json root_;
  std::vector<Frame> frames_;
  std::map<std::string, std::set<std::string>> duplicates_;
  std::string error_;
};

}  // namespace

// Returned by reference to a static null, so a missing member or a non-object gives a value that
// can still be queried.
const nlohmann::json& json_member(const nlohmann::json& object, const char* key) {
  static const nlohmann::json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

const char* json_type_name(const json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  // Floats are tested before is_number(), so signed and unsigned integers alone are named
  // "integer".
  if (value.is_number_float()) return "floating point";
  if (value.is_number()) return "integer";
  if (value.is_string()) return "string";
  if (value.is_array()) return "sequence";
  return "map";
}

Result<JsonWithDuplicates> parse_json_with_duplicates(std::string_view text) {
  DuplicateNotingReader reader;
  // Strict mode makes anything but white space after the one value an error.
  bool ok = json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true);
  if (!ok) return fail(LauncherError::json(reader.error()));
  return reader.take();
}

Status RecordReader::check_object(std::string_view expected) const {
  if (!object_.is_object())
    return fail(LauncherError::json(
        fmt::format("invalid type: {}, expected {}", json_type_name(object_), expected)));
  return {};
}

Result<const json*> RecordReader::member(std::string_view key, bool required) const {
  // The duplicate check comes before the presence and type checks, so a repeated key is refused
  // even when the field is optional.
  if (dups_ && dups_->contains(std::string(key)))
    return fail(LauncherError::json(fmt::format("duplicate field `{}`", key)));
  auto it = object_.find(key);
  if (it == object_.end()) {
    if (required) return fail(LauncherError::json(fmt::format("missing field `{}`", key)));
    // A null pointer with success means an optional member is absent; read() turns it into T().
    return nullptr;
  }
  return &*it;
}

namespace json_fields_detail {

LauncherError wrong_type(std::string_view key, const json& value, std::string_view expected) {
  return LauncherError::json(
      fmt::format("invalid type for `{}`: {}, expected {}", key, json_type_name(value), expected));
}

LauncherError invalid_integer(std::string_view key, const json& value, std::string_view expected) {
  // dump() gives the integer as written, such as "-1", for the message.
  return LauncherError::json(fmt::format("invalid value for `{}`: integer `{}`, expected {}", key,
                                         value.dump(), expected));
}

}  // namespace json_fields_detail

}  // namespace zern
