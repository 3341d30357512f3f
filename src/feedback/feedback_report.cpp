/*
 * Builds a feedback report and sends it. The game output is redacted and joined with the launcher
 * log tail, and an archive is built at the largest mode that fits the upload limit. The report
 * then goes out as a multipart form with the archive when a token can be had, else as plain JSON.
 * The archive stays on disk, and its path is returned.
 */
#include "feedback/feedback_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/paths.h"
#include "feedback/feedback_upload.h"
#include "feedback/report_archive.h"
#include "feedback/report_text.h"
#include "log/log.h"

namespace zern {

namespace fs = std::filesystem;

namespace {

// The size of the archive's own file in the resolved reports folder.
Result<uint64_t> archive_size(const fs::path& file) {
  struct stat st;
  UniqueFd fd = open_regular(file.c_str(), O_RDONLY, 0, &st);
  if (!fd) return fail(LauncherError::from_errno(errno));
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
  fs::path file;
  // Each mode builds at most one archive; a Full or WithoutDebugLog archive over the limit is
  // unlinked before the next, smaller mode is tried, while a Capped one is kept whatever its size.
  for (ReportArchiveMode mode :
       {ReportArchiveMode::Full, ReportArchiveMode::WithoutDebugLog, ReportArchiveMode::Capped}) {
    archive = TRY(build_report_archive(report.data_directory, report.instance_folder, output,
                                       log_tail_text, mode));
    // The archive is measured, removed and read where it was written, in the resolved folder.
    file = TRY(reports_folder(report.data_directory)) / archive.filename();
    if (mode == ReportArchiveMode::Capped) break;
    if (TRY(archive_size(file)) <= kFeedbackArchiveLimit) break;
    ::unlink(file.c_str());
  }

  const std::string text = compose_report_text(report.message, output);
  std::string bytes = TRY(read_whole_regular_file(file));
  const std::string file_name = archive.filename().string();
  Result<std::string> token = report.bearer();
  // A Capped archive can still exceed the limit; then, as when the token cannot be had, only the
  // text is posted.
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
