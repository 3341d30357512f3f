/*
 * UTF-8 text helpers built on decode_one, which checks one scalar value and returns its length.
 * Truncation, lossy conversion, validation, splitting and trimming all walk the text with it, each
 * choosing how to step over invalid bytes. unicode_lower passes its input through lossy_utf8
 * first, so GLib always receives valid UTF-8.
 */
#include "base/utf8.h"

#include "base/glib.h"

#include <glib.h>

namespace zern {

namespace {

// Decodes one character at text[i]; returns its length, or 0 when the sequence is invalid.
size_t decode_one(std::string_view text, size_t i, char32_t& out) {
  // Bytes are read as unsigned so that masks and comparisons work for values above 0x7F.
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  size_t len;
  char32_t cp;
  char32_t min;
  // The lead byte sets the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three and 11110xxx
  // four. A continuation byte (10xxxxxx) or 0xF8 and above as a lead is invalid.
  if (c < 0x80) {
    out = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogates are rejected,
  // and so is anything above 0x10FFFF, such as F4 90 80 80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

}  // namespace

std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes) {
  // Example: "aé" is 61 C3 A9; with max_bytes 2, text[2] is the continuation A9, so end falls back
  // to 1 and the result is "a".
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  // Step back over continuation bytes so the cut lands before the character they belong to.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string truncate_chars(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < text.size(); ++n) {
    char32_t cp;
    size_t len = decode_one(text, i, cp);
    // An invalid byte counts as one character, so the loop always advances.
    i += len ? len : 1;
  }
  return std::string(text.substr(0, i));
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    size_t len = decode_one(bytes, i, cp);
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      // Example: E2 82 'a' fails because 'a' is no continuation byte; one U+FFFD replaces E2 82,
      // and 'a' is decoded next.
      out.append("\xEF\xBF\xBD");
      // Skip the lead byte and any continuation bytes of the broken sequence, as one error.
      ++i;
      while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    size_t len = decode_one(bytes, i, cp);
    if (!len) return false;
    i += len;
  }
  return true;
}

std::string unicode_lower(std::string_view text) {
  std::string valid = lossy_utf8(text);
  // GCharPtr owns the string returned by g_utf8_strdown.
  GCharPtr lowered(g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())));
  return std::string(lowered.get());
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<std::string> split_unicode_white_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len = decode_one(text, i, cp);
    if (len && is_unicode_white_space(cp)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      if (!len) len = 1;
      current.append(text.substr(i, len));
    }
    i += len;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    size_t len = decode_one(text, begin, cp);
    if (!len || !is_unicode_white_space(cp)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Find the start of the last character before end.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    size_t len = decode_one(text, start, cp);
    // Stops at an invalid character or at stray continuation bytes, where the decoded length does
    // not reach end, so broken bytes are never trimmed.
    if (!len || start + len != end || !is_unicode_white_space(cp)) break;
    end = start;
  }
  // All white space leaves end equal to begin, giving an empty view.
  return text.substr(begin, end - begin);
}

}  // namespace zern
