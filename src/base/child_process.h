#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/glib.h"

typedef struct _GSubprocess GSubprocess;

namespace zern {

// How a child process ended.
struct ChildStatus {
  bool exited = false;  // true: exit_code is valid; false: term_signal ended it
  int exit_code = 0;
  int term_signal = 0;
  bool core_dumped = false;
};

// How a child process ended and what it printed.
struct ChildOutcome : ChildStatus {
  std::string out;
  std::string err;
};

enum class ChildInput { Inherit, Pipe };

// What to start. The child gets the launcher's environment with `environment` set on top and
// without LD_LIBRARY_PATH: the libraries meant for the launcher are not the child's.
struct ChildSpawnOptions {
  std::filesystem::path program{};
  std::vector<std::string> arguments{};  // after the program name
  std::filesystem::path working_folder{};
  std::vector<std::pair<std::string, std::string>> environment{};
  ChildInput input = ChildInput::Inherit;
  // The child is killed when the launcher dies. The kernel ties this to the thread that starts
  // the child, not to the process: that thread must outlive the child, i.e. wait for its end.
  bool ends_with_launcher = false;
};

// A started child with piped standard output and standard error. Going away closes its pipes
// and nothing more: a child still running is neither killed nor waited for, and GLib reaps it
// whenever it ends.
class ChildProcess {
 public:
  // A failure to start is Io.
  static Result<ChildProcess> spawn(const ChildSpawnOptions& options);

  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  // The write end of the child's standard input; -1 unless it is piped.
  int stdin_fd() const;

  // Reads both pipes whole while the child runs, then waits for its end, however long that
  // takes. Failing to read or wait is Io; a failed read kills the child.
  Result<ChildOutcome> collect_output();

  // Hands every line of standard output and standard error to `on_line` as it completes, with
  // its "\n"; each stream keeps its order, neither is preferred, and a last fragment without
  // "\n" counts as a line. Returns once both streams have ended, with the first error of
  // `on_line` or of a read (Io), or with Stopped as soon as `stop_fd` is readable.
  Status read_lines(int stop_fd, const std::function<Status(std::string_view line)>& on_line);

  // Waits for the child's end; a failure to wait is Io.
  Result<ChildStatus> wait();

  // Kills the child unless it has ended already. Any thread may call it while another one
  // reads or waits.
  void kill();

 private:
  explicit ChildProcess(GPtr<GSubprocess> process) : process_(std::move(process)) {}
  Result<std::pair<int, int>> output_fds() const;
  ChildStatus status() const;

  GPtr<GSubprocess> process_;
};

// "exit status: N", or "signal: N (NAME)" with " (core dumped)" when a core was written.
std::string child_status_text(const ChildStatus& status);

}  // namespace zern
