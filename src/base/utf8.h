#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zern {

// The longest prefix of at most max_bytes that ends on a whole UTF-8 character.
std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes);

// The first `count` characters (Unicode scalar values) of a UTF-8 text.
std::string truncate_chars(std::string_view text, size_t count);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Unicode lower case of a UTF-8 text (GLib's rules).
std::string unicode_lower(std::string_view text);

// A..Z lowered, every other byte kept, so byte positions stay the same.
std::string ascii_lower(std::string_view text);

// True for the characters of the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Splits at runs of Unicode white space; empty pieces are left out.
std::vector<std::string> split_unicode_white_space(std::string_view text);

// Removes Unicode white space at both ends.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace zern
