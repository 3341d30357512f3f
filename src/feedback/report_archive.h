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

// Writes <data_directory>/reports/zern-report-<unix seconds>.zip and returns that path, not
// resolved. The reports folder is resolved inside the data directory; the file is created or
// emptied, but only when it is a regular file of its own (never a link, a FIFO or a file with
// another name). Entries, all deflated and all dated 1980-01-01 00:00:00: launcher-output.log,
// launcher.log, logs/latest.log, logs/debug.log (Full only), the newest crash report as
// crash-reports/<name>, and system.txt. The game's files are resolved inside `instance_folder`
// and taken only when they are regular files with no other name; one that cannot be opened so
// is left out. They are redacted as the launcher's log is and streamed, so no more of them is
// held than one chunk (at Capped, their last 2 MiB); a read error fails the build with Io.
// Entries carry Zip64 fields only when what goes in is 3.75 GiB or more, so that a reader going
// front to back (OpenJDK 17's ZipInputStream) reads every other archive; when redaction makes
// the content outgrow that mark after all, the build fails with Archive.
Result<std::filesystem::path> build_report_archive(const std::filesystem::path& data_directory,
                                                   const std::filesystem::path& instance_folder,
                                                   std::string_view output_text,
                                                   std::string_view launcher_log_tail,
                                                   ReportArchiveMode mode);

// <data_directory>/reports, created when missing and resolved inside the data directory: where
// an archive's file really is.
Result<std::filesystem::path> reports_folder(const std::filesystem::path& data_directory);

// The whole content of a regular file, opened without following a link or waiting on a FIFO.
// Io when it cannot be opened, when a read fails or when it ends before the size it had when
// opened: part of an archive never passes for the whole of it.
Result<std::string> read_whole_regular_file(const std::filesystem::path& path);

// At Capped, content longer than 2 MiB becomes its last 2 MiB (a plain byte cut); otherwise the
// content is returned unchanged.
std::string_view log_tail(std::string_view content, ReportArchiveMode mode);

// The newest regular file directly inside `dir` by its own modification time; among equal
// times the one listed last. Symbolic links, sub-folders and files with more than one name (a
// hard link can be any file of the player's on that file system) are never taken, and nothing
// when `dir` itself is a link or cannot be listed.
std::optional<std::filesystem::path> newest_crash_report(const std::filesystem::path& dir);

// A crash report's file name as an archive entry name: invalid UTF-8 replaced, "\" and control
// characters turned into "_".
std::string archive_entry_name(std::string_view file_name);

}  // namespace zern
