#pragma once

// A reader in front of the JSON library's for the texts it is certain to read the same way: a
// manifest of tens of thousands of entries is read in a fraction of the library's time, and
// every text it is not certain about still goes to the library, so that errors keep the
// library's texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "manifest/json_bytes.h"

namespace zern {

// The deepest nesting of arrays and objects a record file may have.
inline constexpr size_t kMaxJsonDepth = 127;

// Whether `text` is one JSON value that the JSON library's strict reader accepts and that
// json_scan_emit reads the same way: only space, tab, line feed and carriage return around it,
// at most kMaxJsonDepth levels of nesting, strings of valid UTF-8, and numbers that are all
// digits and fit an unsigned 64-bit integer. False says nothing about the text's validity.
bool json_scan_sure(std::string_view text);

namespace json_scan_detail {

// Drives a SAX consumer over a text json_scan_sure accepted; nothing is checked again.
template <class Sax>
class Emitter {
 public:
  Emitter(std::string_view text, Sax& sax)
      : p_(text.data()), end_(text.data() + text.size()), sax_(sax) {}

  bool value() {
    skip_space();
    switch (*p_) {
      case '{':
        return object();
      case '[':
        return array();
      case '"':
        string();
        return sax_.string(buffer_);
      case 't':
        p_ += 4;
        return sax_.boolean(true);
      case 'f':
        p_ += 5;
        return sax_.boolean(false);
      case 'n':
        p_ += 4;
        return sax_.null();
      default:
        return sax_.number_unsigned(number());
    }
  }

 private:
  static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

  bool object() {
    ++p_;
    if (!sax_.start_object(kUnknownSize)) return false;
    skip_space();
    if (*p_ == '}') {
      ++p_;
      return sax_.end_object();
    }
    for (;;) {
      skip_space();
      string();
      if (!sax_.key(buffer_)) return false;
      skip_space();
      ++p_;  // the colon
      if (!value()) return false;
      skip_space();
      if (*p_++ == '}') return sax_.end_object();
    }
  }

  bool array() {
    ++p_;
    if (!sax_.start_array(kUnknownSize)) return false;
    skip_space();
    if (*p_ == ']') {
      ++p_;
      return sax_.end_array();
    }
    for (;;) {
      if (!value()) return false;
      skip_space();
      if (*p_++ == ']') return sax_.end_array();
    }
  }

  // The string at the cursor, unescaped into the one buffer that every string reuses.
  void string() {
    buffer_.clear();
    ++p_;
    for (;;) {
      const char* run = p_;
      while (end_ - p_ >= 8 && !json_bytes::has_quote_or_backslash(json_bytes::load8(p_))) p_ += 8;
      while (*p_ != '"' && *p_ != '\\') ++p_;
      buffer_.append(run, p_ - run);
      if (*p_++ == '"') return;
      switch (*p_++) {
        case 'b':
          buffer_.push_back('\b');
          break;
        case 'f':
          buffer_.push_back('\f');
          break;
        case 'n':
          buffer_.push_back('\n');
          break;
        case 'r':
          buffer_.push_back('\r');
          break;
        case 't':
          buffer_.push_back('\t');
          break;
        case 'u': {
          uint32_t code = json_bytes::hex4(p_);
          p_ += 4;
          if (code >= 0xD800 && code <= 0xDBFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (json_bytes::hex4(p_ + 2) - 0xDC00);
            p_ += 6;
          }
          json_bytes::append_utf8(code, buffer_);
          break;
        }
        default:  // the quote, the backslash and the slash stand for themselves
          buffer_.push_back(p_[-1]);
      }
    }
  }

  uint64_t number() {
    uint64_t value = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') value = value * 10 + (*p_++ - '0');
    return value;
  }

  void skip_space() {
    while (p_ != end_ && json_bytes::is_space(*p_)) ++p_;
  }

  const char* p_;
  const char* end_;
  Sax& sax_;
  std::string buffer_;
};

}  // namespace json_scan_detail

// Reads a text that json_scan_sure accepted, calling `sax` with the same calls, in the same
// order, as the JSON library's reader; stops at the first call that returns false and returns
// false then.
template <class Sax>
bool json_scan_emit(std::string_view text, Sax& sax) {
  return json_scan_detail::Emitter<Sax>(text, sax).value();
}

}  // namespace zern
