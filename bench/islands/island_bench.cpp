// Island benchmark: the real launcher in its window under Xvfb, signed in against the fake
// network, on the home screen at 1180 × 720 with its islands living (no reduced motion).
//
//   island_bench LAUNCHER [SECONDS] [ROUNDS]
//
// (a) Idle cost: the CPU time of the launcher's web process (and, beside it, of the launcher's
//     own UI process) per second of wall time over SECONDS while the home screen is idle and
//     visible with its islands animating (goal: under 5 % of one core), against the same page
//     on the settings tab, where no island is on screen.
// (b) The largest scene (industrial) generated and drawn: a canvas of the home slot's size with
//     a seed never drawn before, from its insertion into the page to one pixel read back (which
//     waits for the drawing to be done); median of ROUNDS (goal: under 50 ms).
// (c) Frame time: the interval between animation frames of a loop in the page while the slot's
//     islands live at rest, and while they fall and rise after world switches, as ratios
//     against the same loop with no island on screen (settings tab); also the islands' own
//     script time per frame.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_network/api_network.h"
#include "page_steps.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "webdriver.h"

// Last: Xlib's macros would otherwise rewrite the headers above.
#include "x11_windows.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zern::test::ApiNetwork;
using zern::test::LauncherSession;

struct ProcessTimes {
  pid_t pid = 0;
  std::string name;
  pid_t parent = 0;
  long long ticks = 0;  // user + system
};

// Every process on the machine with its parent and CPU time, from /proc/<pid>/stat.
std::map<pid_t, ProcessTimes> all_processes() {
  std::map<pid_t, ProcessTimes> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The name is in parentheses and may hold blanks; the fields after it are plain.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcessTimes p;
    p.pid = pid;
    p.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    std::string field;
    while (rest >> field) fields.push_back(field);
    // After the name: state (3), ppid (4), ..., utime (14), stime (15).
    if (fields.size() < 13) continue;
    p.parent = std::atoi(fields[1].c_str());
    p.ticks = std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str());
    out[pid] = p;
  }
  ::closedir(proc);
  return out;
}

bool below(const std::map<pid_t, ProcessTimes>& all, pid_t pid, pid_t root) {
  for (auto it = all.find(pid); it != all.end(); it = all.find(it->second.parent)) {
    if (it->second.parent == root) return true;
    if (it->second.parent <= 1) return false;
  }
  return false;
}

// The CPU ticks of the processes below `root` whose name starts with `name`.
long long ticks_of(pid_t root, const std::string& name, int* count = nullptr) {
  const auto all = all_processes();
  long long ticks = 0;
  int found = 0;
  for (const auto& [pid, p] : all) {
    if (p.name.rfind(name, 0) == 0 && below(all, pid, root)) {
      ticks += p.ticks;
      ++found;
    }
  }
  if (count) *count = found;
  return ticks;
}

struct Cpu {
  double web = 0;  // per cent of one core
  double ui = 0;
};

// The web process's (the kernel keeps 15 characters of its name) and the launcher's CPU use
// over `seconds`, in per cent of one core.
Cpu cpu_over(pid_t driver, int seconds) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const long long web0 = ticks_of(driver, "WebKitWebProces"),
                  ui0 = ticks_of(driver, "zern-launcher");
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long web1 = ticks_of(driver, "WebKitWebProces"),
                  ui1 = ticks_of(driver, "zern-launcher");
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {100.0 * (web1 - web0) / tick / wall, 100.0 * (ui1 - ui0) / tick / wall};
}

// Frame intervals of a loop in the page over `ms` (median and 95th percentile), with the script
// time of every other animation-frame callback requested meanwhile (the islands' ticks),
// totalled per frame. `during` runs in the page once the loop has started.
json frames_over(const LauncherSession& page, int ms, const std::string& during = "") {
  return page.run_async(R"JS(
    const gaps = [], work = [];
    let last = null, spent = 0;
    const request = window.requestAnimationFrame;
    window.requestAnimationFrame = function (callback) {
      return request.call(window, (t) => {
        const s = performance.now();
        callback(t);
        spent += performance.now() - s;
      });
    };
    const end = performance.now() + )JS" +
                        std::to_string(ms) + R"JS(;
    const pct = (list, q) => {
      if (list.length === 0) return 0;
      const s = [...list].sort((a, b) => a - b);
      return s[Math.min(s.length - 1, Math.floor(q * s.length))];
    };
    const loop = (t) => {
      if (last !== null) { gaps.push(t - last); work.push(spent); }
      last = t;
      spent = 0;
      if (performance.now() < end) request.call(window, loop);
      else {
        window.requestAnimationFrame = request;
        done({ frames: gaps.length, median: pct(gaps, 0.5), p95: pct(gaps, 0.95),
               work: work.reduce((a, b) => a + b, 0) / Math.max(1, work.length),
               workP95: pct(work, 0.95) });
      }
    };
    request.call(window, loop);
    )JS" + during);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LAUNCHER [SECONDS] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string launcher_binary = argv[1];
  const int seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 10;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  zern::test::TempDir tmp;
  zern::test::LauncherHome home;
  if (const std::string failed = home.start(tmp.path()); !failed.empty()) {
    std::fprintf(stderr, "desktop: %s\n", failed.c_str());
    return 1;
  }
  ApiNetwork api;
  const fs::path data_root = home.data_home / "ZERN";
  fs::create_directories(data_root);
  zern::test::write_file(data_root / "settings.json", json{{"api_base", api.url()}}.dump());
  home.extra_env.push_back("ZERN_TEST_CA_FILE=" + zern::test::TestCa::get().ca_cert.string());
  zern::test::WindowManagerStandIn wm(home.desktop.display);

  LauncherSession page;
  if (const std::string failed = page.start(launcher_binary, home.session_env(), home.log);
      !failed.empty()) {
    std::fprintf(stderr, "launcher: %s\n", failed.c_str());
    return 1;
  }
  const auto account = ApiNetwork::default_account();
  if (!zern::test::resize_window(page, 1180, 720) ||
      page.wait_for("document.querySelector('.l-login') !== null") != true ||
      !page.type("[name=email]", account.email) ||
      !page.type("[name=password]", account.password) || !page.click("button[type=submit]") ||
      page.wait_for("document.querySelector('.l-feature .lscene') !== null") != true) {
    std::fprintf(stderr, "could not sign in\n%s\n", home.log_tail().c_str());
    return 1;
  }
  int web_processes = 0;
  ticks_of(page.driver_pid(), "WebKitWebProces", &web_processes);
  if (web_processes != 1) {
    std::fprintf(stderr, "expected one web process below the driver, found %d\n", web_processes);
    return 1;
  }
  // The pointer rests on the title bar, away from anything that reacts to it.
  page.move_pointer(590, 20);
  if (!zern::test::islands_at_rest(page)) {
    std::fprintf(stderr, "the home islands never came to rest\n");
    return 1;
  }

  // (a) and (c) on the home screen in both worlds, then the same on the settings tab.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Cpu day_cpu = cpu_over(page.driver_pid(), seconds);
  const json home_frames = frames_over(page, 4000);
  page.run_async("document.documentElement.setAttribute('data-server', 'rpg'); done(0);");
  if (!zern::test::islands_at_rest(page)) {
    std::fprintf(stderr, "the night island never came to rest\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Cpu night_cpu = cpu_over(page.driver_pid(), seconds);
  const json switching = frames_over(page, 4800, R"JS(
    const root = document.documentElement;
    const flip = () => root.setAttribute('data-server',
        root.getAttribute('data-server') === 'rpg' ? 'tfg' : 'rpg');
    flip();
    setTimeout(flip, 1600);
    setTimeout(flip, 3200);)JS");
  // The settings tab shows no island.
  if (!page.click("#t-settings") ||
      page.wait_for("document.querySelector('[data-panel=settings]')?.hidden === false") != true) {
    std::fprintf(stderr, "no settings tab\n");
    return 1;
  }
  page.move_pointer(590, 20);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Cpu still_cpu = cpu_over(page.driver_pid(), seconds);
  const json empty_frames = frames_over(page, 4000);
  if (!page.click("#t-home")) return 1;

  // (b) the largest scene, at the home slot's size, each round with a seed of its own.
  const json drawn = page.run_async(R"JS(
    (async () => {
      const slot = document.querySelector('.l-feature canvas.isle');
      const w = slot.clientWidth, h = slot.clientHeight;
      const times = [];
      for (let i = 0; i < )JS" + std::to_string(rounds) +
                                    R"JS(; i++) {
        await new Promise((next) => setTimeout(next, 100));
        const c = document.createElement('canvas');
        c.style.cssText = `position: fixed; left: 0; top: 0; width: ${w}px; height: ${h}px;`;
        c.dataset.thumb = String(7001 + i);
        c.dataset.kind = 'tfg';
        c.dataset.scene = 'industrial';
        const start = performance.now();
        document.body.append(c);
        // The renderer's observer of the document runs before this continues.
        await Promise.resolve();
        c.getContext('2d').getImageData(0, 0, 1, 1);
        const ms = performance.now() - start;
        const ok = c.dataset.done === '1';
        c.remove();
        if (!ok) return done({ error: 'the canvas was not drawn' });
        times.push(ms);
      }
      times.sort((a, b) => a - b);
      done({ w, h, median: times[times.length >> 1], max: times[times.length - 1] });
    })();)JS");
  page.end();
  curl_global_cleanup();

  if (!home_frames.is_object() || !switching.is_object() || !empty_frames.is_object() ||
      !drawn.is_object() || drawn.contains("error")) {
    std::fprintf(stderr, "a measurement failed: %s %s %s %s\n", home_frames.dump().c_str(),
                 switching.dump().c_str(), empty_frames.dump().c_str(), drawn.dump().c_str());
    return 1;
  }
  auto met = [](bool ok) { return ok ? "met" : "NOT met"; };
  for (const auto& [world, cpu] : {std::pair{"day", day_cpu}, {"night", night_cpu}}) {
    std::printf(
        "idle home (%s), islands living, %d s: web process %.1f %% of one core (goal < 5 %%: "
        "%s), launcher UI process %.1f %%\n",
        world, seconds, cpu.web, met(cpu.web < 5), cpu.ui);
  }
  std::printf("settings tab, no island on screen: web process %.1f %%, UI process %.1f %%\n",
              still_cpu.web, still_cpu.ui);
  const double largest = drawn["median"].get<double>();
  std::printf(
      "largest scene (industrial) generated and drawn at %d x %d CSS px, read back: median "
      "%.1f ms, max %.1f ms of %d (goal < 50 ms: %s)\n",
      drawn["w"].get<int>(), drawn["h"].get<int>(), largest, drawn["max"].get<double>(), rounds,
      met(largest < 50));
  const double empty = empty_frames["median"].get<double>();
  auto line = [&](const char* what, const json& f) {
    std::printf(
        "frames, %s: interval median %.2f ms (p95 %.2f) over %d frames, ratio %.2f to the "
        "empty loop; islands' script %.2f ms per frame (p95 %.2f)\n",
        what, f["median"].get<double>(), f["p95"].get<double>(), f["frames"].get<int>(),
        f["median"].get<double>() / empty, f["work"].get<double>(), f["workP95"].get<double>());
  };
  std::printf("frames, empty loop without islands: interval median %.2f ms (p95 %.2f)\n", empty,
              empty_frames["p95"].get<double>());
  line("islands at rest at 1180 x 720", home_frames);
  line("islands falling and rising (three world switches)", switching);
  return 0;
}
