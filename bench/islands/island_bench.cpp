// Island benchmark: the real launcher in its window under Xvfb against the fake network, on the
// home screen at 1180 × 720 with its islands living (no reduced motion).
//
//   island_bench LAUNCHER [SECONDS] [ROUNDS]
//
// (a) Idle cost, as the player's machine sees it: the launcher started on its own (no
//     WebDriver) with a stored session, on the home screen with its news, friends and settlement
//     panels; 8 s after the start, the CPU time of the launcher's process and of every process
//     below it (web, network, any other) per second of wall time over SECONDS, in per cent of one
//     core, in total and per process (goal: under 5 %); then the same with the window minimised,
//     and with the window covered by another (goal: under 1 %).
// (b) The largest scene (industrial) generated and drawn: a canvas of the home slot's size with
//     a seed never drawn before, from its insertion into the page to one pixel read back (which
//     waits for the drawing to be done); median of ROUNDS (goal: under 50 ms).
// (c) Frame time: the interval between animation frames of a loop in the page while the slot's
//     islands live at rest, and while they fall and rise after world switches, as ratios
//     against the same loop with no island on screen (settings tab); also the islands' own
//     script time per frame.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/secret_store.h"
#include "auth/session.h"
#include "build_config.h"
#include "fake_network/api_network.h"
#include "page_steps.h"
#include "process_cpu.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "webdriver.h"
#include "window_capture.h"

// Last: Xlib's macros would otherwise rewrite the headers above.
#include "x11_windows.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zern::bench::load_average;
using zern::bench::ticks_of;
using zern::bench::tree_cpu_over;
using zern::bench::TreeCpu;
using zern::test::ApiNetwork;
using zern::test::LauncherSession;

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

// What the home screen shows besides the islands: news of both worlds, friends in and out of
// the game, a settlement.
void fill_home(ApiNetwork& api) {
  api.set_news("news", json::array({{{"slug", "season-3"},
                                     {"title", "Третий сезон"},
                                     {"published_at", "2026-03-05T12:00:00Z"},
                                     {"kind", "news"}},
                                    {{"slug", "arcane-open"},
                                     {"title", "Арканум открывает двери"},
                                     {"published_at", "2026-02-20T09:30:00Z"},
                                     {"kind", "news"},
                                     {"server_tag", "rpg"}},
                                    {{"slug", "patch"},
                                     {"title", "Исправления"},
                                     {"published_at", "2026-02-01T10:00:00Z"},
                                     {"kind", "news"}}}));
  api.set_friends(json{
      {"friends",
       json::array(
           {{{"user_id", "u2"},
             {"nickname", "Alex"},
             {"uuid", "7d2c1a90-3b1e-4f7a-9c55-0a1b2c3d4e5f"},
             {"presence", {{"state", "ingame"}, {"server_id", "main"}, {"server_name", "Main"}}}},
            {{"user_id", "u3"},
             {"nickname", "Вика"},
             {"uuid", "00000000-0000-0000-0000-000000000003"},
             {"presence", {{"state", "launcher"}}}},
            {{"user_id", "u4"},
             {"nickname", "Notch"},
             {"uuid", "00000000-0000-0000-0000-000000000004"},
             {"presence", {{"state", "offline"}, {"last_seen", "2020-01-01T00:00:00Z"}}}}})},
      {"incoming", json::array({{{"user_id", "u9"}}})}});
  for (const char* server : {"main", "classic", "future"}) {
    api.set_settlement(
        server,
        json{{"settlement",
              {{"id", "north-haven"},
               {"name", "Северная Гавань"},
               {"banner", {{"tinct", 1}, {"div", 3}, {"charge", 13}}},
               {"viewer_role", "member"},
               {"member_count", 21},
               {"level", 4},
               {"progress",
                {{"score", 1250}, {"need", 1000}, {"next_need", 2000}, {"level_progress", 0.25}}},
               {"allies", json::array({{{"name", "Ривервуд"}}})},
               {"votes", json::array()}}}});
  }
}

// The launcher's top-level window on `display`, or 0 while it is not mapped.
Window launcher_window(Display* display) {
  for (const auto& w : zern::test::top_level_windows(display))
    if (w.title == zern::test::kLauncherTitle) return w.id;
  return 0;
}

// Minimised as a window manager minimises: the window is unmapped and its WM_STATE says iconic.
// Without a window manager that claims _NET_WM_STATE_HIDDEN, GTK takes such an unmap for a
// minimise, as it does on a desktop.
void set_iconic(Display* display, Window window, bool iconic) {
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  const long state[2] = {iconic ? IconicState : NormalState, 0};
  XChangeProperty(display, window, wm_state, wm_state, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(state), 2);
  if (iconic) {
    XUnmapWindow(display, window);
  } else {
    XMapWindow(display, window);
  }
  XFlush(display);
}

// Another window over the whole screen, above the launcher's, as when the player's game runs
// full screen beside it; 0 when it could not be made.
Window cover_screen(Display* display) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
  const Screen* screen = DefaultScreenOfDisplay(display);
  const Window cover =
      XCreateWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(screen->width),
                    static_cast<unsigned>(screen->height), 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, cover);
  XFlush(display);
  return cover;
}

void print_tree(const char* what, const TreeCpu& cpu, double goal) {
  std::printf("%s: all the launcher's processes %.1f %% of one core (goal < %g %%: %s)", what,
              cpu.total, goal, cpu.total < goal ? "met" : "NOT met");
  const char* sep = "; ";
  for (const auto& [pid, p] : cpu.each) {
    std::printf("%s%s %.1f %%", sep, p.name.c_str(), p.percent);
    sep = ", ";
  }
  std::printf("\n");
}

struct IdleFigures {
  TreeCpu shown, minimised, covered;
  std::string error;  // empty when all three were measured
};

// (a): the launcher on its own with a stored session, as a player starts it.
IdleFigures idle_alone(const std::string& binary, const zern::test::LauncherHome& home,
                       ApiNetwork& api, const fs::path& data_root, int seconds) {
  IdleFigures out;
  // The stored session: a refresh token in the key store under the name the launcher looks for,
  // and the API base it was stored for.
  zern::KernelSecretStore store;
  const auto entry = store.entry(ZERN_APP_ID, zern::keyring_user_name(api.url()));
  const auto tokens = api.issue_tokens(ApiNetwork::default_account().email);
  if (!entry || !store.set(*entry, tokens.refresh_token)) {
    out.error = "cannot store the session in the key store";
    return out;
  }
  // The key store outlives the run: whatever ends it, the entry goes.
  struct Forget {
    zern::KernelSecretStore& store;
    const zern::SecretEntry& entry;
    ~Forget() { (void)store.remove(entry); }
  } forget{store, *entry};
  zern::test::write_file(data_root / ".api_base", api.url());

  Display* display = XOpenDisplay(home.desktop.display.c_str());
  if (!display) {
    out.error = "no display";
    return out;
  }
  struct Close {
    Display* display;
    ~Close() { XCloseDisplay(display); }
  } close{display};

  zern::test::Child launcher = zern::test::Child::spawn({binary}, home.session_env(), -1, home.log);
  if (launcher.pid() <= 0) {
    out.error = "the launcher did not start";
    return out;
  }
  std::this_thread::sleep_for(std::chrono::seconds(8));
  const Window window = launcher_window(display);
  if (!window) {
    out.error = "no launcher window 8 s after the start";
    return out;
  }
  // What was measured, to look at: the home screen with its panels, not the sign-in.
  const fs::path shots = ZERN_BENCH_SCREENS_DIR;
  fs::create_directories(shots);
  zern::test::write_file(
      shots / "idle-home.png",
      zern::test::capture_window_png(home.desktop.display, zern::test::kLauncherTitle));
  out.shown = tree_cpu_over(launcher.pid(), seconds);

  // Covered first, as by a game running full screen beside it, then minimised.
  const Window cover = cover_screen(display);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  out.covered = tree_cpu_over(launcher.pid(), seconds);
  XDestroyWindow(display, cover);
  XFlush(display);
  // Shown again, the page catches up (a repaint of the whole window, the lists it reloads when
  // it becomes visible) before it is minimised.
  std::this_thread::sleep_for(std::chrono::seconds(6));

  set_iconic(display, window, true);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  out.minimised = tree_cpu_over(launcher.pid(), seconds);
  set_iconic(display, window, false);
  launcher.stop();
  return out;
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
  fill_home(api);
  const fs::path data_root = home.data_home / "ZERN";
  fs::create_directories(data_root);
  zern::test::write_file(data_root / "settings.json", json{{"api_base", api.url()}}.dump());
  home.extra_env.push_back("ZERN_TEST_CA_FILE=" + zern::test::TestCa::get().ca_cert.string());
  zern::test::WindowManagerStandIn wm(home.desktop.display);

  // (a) first, on its own: no WebDriver attached, and the session it stored is gone after it,
  // so the run below signs in anew.
  const IdleFigures idle = idle_alone(launcher_binary, home, api, data_root, seconds);
  if (!idle.error.empty()) {
    std::fprintf(stderr, "idle home: %s\n%s\n", idle.error.c_str(), home.log_tail().c_str());
    return 1;
  }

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

  // (c) on the home screen, through world switches, then on the settings tab.
  const json home_frames = frames_over(page, 4000);
  page.run_async("document.documentElement.setAttribute('data-server', 'rpg'); done(0);");
  if (!zern::test::islands_at_rest(page)) {
    std::fprintf(stderr, "the night island never came to rest\n");
    return 1;
  }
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
  std::printf(
      "idle home at 1180 x 720, started on its own with a stored session, %d s from 8 s "
      "after the start (load %s):\n",
      seconds, load_average().c_str());
  print_tree("  shown", idle.shown, 5);
  print_tree("  covered by another window", idle.covered, 1);
  print_tree("  minimised", idle.minimised, 1);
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
