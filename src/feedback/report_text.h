#pragma once

#include <string>
#include <string_view>

namespace zern {

// The longest a report text may be, in characters.
inline constexpr size_t kReportTextChars = 3800;

// The text of a player's report: a first line with the launcher version, the operating system
// and the trimmed message, then the error-looking lines of the output (with a "…" line after
// them), then as much of the output's end as the 3800-byte budget leaves; at most 3800
// characters in all.
std::string compose_report_text(std::string_view message, std::string_view output_text);

// The last `count` characters (Unicode scalar values) of a UTF-8 text; the whole text when it
// has fewer.
std::string_view last_chars(std::string_view text, size_t count);

}  // namespace zern
