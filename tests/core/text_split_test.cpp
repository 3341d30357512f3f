/*
 * Tests split_text, which yields each part between separator bytes as a string_view into the input
 * and keeps empty parts, so n separators give n+1 parts in every row of the table.
 */
#include "base/text_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace zern {
namespace {

// Copies each view into an owned string so the result compares directly against a vector of plain
// strings.
std::vector<std::string> parts_of(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (std::string_view part : split_text(text, separator)) parts.emplace_back(part);
  return parts;
}

TEST(TextSplit, EveryPartBetweenSeparatorsEmptyOnesKept) {
  struct Row {
    std::string_view text;
    char separator;
    std::vector<std::string> want;
  } rows[] = {
      {"", '/', {""}},
      {"a", '/', {"a"}},
      {"/", '/', {"", ""}},
      {"a/b", '/', {"a", "b"}},
      {"a/", '/', {"a", ""}},
      {"/a", '/', {"", "a"}},
      {"a//b", '/', {"a", "", "b"}},
      {"//", '/', {"", "", ""}},
      {"a\r\nb\n", '\n', {"a\r", "b", ""}},
      {"g:n:v:c", ':', {"g", "n", "v", "c"}},
      {"a.b", ':', {"a.b"}},
      {std::string_view("a\0b", 3), '\0', {"a", "b"}},
  };
  for (const Row& row : rows) EXPECT_EQ(parts_of(row.text, row.separator), row.want) << row.text;
}

// The parts are windows on the text itself, so callers keep them without a copy.
TEST(TextSplit, PartsAreViewsIntoTheText) {
  const std::string text = "ab/cd/";
  std::vector<std::string_view> parts;
  std::ranges::copy(split_text(text, '/'), std::back_inserter(parts));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].data(), text.data());
  // "ab" takes bytes 0-1 and the separator sits at 2, so the second part starts at offset 3; the
  // trailing empty part points one past the last byte.
  EXPECT_EQ(parts[1].data(), text.data() + 3);
  EXPECT_EQ(parts[2].data(), text.data() + text.size());
}

}  // namespace
}  // namespace zern
