#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zern {

// A native crash of the previous run: the marker's text and the end of that run's log.
struct PendingCrash {
  std::string marker_text;
  std::string previous_log_tail;

  bool operator==(const PendingCrash&) const = default;
};

inline constexpr const char* kCrashMarkerName = "native-crash.marker";
inline constexpr size_t kPreviousLogTailBytes = 49152;

// Reads and deletes the marker in the data root; when there was one, takes the tail of the
// previous log in the data directory with it. Must run before the new log is opened.
std::optional<PendingCrash> take_previous_crash(const std::filesystem::path& data_root,
                                                const std::filesystem::path& data_dir);

// Stores the marker path once per process; false (and nothing changed) when one is stored.
bool set_marker_path(const char* path);
// The stored marker path, or null.
const char* crash_marker_path();

// Stores the marker path of the data root and installs the fatal-signal handlers for SIGSEGV,
// SIGBUS, SIGILL, SIGFPE and SIGABRT. Does nothing when a marker path is stored already.
// Returns whether the handlers were installed.
bool install_fatal_signal_handlers(const std::filesystem::path& data_root);

// A write to a closed pipe or socket is an error of that write, not the end of the process.
void ignore_sigpipe();

}  // namespace zern
