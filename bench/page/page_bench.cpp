// Page benchmark: the real launcher in its window against the fake network, driven over
// WebDriver.
//
//   page_bench LAUNCHER [ROUNDS]
//
// (a) Play: from a click on "Играть" with everything installed to the game's first output line
//     in the page's log view, against the baseline of starting the same JVM command line (as
//     the test game recorded it) from a shell script to its first output line. Prints both
//     medians and the ratio launcher / baseline (goal: at most 1.2).
// (b) Servers: the servers screen receives a list of 200 servers; the time from the reply's
//     arrival in the page to its first screenful of cards being in the document, against one
//     frame budget (16 ms), then to the start of the next frame and to all 200 cards. Each
//     round starts from an empty list, as at sign-in, so every card is built anew.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "game_world.h"

// Last: Xlib's macros would otherwise rewrite the headers above.
#include "x11_windows.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zern::test::Clock;
using zern::test::GameWorld;
using zern::test::LauncherSession;

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The test game's report: key to value.
std::map<std::string, std::string> read_report(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::istringstream lines(zern::test::read_file(file));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string value = line.substr(blank + 1);
    out[line.substr(0, blank)] = value == "-" ? "" : unhex(value);
  }
  return out;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The game's command line as a shell script: its folder, its two variables, the same argv.
fs::path write_baseline_script(const fs::path& folder,
                               const std::map<std::string, std::string>& r) {
  std::vector<std::string> argv;
  std::string current;
  for (char c : r.at("cmdline")) {
    if (c == '\0') {
      argv.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  std::string script = "#!/bin/sh\ncd " + shell_quote(r.at("cwd")) + " || exit 1\n";
  script += "export ZERN_PACK_SHA256=" + shell_quote(r.at("env.ZERN_PACK_SHA256")) + "\n";
  script += "export ZERN_SERVER_ID=" + shell_quote(r.at("env.ZERN_SERVER_ID")) + "\n";
  script += "unset LD_LIBRARY_PATH\nexec";
  for (const auto& arg : argv) script += " " + shell_quote(arg);
  script += " 2>&1\n";
  const fs::path path = folder / "baseline-game.sh";
  zern::test::write_file(path, script);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Milliseconds from starting `sh script` to the first line on its output; the process is then
// awaited (its standard input is empty, so the game does not wait for a ticket).
double time_to_first_line(const fs::path& script) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  const std::string sh = "/bin/sh";
  const std::string path = script.string();
  char* argv[] = {const_cast<char*>(sh.c_str()), const_cast<char*>(path.c_str()), nullptr};
  const auto started = Clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, sh.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  double ms = -1;
  if (spawned == 0) {
    char c;
    while (::read(fds[0], &c, 1) == 1) {
      if (c == '\n') {
        ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        break;
      }
    }
    char drain[4096];
    while (::read(fds[0], drain, sizeof drain) > 0) {
    }
    ::waitpid(pid, nullptr, 0);
  }
  ::close(fds[0]);
  return ms;
}

// One click on "Играть" to the first line shown, in the page's own clock.
double play_round(const LauncherSession& page, const fs::path& report) {
  fs::remove(report);
  page.run_async(R"(
    const bench = (window.__bench = {});
    bench.old = document.querySelector('[data-game-log]');
    document.addEventListener('click', () => { bench.click ??= performance.now(); },
                              { capture: true, once: true });
    const observer = new MutationObserver(() => {
      const log = document.querySelector('[data-game-log]');
      if (bench.click !== undefined && log && log !== bench.old && log.textContent !== '') {
        bench.line = performance.now();
        observer.disconnect();
      }
    });
    observer.observe(document.body, { childList: true, subtree: true, characterData: true });
    done(0);)");
  if (!page.click("[data-home-play]")) return -1;
  const json shown = page.wait_for(
      "window.__bench.line !== undefined && [window.__bench.click, window.__bench.line]",
      std::chrono::seconds(60));
  // The game ends by itself once it has its ticket; the button comes back.
  page.wait_for("document.querySelector('[data-home-play]')?.textContent === 'Играть'",
                std::chrono::seconds(60));
  page.wait_for("false", std::chrono::milliseconds(300));  // its exit settles
  if (!shown.is_array() || !shown[0].is_number() || !shown[1].is_number()) {
    std::fprintf(stderr, "no line shown: %s\n", shown.dump().c_str());
    return -1;
  }
  return shown[1].get<double>() - shown[0].get<double>();
}

json many_servers(const std::string& prefix) {
  json rows = json::array();
  for (int i = 0; i < 200; ++i) {
    const std::string id = prefix + std::to_string(i);
    rows.push_back(GameWorld::server_row(id, "Сервер " + id, i % 9 == 0 ? "soon" : "live",
                                         i % 7 == 0 ? json(nullptr) : json(i)));
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LAUNCHER [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string launcher_binary = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  ::signal(SIGPIPE, SIG_IGN);

  GameWorld world;
  if (const std::string failed = world.start("data", false); !failed.empty()) {
    std::fprintf(stderr, "world: %s\n", failed.c_str());
    return 1;
  }
  auto& publisher = world.tfg->publisher();
  world.tfg->publish({publisher.file("mods/zern-core-1.4.0.jar", "core mod bytes"),
                      publisher.file("config/zern.cfg", "key=value\n")},
                     "1.0.0");
  world.api.set_servers(json::array({GameWorld::server_row("tfg", "TerraFirmaGreg", "live", 3)}));
  zern::test::WindowManagerStandIn wm(world.home.desktop.display);

  LauncherSession page;
  if (const std::string failed = world.start_launcher(page, launcher_binary); !failed.empty()) {
    std::fprintf(stderr, "launcher: %s\n", failed.c_str());
    return 1;
  }
  if (!world.sign_in(page) || !page.click("[data-home-play]") ||
      page.wait_for("document.querySelector('[data-home-play]')?.textContent === 'Играть'",
                    std::chrono::seconds(180)) != true) {
    std::fprintf(stderr, "could not sign in and install the pack\n");
    return 1;
  }

  // (a) play, after one round each to warm the disk cache and the JVM's class data.
  const fs::path report = world.data / "instances" / "tfg" / "zern-test-game.txt";
  std::vector<double> launcher_ms, baseline_ms;
  if (play_round(page, report) < 0 || !fs::exists(report)) {
    std::fprintf(stderr, "the game did not start from the page\n");
    return 1;
  }
  const fs::path script = write_baseline_script(world.tmp.path(), read_report(report));
  fs::remove(report);
  time_to_first_line(script);
  for (int i = 0; i < rounds; ++i) {
    launcher_ms.push_back(play_round(page, report));
    fs::remove(report);
    baseline_ms.push_back(time_to_first_line(script));
    fs::remove(report);
  }
  const double ours = median(launcher_ms), theirs = median(baseline_ms);
  std::printf(
      "play: click to first log line %.1f ms; the same JVM from a shell script %.1f ms; "
      "ratio %.2f (goal <= 1.20)\n",
      ours, theirs, theirs > 0 ? ours / theirs : -1);

  // (b) 200 servers.
  if (!page.click("#t-servers")) return 1;
  std::vector<double> commit_ms, frame_ms, all_ms;
  for (int i = 0; i < rounds; ++i) {
    // From an empty list, as at sign-in.
    world.api.set_servers(json::array());
    page.run_async("window.dispatchEvent(new Event('focus')); done(0);");
    if (page.wait_for("document.querySelector('[data-panel=servers] .state') !== null") != true)
      return 1;
    const std::string prefix = i % 2 ? "b" : "a";
    world.api.set_servers(many_servers(prefix));
    page.run_async(R"(
      performance.clearMarks();
      const frames = (window.__frames = []);
      (function tick() { frames.push(performance.now()); if (frames.length < 2000)
        requestAnimationFrame(tick); })();
      window.dispatchEvent(new Event('focus'));
      done(0);)");
    const json marks = page.wait_for(
        "document.querySelectorAll('.l-srv [data-pack^=" + prefix +
            "]').length === 200 &&"
            " performance.getEntriesByName('zern:servers-complete').length > 0 && (() => {"
            " const at = (name) => performance.getEntriesByName(name).at(-1).startTime;"
            " const reply = at('zern:servers-reply'), drawn = at('zern:servers-rendered');"
            " const frame = window.__frames.find((t) => t > drawn);"
            " return frame === undefined ? null :"
            " { reply, drawn, frame, all: at('zern:servers-complete') }; })()",
        std::chrono::seconds(60));
    if (!marks.is_object()) {
      std::fprintf(stderr, "the servers screen never showed 200 servers\n");
      return 1;
    }
    const double reply = marks["reply"].get<double>();
    commit_ms.push_back(marks["drawn"].get<double>() - reply);
    frame_ms.push_back(marks["frame"].get<double>() - reply);
    all_ms.push_back(marks["all"].get<double>() - reply);
  }
  std::printf(
      "servers: 200 in the reply; the first screenful in the document %.1f ms after it "
      "(budget 16 ms: %s), the next frame starting at %.1f ms, all 200 cards at %.1f ms\n",
      median(commit_ms), median(commit_ms) <= 16 ? "within" : "over", median(frame_ms),
      median(all_ms));
  page.end();
  return 0;
}
