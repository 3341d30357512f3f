#pragma once

// The byte-level pieces of reading and writing JSON strings, shared by the JSON scan
// (json_scan.h) and the canonical writer (canonical_json.cpp), which both look through strings
// eight bytes at a time.

#include <cstdint>
#include <cstring>
#include <string>

namespace zern::json_bytes {

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Strings are read eight bytes at a time while none of the eight needs a look of its own.
inline uint64_t load8(const char* p) {
  uint64_t bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  return bytes;
}
inline constexpr uint64_t kOnes = 0x0101010101010101;
inline constexpr uint64_t kHighs = 0x8080808080808080;
inline bool has_zero_byte(uint64_t bytes) {
  return (bytes - kOnes) & ~bytes & kHighs;
}
inline bool has_quote_or_backslash(uint64_t bytes) {
  return has_zero_byte(bytes ^ kOnes * '"') || has_zero_byte(bytes ^ kOnes * '\\');
}
// A quote, a backslash, a control byte or a byte of a multi-byte character.
inline bool has_special(uint64_t bytes) {
  return ((bytes - kOnes * 0x20) | bytes) & kHighs || has_quote_or_backslash(bytes);
}

// A quote, a backslash or a control byte: what a written string escapes.
inline bool has_escaped(uint64_t bytes) {
  return ((bytes - kOnes * 0x20) & ~bytes & kHighs) || has_quote_or_backslash(bytes);
}

inline uint32_t hex4(const char* p) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    const uint32_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value << 4 | digit;
  }
  return value;
}

inline void append_utf8(uint32_t code, std::string& out) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | code >> 6),
                          static_cast<char>(0x80 | (code & 0x3F))};
    out.append(bytes, 2);
  } else if (code < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | code >> 12),
                          static_cast<char>(0x80 | (code >> 6 & 0x3F)),
                          static_cast<char>(0x80 | (code & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {
        static_cast<char>(0xF0 | code >> 18), static_cast<char>(0x80 | (code >> 12 & 0x3F)),
        static_cast<char>(0x80 | (code >> 6 & 0x3F)), static_cast<char>(0x80 | (code & 0x3F))};
    out.append(bytes, 4);
  }
}

}  // namespace zern::json_bytes
