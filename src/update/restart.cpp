/*
 * Keeps the launch arguments, the executable path and a restart request in process-wide state,
 * then replaces the process image with that executable. remember_launch must run first, because
 * exec_own_executable refuses when the path was never read. request_restart and restart_requested
 * only set and read an atomic flag.
 */
#include "update/restart.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace zern {

namespace {

std::filesystem::path g_executable;
std::vector<std::string> g_arguments;
std::atomic<bool> g_restart{false};

}  // namespace

void remember_launch(int argc, char** argv) {
  g_arguments.assign(argv, argv + argc);
  std::error_code ec;
  g_executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) g_executable.clear();
}

const std::filesystem::path& own_executable() {
  return g_executable;
}

const std::vector<std::string>& launch_arguments() {
  return g_arguments;
}

void request_restart() {
  g_restart.store(true);
}

bool restart_requested() {
  return g_restart.load();
}

LauncherError exec_own_executable() {
  if (g_executable.empty())
    return LauncherError::message("the launcher's own executable is not known");
  std::error_code ec;
  std::vector<char*> argv;
  for (std::string& argument : g_arguments) argv.push_back(argument.data());
  // execv needs a non-empty argument vector, so with no recorded arguments the executable path
  // becomes argv[0].
  if (argv.empty()) argv.push_back(const_cast<char*>(g_executable.c_str()));
  argv.push_back(nullptr);
  // Nothing of this process's files, sockets or bus connections goes over to the new one.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    // Descriptors 0 to 2 stay open, so the new process keeps standard input, output and error.
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  ::execv(g_executable.c_str(), argv.data());
  return LauncherError::from_errno(errno);
}

}  // namespace zern
