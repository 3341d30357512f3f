#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zern {

// How much of the logs goes into a report archive; a caller whose archive came out too large
// builds again one level down.
enum class ReportArchiveMode {
  Full = 0,
  WithoutDebugLog = 1,
  // Without logs/debug.log, and every log entry cut to its last 2 MiB.
  Capped = 2,
};

inline constexpr size_t kCappedLogBytes = 2097152;

// Writes <data_directory>/reports/zern-report-<unix seconds>.zip (created or truncated, never
// through a symbolic link) and returns that path, not resolved. Entries, all deflated and all
// dated 1980-01-01 00:00:00: launcher-output.log, launcher.log, logs/latest.log, logs/debug.log
// (Full only), the newest crash report as crash-reports/<name>, and system.txt. The game's
// files are read below `instance_folder` without following a symbolic link anywhere on the
// way, and only when they are regular files; one that cannot be read that way is left out.
Result<std::filesystem::path> build_report_archive(const std::filesystem::path& data_directory,
                                                   const std::filesystem::path& instance_folder,
                                                   std::string_view output_text,
                                                   std::string_view launcher_log_tail,
                                                   ReportArchiveMode mode);

// At Capped, content longer than 2 MiB becomes its last 2 MiB (a plain byte cut); otherwise the
// content is returned unchanged.
std::string_view log_tail(std::string_view content, ReportArchiveMode mode);

// The newest regular file directly inside `dir` by its own modification time; among equal
// times the one listed last. Symbolic links and sub-folders are never taken, and nothing when
// `dir` itself is a link or cannot be listed.
std::optional<std::filesystem::path> newest_crash_report(const std::filesystem::path& dir);

// A crash report's file name as an archive entry name: invalid UTF-8 replaced, "\" and control
// characters turned into "_".
std::string archive_entry_name(std::string_view file_name);

}  // namespace zern
