/*
 * Tests the UTF-8 helpers: cutting to a byte limit without splitting a character, truncating to a
 * character count, validating and replacing bad bytes with U+FFFD, lowering case, and splitting
 * and trimming on Unicode white space.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zern {
namespace {

// max counts bytes: "ж" takes two, so "aж" with max 2 gives "a", and "🙂x" with max 3 gives ""
// because the emoji takes four.
TEST(Utf8, CutAtCharBoundary) {
  struct Row {
    std::string text;
    size_t max;
    std::string want;
  } rows[] = {
      {"abc", 5, "abc"}, {"abc", 3, "abc"}, {"abc", 2, "ab"}, {"abc", 0, ""},
      {"aж", 2, "a"},    {"aж", 3, "aж"},   {"ж", 1, ""},     {"a€b", 2, "a"},
      {"a€b", 3, "a"},   {"a€b", 4, "a€"},  {"🙂x", 3, ""}, {"🙂x", 4, "🙂"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(cut_at_char_boundary(row.text, row.max), row.want) << row.text << " " << row.max;
}

// Here the limit counts characters: "a€🙂b" cut to 3 keeps a, the three-byte € and the four-byte
// emoji.
TEST(Utf8, TruncateChars) {
  EXPECT_EQ(truncate_chars("", 3), "");
  EXPECT_EQ(truncate_chars("жжж", 2), "жж");
  EXPECT_EQ(truncate_chars("a€🙂b", 3), "a€🙂");
  EXPECT_EQ(truncate_chars("abc", 10), "abc");
}

// In every row each bad sequence becomes one U+FFFD, an embedded NUL byte is valid, and the lossy
// output must itself validate.
TEST(Utf8, LossyAndValid) {
  struct Row {
    std::string bytes;
    bool valid;
    std::string lossy;
  } rows[] = {
      {"plain", true, "plain"},
      {"жук", true, "жук"},
      {"a\xFF"
       "b",
       false, "a\uFFFDb"},
      {"\xB6"
       "ж",
       false, "\uFFFDж"},
      {"end\xD0", false, "end\uFFFD"},
      {"\xE2\x82"
       "x",
       false, "\uFFFDx"},
      {"\xC0\xAF", false, "\uFFFD"},          // overlong
      {"\xED\xA0\x80", false, "\uFFFD"},      // surrogate
      {"\xF4\x90\x80\x80", false, "\uFFFD"},  // above U+10FFFF
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_valid_utf8(row.bytes), row.valid) << row.bytes;
    EXPECT_EQ(lossy_utf8(row.bytes), row.lossy) << row.bytes;
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(row.bytes)));
  }
}

TEST(Utf8, Lowering) {
  // ascii_lower changes only A-Z and leaves Ж as it is, while unicode_lower lowers it too.
  EXPECT_EQ(ascii_lower("AbC-Ж"), "abc-Ж");
  EXPECT_EQ(unicode_lower("AbC-Ж"), "abc-ж");
}

TEST(Utf8, WhiteSpaceSplitAndTrim) {
  EXPECT_EQ(split_unicode_white_space(""), std::vector<std::string>{});
  EXPECT_EQ(split_unicode_white_space(" \t\n\v\f\r"), std::vector<std::string>{});
  EXPECT_EQ(split_unicode_white_space("a b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_unicode_white_space("  a\u00a0\u2028b\u3000c\u0085d  "),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  // Not white space: zero-width space, the information separators.
  EXPECT_EQ(split_unicode_white_space("a\u200bb\x1f"
                                      "c"),
            (std::vector<std::string>{"a\u200bb\x1f"
                                      "c"}));
  EXPECT_EQ(trim_unicode_white_space("\u00a0 x y\u3000\n"), "x y");
  EXPECT_EQ(trim_unicode_white_space("   "), "");
  EXPECT_EQ(trim_unicode_white_space("ж"), "ж");
  // Accepted as white space are the ASCII controls, NEL U+0085, the no-break and fixed-width
  // spaces, the line and paragraph separators and U+3000; U+180E and U+FEFF below are rejected.
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'})
    EXPECT_TRUE(is_unicode_white_space(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U'a', U'\u200b', U'\u001c', U'\u180e', U'\ufeff'})
    EXPECT_FALSE(is_unicode_white_space(c)) << static_cast<uint32_t>(c);
}

}  // namespace
}  // namespace zern
