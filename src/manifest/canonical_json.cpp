#include "manifest/canonical_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "manifest/json_bytes.h"

namespace zern {

using json = nlohmann::json;

namespace {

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
  // Texts are mostly made of bytes that go out as they are: each run of them is copied whole,
  // and looked through eight bytes at a time.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    while (text.size() - i >= 8 && !json_bytes::has_escaped(json_bytes::load8(text.data() + i)))
      i += 8;
    if (i == text.size()) break;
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
