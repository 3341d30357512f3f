#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zern {

// One redacted, formatted line to the launcher log. Never fails; lines written before the log
// is open wait in a queue of at most 200.
void write_log_line(std::string_view level, std::string_view target, std::string_view message);

// The text with the values of secret-looking keys replaced by "[REDACTED]".
std::string redact_secrets(std::string_view text);

// Current UTC time as 2026-01-02T03:04:05.678Z.
std::string log_timestamp();

// Opens (rotating where due) launcher.log under `logs` of the data directory and makes it the
// log of the process; queued lines follow its header.
Status open_log_file(const std::filesystem::path& data_dir);

// The redacted end of the log files, oldest first, at most about `limit` bytes; the newest
// file is always the end of the text. Links, FIFOs and anything else that is not a regular
// file are skipped.
std::string read_log_tail(size_t limit);

// The last `limit` bytes of a regular file, opened without following a link and without
// waiting on a FIFO or a device; nothing when the path is anything else or cannot be opened.
std::optional<std::string> read_regular_file_tail(const std::filesystem::path& path, size_t limit);

// The folder of the open log, if any.
std::optional<std::filesystem::path> current_log_folder();

// Closes the log and empties the queue: a fresh process's state, for tests.
void reset_log_state();

}  // namespace zern
