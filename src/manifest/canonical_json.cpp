#include "manifest/canonical_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace zern {

using json = nlohmann::json;

namespace {

// Builds the value in one pass so that nesting is bounded before anything deep is allocated,
// and so that minus zero and non-finite numbers are seen where the text gives them.
class ValueBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit ValueBuilder(std::initializer_list<std::string_view> unique_keys,
                        StreamedMember* streamed = nullptr)
      : unique_keys_(unique_keys), streamed_(streamed) {}

  bool null() {
    if (flat_open_) {
      flat(FlatMember::Kind::Null);
      return true;
    }
    return put(json(nullptr));
  }
  bool boolean(bool value) {
    if (flat_open_) {
      flat(FlatMember::Kind::Boolean).boolean = value;
      return true;
    }
    return put(json(value));
  }
  bool number_integer(number_integer_t value) {
    // The reader gives a signed integer only for text with a leading minus, so a zero here
    // was written "-0", which is minus zero, a double.
    if (flat_open_) {
      if (value == 0) {
        flat(FlatMember::Kind::Float).float_number = -0.0;
      } else {
        flat(FlatMember::Kind::Integer).integer = value;
      }
      return true;
    }
    if (value == 0) return put(json(-0.0));
    return put(json(value));
  }
  bool number_unsigned(number_unsigned_t value) {
    if (flat_open_) {
      flat(FlatMember::Kind::Unsigned).unsigned_number = value;
      return true;
    }
    return put(json(value));
  }
  bool number_float(number_float_t value, const string_t& raw) {
    if (!std::isfinite(value)) return stop(fmt::format("number out of range: {}", raw));
    if (flat_open_) {
      flat(FlatMember::Kind::Float).float_number = value;
      return true;
    }
    return put(json(value));
  }
  // Texts and keys are copied out of the reader's buffer rather than taken: taken, the buffer
  // would grow again from nothing for every text, several allocations each.
  bool string(string_t& value) {
    if (flat_open_) {
      flat(FlatMember::Kind::String).text.assign(value);
      return true;
    }
    if (streaming_ && stack_.back() == streaming_) {
      streamed_->text_element(streamed_->object() ? std::move(key_) : std::string(),
                              std::string(value));
      return true;
    }
    return put(json(value));
  }
  bool binary(binary_t&) { return stop("unexpected binary value"); }

  bool start_object(std::size_t) {
    if (flat_open_) unflatten();
    if (stack_.size() >= kMaxJsonDepth) return stop("recursion limit exceeded");
    if (streaming_ && stack_.back() == streaming_ && streamed_->flat_elements()) {
      // An element object: its members are kept apart while none of them is a container.
      flat_open_ = true;
      flat_count_ = 0;
      return true;
    }
    return open(json::object());
  }
  bool key(string_t& key) {
    if (stack_.size() == 1) {
      for (std::string_view unique : unique_keys_) {
        if (key == unique && !top_keys_seen_.back().insert(key).second)
          return stop(fmt::format("duplicate field `{}`", key));
      }
    }
    key_.assign(key);
    return true;
  }
  bool end_object() {
    if (flat_open_) {
      flat_open_ = false;
      streamed_->flat_element(std::span<FlatMember>(flat_.data(), flat_count_));
      return true;
    }
    return end_container();
  }
  bool start_array(std::size_t) {
    if (flat_open_) unflatten();
    if (stack_.size() >= kMaxJsonDepth) return stop("recursion limit exceeded");
    return open(json::array());
  }
  bool end_array() { return end_container(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // The next member of the element object being kept apart, under the key read last.
  FlatMember& flat(FlatMember::Kind kind) {
    if (flat_count_ == flat_.size()) flat_.emplace_back();
    FlatMember& m = flat_[flat_count_++];
    m.key.swap(key_);
    m.kind = kind;
    return m;
  }
  // The element object turns out to hold a container: it is built as a value after all, as
  // if it had been from its start.
  void unflatten() {
    flat_open_ = false;
    json object = flat_object(std::span<const FlatMember>(flat_.data(), flat_count_));
    // The key read last is the member the container belongs to.
    open(std::move(object));
  }
  bool stop(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool put(json value) {
    if (json* slot = place(std::move(value)); !slot)
      streamed_->element(element_key(), std::move(value));
    return true;
  }
  // The key an element of the streamed member goes out with: its member name in an object;
  // none in an array, where `key_` is whatever key was read last.
  const std::string& element_key() const {
    static const std::string none;
    return streamed_->object() ? key_ : none;
  }
  // Opens an array or object where the next value goes.
  bool open(json container) {
    const bool streams = streamed_ && stack_.size() == 1 && stack_[0]->is_object() &&
                         key_ == streamed_->key() && container.is_object() == streamed_->object();
    json* slot = place(std::move(container));
    if (!slot) {
      // An element of the streamed member: built apart until it is complete.
      element_ = std::move(container);
      element_key_ = element_key();
      element_open_ = true;
      slot = &element_;
    }
    if (streams) {
      streamed_->start(true);
      streaming_ = slot;
    }
    stack_.push_back(slot);
    top_keys_seen_.emplace_back();
    return true;
  }
  bool end_container() {
    if (stack_.back() == streaming_) streaming_ = nullptr;
    stack_.pop_back();
    top_keys_seen_.pop_back();
    // An element of the streamed member is complete: it goes out, and is not kept.
    if (!stack_.empty() && stack_.back() == streaming_ && element_open_) {
      element_open_ = false;
      streamed_->element(element_key_, std::move(element_));
      element_ = json();
    }
    return true;
  }
  // Stores a value in the open container (or as the root) and returns where it now lives; null
  // for an element of the streamed array, which the caller hands over instead (`value` is then
  // left as it was). Pointers into an array stay valid: an array grows only while none of its
  // children is open.
  json* place(json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (streaming_ && stack_.back() == streaming_) return nullptr;
    if (streamed_ && stack_.size() == 1 && stack_[0]->is_object() && key_ == streamed_->key() &&
        !(value.is_object() == streamed_->object() && (value.is_array() || value.is_object())))
      streamed_->start(false);
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    // A repeated key replaces the earlier member.
    json& slot = top[key_];
    slot = std::move(value);
    return &slot;
  }

  std::vector<FlatMember> flat_;  // the element object kept apart, `flat_count_` members
  size_t flat_count_ = 0;
  bool flat_open_ = false;
  std::vector<std::string_view> unique_keys_;
  StreamedMember* streamed_ = nullptr;
  json* streaming_ = nullptr;  // the streamed array while it is open
  json element_;               // the streamed member's container element being built
  std::string element_key_;
  bool element_open_ = false;
  json root_;
  std::vector<json*> stack_;
  std::vector<std::set<std::string>> top_keys_seen_;
  std::string key_;
  std::string error_;
};

void append_hex_escape(unsigned char c, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

template <typename T>
void append_integer(T value, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace

namespace {

Result<json> read_with(std::string_view text, ValueBuilder& builder) {
  // The JSON library would skip a byte order mark; the record format has none.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail(LauncherError::json("expected value at line 1 column 1"));
  bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    return fail(LauncherError::json(builder.error().empty() ? "invalid JSON" : builder.error()));
  }
  return builder.take();
}

}  // namespace

Result<json> read_json_value(std::string_view text,
                             std::initializer_list<std::string_view> unique_keys) {
  ValueBuilder builder(unique_keys);
  return read_with(text, builder);
}

Result<json> read_json_value(std::string_view text, StreamedMember& streamed,
                             std::initializer_list<std::string_view> unique_keys) {
  ValueBuilder builder(unique_keys, &streamed);
  return read_with(text, builder);
}

json FlatMember::value() const {
  switch (kind) {
    case Kind::Null:
      return json(nullptr);
    case Kind::Boolean:
      return json(boolean);
    case Kind::Unsigned:
      return json(unsigned_number);
    case Kind::Integer:
      return json(integer);
    case Kind::Float:
      return json(float_number);
    case Kind::String:
      return json(text);
  }
  return json(nullptr);
}

json flat_object(std::span<const FlatMember> members) {
  json object = json::object();
  for (const FlatMember& m : members) object[m.key] = m.value();
  return object;
}

void StreamedMember::text_element(std::string&& key, std::string&& text) {
  element(key, json(std::move(text)));
}

void StreamedMember::flat_element(std::span<FlatMember> members) {
  element(std::string(), flat_object(members));
}

void canonical_json(const FlatMember& member, std::string& out) {
  switch (member.kind) {
    case FlatMember::Kind::Null:
      out += "null";
      return;
    case FlatMember::Kind::Boolean:
      out += member.boolean ? "true" : "false";
      return;
    case FlatMember::Kind::Unsigned:
      append_integer(member.unsigned_number, out);
      return;
    case FlatMember::Kind::Integer:
      append_integer(member.integer, out);
      return;
    case FlatMember::Kind::Float:
      append_json_double(member.float_number, out);
      return;
    case FlatMember::Kind::String:
      append_json_string(member.text, out);
      return;
  }
}

void append_json_string(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Texts are mostly made of bytes that go out as they are: each run of them is copied whole.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        append_hex_escape(c, out);
    }
  }
  out.append(text, run);
  out += '"';
}

void append_json_double(double value, std::string& out) {
  if (std::signbit(value)) out += '-';
  double magnitude = std::fabs(value);
  if (magnitude == 0.0) {
    out += "0.0";
    return;
  }
  // The scientific form of to_chars without a precision is the shortest text that reads back
  // to the same double, the nearest one when several are that short: "d[.ddd]e±XX".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      size_t int_len = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  append_integer(exponent < 0 ? -exponent : exponent, out);
}

namespace {

// An object's canonical text. With `given_key`, that member's text goes to `*after` instead,
// and so does everything that follows it.
void canonical_object(const json& object, const std::string_view* given_key, std::string& out,
                      std::string* after = nullptr) {
  std::string* to = &out;
  to->push_back('{');
  bool first = true;
  // The object's map orders keys with std::string's comparison, which compares bytes as
  // unsigned char: exactly the UTF-8 byte order the signer uses.
  for (const auto& [key, member] : object.get_ref<const json::object_t&>()) {
    if (!first) to->push_back(',');
    first = false;
    append_json_string(key, *to);
    to->push_back(':');
    if (given_key && key == *given_key) {
      to = after;
    } else {
      canonical_json(member, *to);
    }
  }
  to->push_back('}');
}

}  // namespace

std::string canonical_json(const json& object, std::string_view member_key,
                           std::string member_text) {
  std::string before, after;
  canonical_object(object, &member_key, before, &after);
  if (after.empty()) return before;  // no such member
  // The member's text is the bulk of a large manifest: the rest goes around it in its own
  // buffer rather than the whole being copied.
  member_text.insert(0, before);
  member_text += after;
  return member_text;
}

void canonical_json(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::object:
      canonical_object(value, nullptr, out);
      return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& element : value) {
        if (!first) out += ',';
        first = false;
        canonical_json(element, out);
      }
      out += ']';
      return;
    }
    case json::value_t::string:
      append_json_string(value.get_ref<const std::string&>(), out);
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_unsigned:
      append_integer(value.get<uint64_t>(), out);
      return;
    case json::value_t::number_integer:
      append_integer(value.get<int64_t>(), out);
      return;
    case json::value_t::number_float:
      append_json_double(value.get<double>(), out);
      return;
    case json::value_t::null:
    case json::value_t::discarded:
    case json::value_t::binary:
      out += "null";
      return;
  }
}

}  // namespace zern
