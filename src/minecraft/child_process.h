#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace zern {

// How a child process ended and what it printed.
struct ChildOutcome {
  bool exited = false;  // true: exit_code is valid; false: term_signal ended it
  int exit_code = 0;
  int term_signal = 0;
  bool core_dumped = false;
  // The time limit ran out and the child was killed.
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs a program with piped standard output and standard error, the launcher's standard input
// and its environment without LD_LIBRARY_PATH, and reads both pipes to their end while it runs.
// A child still running after `time_limit` is killed. Failing to start, read or wait is Io.
Result<ChildOutcome> run_collecting_output(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments,
                                           const std::filesystem::path& working_folder,
                                           std::chrono::milliseconds time_limit);

// "exit status: N", or "signal: N (NAME)" with " (core dumped)" when a core was written.
std::string child_status_text(const ChildOutcome& outcome);

}  // namespace zern
