/*
 * Decides whether a text lies in the part of JSON that the fast emitter reads exactly as the
 * library does. The check is a recursive walk over the bytes that keeps only a cursor and an end
 * pointer. It checks the grammar, nesting depth, escapes, surrogate pairs, UTF-8, and numbers made
 * only of digits. Each method starts with the cursor on the first byte of its construct and, on
 * success, leaves it just past that construct. After a failure the cursor's position has no
 * meaning.
 */
#include "manifest/json_scan.h"

#include <array>

namespace zern {

namespace {

// Bytes that stand for themselves inside a string: printable ASCII but the quote and the
// backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  // DEL (0x7F) counts as plain. Control bytes and all bytes from 0x80 up are not plain, so
  // string() hands them to utf8(), which rejects the controls.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

bool is_hex(unsigned char c) {
  // OR-ing 0x20 folds 'A'..'F' onto 'a'..'f'; for example 'B' (0x42) becomes 'b' (0x62).
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// Walks the text by the JSON grammar and emits nothing; any doubt ends the walk with false.
class Validator {
 public:
  explicit Validator(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool whole() {
    // The top value starts at depth 0 and each container adds one, so 127 nested containers pass
    // and a 128th fails.
    if (!value(0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  bool value(size_t depth) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // Every other byte goes to number(), which rejects anything but a digit.
        return number();
    }
  }

  bool object(size_t depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      // A key must be a string.
      if (p_ == end_ || *p_ != '"' || !string()) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value(depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      // The byte after a member is taken as its separator, so "true" followed by a letter, or a
      // trailing comma, fails here or in whole().
      const unsigned char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  bool array(size_t depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      const unsigned char c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // Only plain digits: the unsigned integers. Minus signs, fractions and exponents, and numbers
  // past the unsigned 64-bit range, are left to the library.
  bool number() {
    // A leading zero is the whole number: in "01" the '1' is then rejected as a separator, and
    // "0.5" fails on the '.'.
    if (*p_ == '0') {
      ++p_;
      return true;
    }
    if (*p_ < '1' || *p_ > '9') return false;
    uint64_t value = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      // 18446744073709551615 passes; one more overflows and returns false.
      if (__builtin_mul_overflow(value, 10, &value) ||
          __builtin_add_overflow(value, static_cast<uint64_t>(*p_ - '0'), &value))
        return false;
      ++p_;
    }
    return true;
  }

  bool string() {
    ++p_;
    for (;;) {
      while (end_ - p_ >= 8 &&
             !json_bytes::has_special(json_bytes::load8(reinterpret_cast<const char*>(p_))))
        p_ += 8;
      while (p_ != end_ && kPlain[*p_]) ++p_;
      // An unterminated string fails.
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
      } else if (!utf8()) {
        return false;
      }
    }
  }

  bool escape() {
    // p_ is on the backslash, and the escape needs one more byte after it.
    if (end_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p_ += 2;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (!hex_at(2)) return false;
    const uint32_t code = json_bytes::hex4(reinterpret_cast<const char*>(p_ + 2));
    // A low surrogate with no high one before it is rejected.
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code < 0xD800 || code > 0xDBFF) {
      p_ += 6;
      return true;
    }
    // A high surrogate: its low half must follow as an escape of its own.
    if (end_ - p_ < 8 || p_[6] != '\\' || p_[7] != 'u' || !hex_at(8)) return false;
    const uint32_t low = json_bytes::hex4(reinterpret_cast<const char*>(p_ + 8));
    if (low < 0xDC00 || low > 0xDFFF) return false;
    // The two escapes together span 12 bytes.
    p_ += 12;
    return true;
  }

  bool hex_at(size_t offset) {
    // The offset is counted from the backslash.
    if (static_cast<size_t>(end_ - p_) < offset + 4) return false;
    for (size_t i = offset; i < offset + 4; ++i) {
      if (!is_hex(p_[i])) return false;
    }
    return true;
  }

  // One character of two to four bytes, by RFC 3629: no overlong forms, no surrogates, nothing
  // past U+10FFFF. Control bytes fail here too.
  bool utf8() {
    const unsigned char lead = *p_;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // E0 with a second byte below A0 would be an overlong form, and ED above 9F a surrogate; for
      // example ED A0 80 is U+D800.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      // F0 must continue with at least 90 to avoid overlong forms, and F4 with at most 8F to stay
      // at or below U+10FFFF.
      if (lead == 0xF4) high = 0x8F;
    } else {
      // Continuation bytes, C0 and C1 (which give overlong two-byte forms), F5 and up, and control
      // bytes all end here.
      return false;
    }
    // A character cut off by the end of the text fails.
    if (static_cast<size_t>(end_ - p_) < length) return false;
    if (p_[1] < low || p_[1] > high) return false;
    for (size_t i = 2; i < length; ++i) {
      if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
    }
    p_ += length;
    return true;
  }

  void skip_space() {
    while (p_ != end_ && json_bytes::is_space(static_cast<char>(*p_))) ++p_;
  }

  // Bytes are unsigned, so comparisons against 0x80 and up work and indexes into kPlain are never
  // negative.
  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

bool json_scan_sure(std::string_view text) {
  return Validator(text).whole();
}

}  // namespace zern
