/*
 * Composes a bug report's short text from the player's message and the output, putting
 * error-looking lines first, within a character budget.
 */
#include "feedback/report_text.h"

#include <fmt/format.h>

#include "base/text_split.h"
#include "base/utf8.h"
#include "build_config.h"

namespace zern {

namespace {

bool is_error_line(std::string_view line) {
  return line.find("Exception") != std::string_view::npos ||
         line.find("Error") != std::string_view::npos ||
         line.find("Caused by") != std::string_view::npos;
}

}  // namespace

std::string_view last_chars(std::string_view text, size_t count) {
  size_t start = text.size();
  // Steps back one character per pass: for "aé" (61 C3 A9) and count 1, start moves to A9, then
  // over it to C3, giving "é".
  for (size_t taken = 0; taken < count && start > 0; ++taken) {
    --start;
    // Continuation bytes belong to the character that starts before them.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  }
  return text.substr(start);
}

std::string compose_report_text(std::string_view message, std::string_view output_text) {
  std::string text =
      fmt::format("[launcher {} · linux] {}\n\n", ZERN_VERSION, trim_unicode_white_space(message));

  std::string errors;
  for (std::string_view line : split_text(output_text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_error_line(line)) {
      if (!errors.empty()) errors += '\n';
      errors += line;
    }
  }
  if (!errors.empty()) text += errors + "\n\u2026\n";

  // The budget is counted in bytes, the fill in characters.
  if (text.size() < kReportTextChars)
    text += last_chars(output_text, kReportTextChars - text.size());
  // Bytes never undercount characters, so the fill cannot pass 3800 characters; this cut only acts
  // when the header and error lines alone exceed the budget.
  return truncate_chars(text, kReportTextChars);
}

}  // namespace zern
