#include "feedback/feedback_report.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/paths.h"
#include "feedback/feedback_upload.h"
#include "feedback/report_archive.h"
#include "feedback/report_text.h"
#include "log/log.h"

namespace zern {

namespace fs = std::filesystem;

namespace {

Result<uint64_t> archive_size(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(LauncherError::from_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

std::string report_output_text(std::string_view game_text, std::string_view launcher_log_tail) {
  // A mod that echoes a token must not upload it.
  return redact_secrets(game_text) + "\n--- launcher.log ---\n" + std::string(launcher_log_tail);
}

Result<fs::path> send_feedback_report(const FeedbackReport& report) {
  const std::string log_tail_text = read_log_tail(kFeedbackLogTailBytes);
  const std::string output = report_output_text(report.game_text, log_tail_text);

  fs::path archive;
  for (ReportArchiveMode mode :
       {ReportArchiveMode::Full, ReportArchiveMode::WithoutDebugLog, ReportArchiveMode::Capped}) {
    archive = TRY(build_report_archive(report.data_directory, report.instance_folder, output,
                                       log_tail_text, mode));
    if (mode == ReportArchiveMode::Capped) break;
    if (TRY(archive_size(archive)) <= kFeedbackArchiveLimit) break;
    std::error_code ignored;
    fs::remove(archive, ignored);
  }

  const std::string text = compose_report_text(report.message, output);
  auto read = read_regular_file_tail(archive, std::numeric_limits<size_t>::max());
  if (!read) return fail(LauncherError::io("cannot read " + path_display(archive)));
  std::string bytes = std::move(*read);
  const std::string file_name = archive.filename().string();
  Result<std::string> token = report.bearer();
  if (token && bytes.size() <= kFeedbackArchiveLimit) {
    TRY(post_feedback_with_logs(report.api, *token, text, report.contact, std::move(bytes),
                                file_name));
  } else {
    TRY(post_feedback(report.api, text, report.contact));
  }
  write_log_line("INFO", "report", fmt::format("manual report saved: {}", path_display(archive)));
  return archive;
}

}  // namespace zern
