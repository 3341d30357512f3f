// Window benchmark: the launcher against a minimal WebKitGTK window that shows the same page
// from a custom scheme, in the same run, on the same private display and session bus.
//
//   window_bench LAUNCHER BASELINE [ROUNDS]
//
// For each program: the time from starting the process to the end of the page's first load;
// the cold start as the player sees it, from starting the process to the screen painted (the
// launcher: its sign-in screen, read back from the display's pixels; the baseline: the page's
// first paint of its background); and the resident memory of the program with all its
// processes (web, network) once idle. Prints each median and the ratio launcher / baseline.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

// Last: Xlib's macros would otherwise rewrite the headers above.
#include "window/x11_windows.h"

namespace {

namespace fs = std::filesystem;
using zern::test::Child;
using zern::test::Clock;

// Resident memory, in KiB, of `root` and every process below it.
long tree_rss_kib(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, long> rss;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("PPid:")) parent[pid] = std::atoi(line.c_str() + 5);
      if (line.starts_with("VmRSS:")) rss[pid] = std::atol(line.c_str() + 6);
    }
  }
  ::closedir(proc);
  long total = 0;
  for (const auto& [pid, kib] : rss) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        total += kib;
        break;
      }
    }
  }
  return total;
}

bool file_contains(const fs::path& path, const std::string& text) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str().find(text) != std::string::npos;
}

struct Sample {
  double load_ms = -1;
  double painted_ms = -1;
  long rss_kib = 0;
};

// The top-level window of process `pid`, or 0.
Window window_of(Display* display, pid_t pid) {
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  for (const auto& window : zern::test::top_level_windows(display)) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    bool match = false;
    if (XGetWindowProperty(display, window.id, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data) {
      match = items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
      XFree(data);
    }
    if (match) return window.id;
  }
  return 0;
}

// What the window shows now, as one test over its pixels.
using PaintTest = bool (*)(XImage* image);

bool is_sun(unsigned long pixel) {
  const unsigned r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
  return r > 240 && g > 195 && g < 235 && b > 100 && b < 175;
}

// The sign-in screen: its warm submit button, a run of at least 300 warm pixels in a row (the
// only warm shape that wide).
bool sign_in_painted(XImage* image) {
  for (int y = 0; y < image->height; y += 2) {
    int run = 0;
    for (int x = 0; x < image->width; ++x) {
      run = is_sun(XGetPixel(image, x, y)) ? run + 1 : 0;
      if (run >= 300) return true;
    }
  }
  return false;
}

// The page's own background over most of the window.
bool page_painted(XImage* image) {
  int hits = 0, samples = 0;
  for (int y = 50; y < image->height; y += 16) {
    for (int x = 0; x < image->width; x += 16) {
      ++samples;
      if ((XGetPixel(image, x, y) & 0xffffff) == 0x120e22) ++hits;
    }
  }
  return samples > 0 && hits * 2 > samples;
}

bool window_shows(Display* display, Window window, PaintTest test) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) {
    return false;
  }
  XImage* image =
      XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return false;
  const bool shown = test(image);
  XDestroyImage(image);
  return shown;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

class Bench {
 public:
  Bench(fs::path folder, zern::test::Desktop& desktop)
      : folder_(std::move(folder)),
        desktop_(desktop),
        display_(XOpenDisplay(desktop.display.c_str())) {
    zern::test::ignore_x_errors();
  }
  ~Bench() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // One start of `program`; `is_launcher` picks how the end of the load is seen: the launcher
  // writes it to its log, the baseline prints it.
  Sample run(const std::string& program, bool is_launcher, int round) {
    const fs::path home =
        folder_ / ((is_launcher ? "launcher-" : "baseline-") + std::to_string(round));
    fs::create_directories(home / ".local" / "share");
    const fs::path out = home / "output.log";
    // The page's reports (an update check that fails, for one) go nowhere: nothing listens on
    // this loopback port.
    fs::create_directories(home / ".local" / "share" / "ZERN");
    std::ofstream(home / ".local" / "share" / "ZERN" / "settings.json")
        << R"({"api_base": "https://127.0.0.1:9"})";
    std::vector<std::string> env;
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local" / "share").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    env.push_back("DISPLAY=" + desktop_.display);
    env.push_back("GDK_BACKEND=x11");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + desktop_.bus_address);
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("GTK_USE_PORTAL=0");
    env.push_back("LANG=C.UTF-8");
    env.push_back("NO_COLOR=1");

    const fs::path log = home / ".local" / "share" / "ZERN" / "logs" / "launcher.log";
    const auto start = Clock::now();
    Child child = Child::spawn({program}, env, -1, out.string());
    Sample sample;
    const PaintTest painted = is_launcher ? sign_in_painted : page_painted;
    const auto deadline = start + std::chrono::seconds(60);
    Window window = 0;
    while (Clock::now() < deadline && (sample.load_ms < 0 || sample.painted_ms < 0)) {
      const double now = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (sample.load_ms < 0 &&
          (is_launcher ? file_contains(log, "page loaded") : file_contains(out, "loaded"))) {
        sample.load_ms = now;
      }
      if (!window) window = window_of(display_, child.pid());
      if (sample.painted_ms < 0 && window && window_shows(display_, window, painted)) {
        sample.painted_ms = now;
      }
      // Reading the window back is work for the display server, which also draws the program:
      // look often enough to time a start, not so often that the looking slows it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Idle: the page is drawn and nothing else is asked of the program.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    sample.rss_kib = tree_rss_kib(child.pid());
    child.stop();
    // The web and network processes follow their parent; wait until they are gone so the next
    // start is measured alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return sample;
  }

 private:
  fs::path folder_;
  zern::test::Desktop& desktop_;
  Display* display_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LAUNCHER BASELINE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string launcher = argv[1];
  const std::string baseline = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

  char pattern[] = "/tmp/zern-window-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path folder = pattern;
  std::vector<std::string> env;
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  int status = 0;
  {
    zern::test::Desktop desktop;
    const std::string failed = desktop.start(folder, env, (folder / "desktop.log").string());
    if (!failed.empty()) {
      std::fprintf(stderr, "%s\n", failed.c_str());
      status = 1;
    } else {
      Bench bench(folder, desktop);
      if (!bench.ok()) status = 1;
      std::vector<double> load[2], painted[2], rss[2];
      // Alternate the two so that drift of the machine touches both alike.
      for (int round = 0; status == 0 && round < rounds; ++round) {
        for (int which = 0; which < 2; ++which) {
          const Sample s = bench.run(which ? launcher : baseline, which == 1, round);
          if (s.load_ms < 0 || s.painted_ms < 0) {
            std::fprintf(stderr, "%s did not %s\n", which ? "launcher" : "baseline",
                         s.load_ms < 0 ? "load its page" : "paint its screen");
            status = 1;
            continue;
          }
          load[which].push_back(s.load_ms);
          painted[which].push_back(s.painted_ms);
          rss[which].push_back(static_cast<double>(s.rss_kib));
        }
      }
      if (status == 0) {
        const double load_base = median(load[0]), load_ours = median(load[1]);
        const double rss_base = median(rss[0]), rss_ours = median(rss[1]);
        std::printf("rounds: %d\n", rounds);
        std::printf("start to page load: launcher %.0f ms, baseline %.0f ms, ratio %.2f\n",
                    load_ours, load_base, load_ours / load_base);
        const double paint_base = median(painted[0]), paint_ours = median(painted[1]);
        std::printf(
            "cold start to the screen painted: launcher (sign-in) %.0f ms, baseline (page) %.0f "
            "ms, ratio %.2f (goal <= 1.5)\n",
            paint_ours, paint_base, paint_ours / paint_base);
        std::printf("idle resident memory: launcher %.0f MiB, baseline %.0f MiB, ratio %.2f\n",
                    rss_ours / 1024, rss_base / 1024, rss_ours / rss_base);
      }
    }
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return status;
}
