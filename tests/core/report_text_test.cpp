#include "feedback/report_text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace zern {
namespace {

// Characters (Unicode scalar values) of a UTF-8 text.
size_t chars(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct TextCase {
  const char* name;
  std::string message;
  std::string output;
  std::string expected;
};

TEST(ComposeReportText, Table) {
  const std::string head = "[launcher 0.2.9 · linux] ";
  const std::string out_plain = "line one\nline two";
  const std::string out_errors =
      "boot\njava.lang.NullPointerException: x\r\n  at a\nCaused by: y\n[ERROR] spam\nnet Error "
      "here";
  const TextCase cases[] = {
      {"blank message keeps the empty prefix and the empty line", " \t\u00a0\n", out_plain,
       head + "\n\n" + out_plain},
      {"message trimmed of Unicode white space", "\u2003 it crashed \u3000", out_plain,
       head + "it crashed\n\n" + out_plain},
      {"no error line: no marker", "m", "all fine\nreally", head + "m\n\nall fine\nreally"},
      {"error lines kept in order, CR dropped, ERROR level alone is not one", "m", out_errors,
       head + "m\n\njava.lang.NullPointerException: x\nCaused by: y\nnet Error here\n\u2026\n" +
           out_errors},
      {"empty output", "m", "", head + "m\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compose_report_text(c.message, c.output), c.expected) << c.name;
  }
}

TEST(ComposeReportText, BudgetInBytesFillInCharacters) {
  // The fill takes (3800 - bytes so far) characters of the output's end.
  const std::string output = repeat("я", 5000);  // two bytes each
  const std::string latin = compose_report_text("abc", output);
  const size_t prefix_bytes = std::string("[launcher 0.2.9 · linux] abc\n\n").size();
  // The fill is 3800 - prefix bytes characters; the whole is then cut to 3800 characters.
  EXPECT_EQ(chars(latin), 3800u - prefix_bytes + chars("[launcher 0.2.9 · linux] abc\n\n"));

  // A Cyrillic message takes two bytes per letter from the budget.
  const std::string cyrillic = compose_report_text("абв", output);
  const std::string cyr_prefix = "[launcher 0.2.9 · linux] абв\n\n";
  EXPECT_EQ(chars(cyrillic), chars(cyr_prefix) + (3800 - cyr_prefix.size()));
  EXPECT_LT(chars(cyrillic), chars(latin));
}

TEST(ComposeReportText, CutAt3800Characters) {
  // Error lines longer than the budget: no fill, and the text is cut inside an error line.
  const std::string error_line = "Exception " + repeat("ж", 5000);
  const std::string text = compose_report_text("m", error_line + "\ntail-text");
  EXPECT_EQ(chars(text), 3800u);
  EXPECT_EQ(text.find("tail-text"), std::string::npos);
  EXPECT_EQ(text.find("\u2026"), std::string::npos);
  EXPECT_TRUE(is_valid_utf8(text));

  // A long ASCII output fills up to exactly 3800 bytes.
  const std::string filled = compose_report_text("m", repeat("x", 10000));
  EXPECT_EQ(filled.size(), 3800u);
}

TEST(ComposeReportText, LastCharacters) {
  EXPECT_EQ(last_chars("abcдеж", 2), "еж");
  EXPECT_EQ(last_chars("abcдеж", 4), "cдеж");
  EXPECT_EQ(last_chars("ab", 10), "ab");
  EXPECT_EQ(last_chars("ab", 0), "");
}

}  // namespace
}  // namespace zern
