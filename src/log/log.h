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

// redact_secrets over a text that arrives in pieces, for files too large to hold: whatever the
// cuts, the output of all pieces and the finish together is redact_secrets of the whole text.
// Holds back only the few bytes a key or a scheme word may still need.
class SecretRedactor {
 public:
  // Appends to `out` the redacted form of as much of the text so far as can be decided.
  void feed(std::string_view piece, std::string& out);
  // The end of the text: appends the rest and starts over for a new text.
  void finish(std::string& out);

 private:
  enum class State { Scan, AfterKey, AfterScheme, Value };
  // Works through `text` from the current state; returns how much of it was decided.
  size_t run(std::string_view text, bool at_end, std::string& out);

  State state_ = State::Scan;
  std::string held_;
};

// Current UTC time as 2026-01-02T03:04:05.678Z.
std::string log_timestamp();

// Opens (rotating where due) launcher.log under `logs` of the data directory and makes it the
// log of the process; queued lines follow its header. A file there that has another name too
// is not the launcher's: its name is unlinked and the log made anew.
Status open_log_file(const std::filesystem::path& data_dir);

// The redacted end of the log files, oldest first, at most about `limit` bytes; the newest
// file is always the end of the text. Links, FIFOs, anything else that is not a regular file,
// and a file with another name besides (not the launcher's own) are skipped.
std::string read_log_tail(size_t limit);

// The last `limit` bytes of a regular file, opened without following a link and without
// waiting on a FIFO or a device; nothing when the path is anything else, when the file has
// another name too, or when it cannot be opened.
std::optional<std::string> read_regular_file_tail(const std::filesystem::path& path, size_t limit);

// The folder of the open log, if any.
std::optional<std::filesystem::path> current_log_folder();

// Closes the log and empties the queue: a fresh process's state, for tests.
void reset_log_state();

}  // namespace zern
