#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "net/api_client.h"

namespace zern {

// The largest archive that is uploaded; a larger one is built again one level down.
inline constexpr uint64_t kFeedbackArchiveLimit = 10485760;
// How much of the launcher log goes into a report.
inline constexpr size_t kFeedbackLogTailBytes = 2097152;

// What one feedback report is made of, gathered by the command.
struct FeedbackReport {
  std::filesystem::path data_directory;
  // The server's instance folder, resolved.
  std::filesystem::path instance_folder;
  // The game's output lines as copied, joined with "\n".
  std::string game_text;
  std::string message;
  ApiClient api;
  // "nickname (uuid)" of the signed-in player.
  std::optional<std::string> contact;
  // The player's access token (may refresh the session); a failure only selects the plain form.
  std::function<Result<std::string>()> bearer;
};

// Writes the report archive (shrinking it while it exceeds 10 MiB), composes the report text and
// sends it: with the archive and the token when both can be had, else as plain JSON. Returns
// the archive's path, which stays on disk either way.
Result<std::filesystem::path> send_feedback_report(const FeedbackReport& report);

// The output text of a report: the redacted game output, a separator line, the log tail.
std::string report_output_text(std::string_view game_text, std::string_view launcher_log_tail);

}  // namespace zern
