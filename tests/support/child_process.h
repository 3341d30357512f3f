#pragma once

// Child processes for the tests and benchmarks: started with an explicit environment,
// stopped by their own process id only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zern::test {

using Clock = std::chrono::steady_clock;

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  ~Child() { stop(); }

  // argv[0] is looked up in PATH. `keep_fd` stays open in the child (for -displayfd and the
  // like); everything else the test opened is close-on-exec or closed here.
  static Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     int keep_fd = -1, const std::string& log = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, keep_fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Child child;
    if (::posix_spawnp(&child.pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) !=
        0) {
      child.pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return child;
  }

  pid_t pid() const { return pid_; }

  // The exit status once the process ends within `limit`; nullopt if it is still running.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// Reads one line a child writes to a pipe (a display number, a bus address).
inline std::string read_line(int fd, std::chrono::seconds limit) {
  std::string line;
  const auto deadline = Clock::now() + limit;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (Clock::now() < deadline) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return line;
}

// A display and a session bus of their own: Xvfb picks a free display number, and the bus has
// no activatable services, so nothing else starts on it.
struct Desktop {
  Child xvfb;
  Child dbus;
  std::string display;      // ":N"
  std::string bus_address;  // for DBUS_SESSION_BUS_ADDRESS

  // Empty on success, else what failed. `policy` adds rules to the bus's default policy.
  std::string start(const std::filesystem::path& folder, const std::vector<std::string>& env,
                    const std::string& log, const std::string& policy = "") {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe";
    xvfb = Child::spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                         "1600x1000x24", "-nolisten", "tcp", "-noreset"},
                        env, fds[1], log);
    ::close(fds[1]);
    const std::string number = read_line(fds[0], std::chrono::seconds(30));
    ::close(fds[0]);
    if (number.empty()) return "Xvfb did not start";
    display = ":" + number;

    const auto config = folder / "session-bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << folder.string()
                          << R"(</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    )" << policy << R"(
  </policy>
</busconfig>
)";
    if (::pipe(fds) != 0) return "pipe";
    dbus = Child::spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                         "--print-address=" + std::to_string(fds[1])},
                        env, fds[1], log);
    ::close(fds[1]);
    bus_address = read_line(fds[0], std::chrono::seconds(30));
    ::close(fds[0]);
    if (bus_address.empty()) return "dbus-daemon did not start";
    return {};
  }
};

}  // namespace zern::test

namespace zern::test {

// A home of its own for the launcher under test (data, config and cache folders inside it) on a
// display and bus of its own; the environment the launcher and WebKitWebDriver start with.
struct LauncherHome {
  std::filesystem::path root;  // a temporary folder the caller owns
  std::filesystem::path home;
  std::filesystem::path data_home;
  std::filesystem::path config_home;
  std::string log;
  Desktop desktop;
  std::vector<std::string> extra_env;

  // Empty on success, else what failed.
  std::string start(const std::filesystem::path& folder) {
    root = folder;
    home = folder / "home";
    data_home = home / ".local" / "share";
    config_home = home / ".config";
    std::filesystem::create_directories(data_home);
    std::filesystem::create_directories(config_home);
    std::filesystem::create_directories(home / ".cache");
    log = (folder / "processes.log").string();
    return desktop.start(folder, base_env(), log);
  }

  // The processes' output (launcher, WebKitWebDriver, the display), to read when a test failed.
  std::string log_tail(size_t bytes = 16 * 1024) const {
    std::ifstream in(log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
  }

  std::vector<std::string> base_env() const {
    std::vector<std::string> env;
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + data_home.string());
    env.push_back("XDG_CONFIG_HOME=" + config_home.string());
    env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    env.push_back("LANG=C.UTF-8");
    return env;
  }

  std::vector<std::string> session_env() const {
    std::vector<std::string> env = base_env();
    env.push_back("DISPLAY=" + desktop.display);
    env.push_back("GDK_BACKEND=x11");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + desktop.bus_address);
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("GTK_USE_PORTAL=0");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return env;
  }
};

}  // namespace zern::test
