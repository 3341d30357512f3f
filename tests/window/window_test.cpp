// The real launcher in a real window: under its own Xvfb display and its own D-Bus session bus,
// driven through WebKitWebDriver on 127.0.0.1, with fresh home and data folders. Every process
// this test starts is stopped by its process id.
#include <glib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "webdriver.h"

// Last: Xlib's macros (None, Status, Success) would otherwise rewrite the headers above.
#include "x11_windows.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zern::test::Child;
using zern::test::Clock;
using zern::test::http;
using zern::test::HttpReply;
using zern::test::top_level_windows;
using zern::test::X11Window;

// Compared byte for byte with the title WebDriver reports and with the titles top_level_windows
// reads from X.
const char* const kTitle = "ZERN \xE2\x80\x94 лаунчер";

// ---- the fixture -------------------------------------------------------------------------

class WindowTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite: every test shares this one home, launcher and X connection, so
  // what one test leaves on disk or in the page is seen by the tests after it. curl must be set up
  // before the first http call made by LauncherSession::start.
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    tmp_ = new zern::test::TempDir();
    env_ = new zern::test::LauncherHome();
    const std::string failed = env_->start(tmp_->path());
    ASSERT_TRUE(failed.empty()) << failed;
    home_ = env_->home;
    data_home_ = env_->data_home;
    log_ = env_->log;
    // Whatever the page reports goes nowhere: nothing listens on this loopback port.
    fs::create_directories(data_home_ / "ZERN");
    // Written before the launcher starts, so the launcher finds this api_base at start-up.
    zern::test::write_file(data_home_ / "ZERN" / "settings.json",
                           R"({"api_base": "https://127.0.0.1:9"})");

    launcher_ = new zern::test::LauncherSession();
    // The launcher is started by WebKitWebDriver with the session environment, so it runs on the
    // same display and bus as the desktop the LauncherHome started.
    const std::string started = launcher_->start(ZERN_LAUNCHER_PATH, session_env(), log_);
    ASSERT_TRUE(started.empty()) << started;
    session_ = launcher_->url();

    // Set before the connection opens, so an X error from a window vanishing between listing and
    // reading does not end the test.
    zern::test::ignore_x_errors();
    x11_ = XOpenDisplay(env_->desktop.display.c_str());
    ASSERT_NE(x11_, nullptr);
  }

  static void TearDownTestSuite() {
    // Torn down in reverse order: the X connection first, then the session, launcher and driver,
    // and only then the home and the temporary directory they lived in.
    if (x11_) XCloseDisplay(x11_);
    delete launcher_;  // ends the session, the launcher and WebKitWebDriver
    delete env_;
    delete tmp_;
    curl_global_cleanup();
  }

  static std::vector<std::string> session_env() { return env_->session_env(); }

  static json run_async(const std::string& script) { return launcher_->run_async(script); }

  // A call through the page's command channel, answered as the page's bridge sees it: one JSON
  // text, parsed.
  static json invoke(const std::string& name, const json& args = json::object()) {
    // The script defines call from kCall, makes the call, and hands the reply text to done; a
    // rejection comes back as an object {thrown: ...} instead.
    const json text = run_async(std::string(kCall) + "call(" + json(name).dump() + ", " +
                                args.dump() + ").then(done, (e) => done({thrown: String(e)}));");
    // Anything that is not reply text (the thrown object, a webdriver_error) is returned as it is.
    if (!text.is_string()) return text;
    // Parsed without exceptions, so text that is not JSON gives a discarded value, which then
    // fails the comparisons in the test.
    return json::parse(text.get<std::string>(), nullptr, false);
  }

  // `call(cmd, args)` in the page: posts one call on the channel as the page's bridge does and
  // promises the reply text, taken in front of the bridge's own reply entry.
  static constexpr char kCall[] = R"(
    const call = (cmd, args) => new Promise((resolve) => {
      const id = 'test-' + Math.random().toString(36).slice(2);
      const page = window.__zernReply;
      const take = (got, raw) => {
        if (got !== id) return page(got, raw);
        Object.defineProperty(window, '__zernReply', {configurable: true, value: page});
        resolve(raw);
      };
      Object.defineProperty(window, '__zernReply', {configurable: true, value: take});
      window.webkit.messageHandlers.zern.postMessage({id, cmd, args});
    });
)";

  static std::vector<X11Window> launcher_windows() {
    std::vector<X11Window> found;
    // Matches on the exact title; the tests expect a list of size 1.
    for (auto& window : top_level_windows(x11_)) {
      if (window.title == kTitle) found.push_back(window);
    }
    return found;
  }

  // Static so SetUpTestSuite and TearDownTestSuite can reach them; each test reads these fields
  // without owning them.
  static inline zern::test::TempDir* tmp_ = nullptr;
  static inline fs::path home_;
  static inline fs::path data_home_;
  static inline std::string log_;
  static inline zern::test::LauncherHome* env_ = nullptr;
  static inline zern::test::LauncherSession* launcher_ = nullptr;
  static inline std::string session_;
  static inline Display* x11_ = nullptr;
};

TEST_F(WindowTest, TheLogNamesTheWebEngineAndItsWorkaround) {
  const std::string log = zern::test::read_file(data_home_ / "ZERN" / "logs" / "launcher.log");
  // The three lines must come in this order: the start line, the web engine's version, then the
  // ViewTransitions line.
  const size_t start = log.find("INFO  [launcher] v0.2.9 linux/x86_64 | start v0.2.9\n");
  const size_t engine = log.find("INFO  [launcher] v0.2.9 linux/x86_64 | webkitgtk 2.");
  const size_t workaround = log.find("INFO  [webkit] v0.2.9 linux/x86_64 | ViewTransitions");
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(engine, std::string::npos) << log;
  ASSERT_NE(workaround, std::string::npos) << log;
  EXPECT_LT(start, engine);
  EXPECT_LT(engine, workaround);
}

TEST_F(WindowTest, TitleSizeAndNoFrame) {
  const HttpReply title = http("GET", session_ + "/title");
  EXPECT_EQ(title.body["value"], kTitle);
  const HttpReply rect = http("GET", session_ + "/window/rect");
  // 1180 x 720 is the size WebDriver reports; the minimum checked below is 960 x 600.
  EXPECT_EQ(rect.body["value"]["width"], 1180);
  EXPECT_EQ(rect.body["value"]["height"], 720);

  const auto windows = launcher_windows();
  ASSERT_EQ(windows.size(), 1u);
  // Motif hints are how an X11 client asks for no frame: decorations flagged and zero.
  const Atom motif = XInternAtom(x11_, "_MOTIF_WM_HINTS", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  // Reads at most five items of the property; the checks below need at least three.
  ASSERT_EQ(XGetWindowProperty(x11_, windows[0].id, motif, 0, 5, False, AnyPropertyType, &type,
                               &format, &items, &after, &data),
            Success);
  ASSERT_NE(data, nullptr);
  ASSERT_GE(items, 3u);
  // Xlib hands format-32 properties back as an array of long, so hints[2] is the third item
  // whatever the size of long.
  const auto* hints = reinterpret_cast<unsigned long*>(data);
  EXPECT_TRUE(hints[0] & 2) << "decorations not set in the hints";
  EXPECT_EQ(hints[2], 0u) << "the window asks for a frame";
  XFree(data);

  XSizeHints size_hints{};
  long supplied = 0;
  // XGetWMNormalHints fills size_hints; PMinSize must be flagged before min_width and min_height
  // count.
  ASSERT_TRUE(XGetWMNormalHints(x11_, windows[0].id, &size_hints, &supplied));
  ASSERT_TRUE(size_hints.flags & PMinSize);
  EXPECT_EQ(size_hints.min_width, 960);
  EXPECT_EQ(size_hints.min_height, 600);
}

TEST_F(WindowTest, PageShowsTheProductAndTheVersionItAskedFor) {
  // Polls for up to 20 s until the page text shows the version, then returns whatever text it had,
  // so a timeout still fails on the checks below with the text printed.
  const json text = run_async(R"(
    const deadline = Date.now() + 20000;
    (function poll() {
      const t = document.body.innerText;
      if (t.includes('0.2.9') || Date.now() > deadline) done(t); else setTimeout(poll, 50);
    })();)");
  ASSERT_TRUE(text.is_string());
  EXPECT_NE(text.get<std::string>().find("ZERN"), std::string::npos) << text;
  EXPECT_NE(text.get<std::string>().find("0.2.9"), std::string::npos) << text;
  // The page must still be at the launcher's own scheme and start page.
  EXPECT_EQ(http("GET", session_ + "/url").body["value"], "zern://localhost/index.html");
}

TEST_F(WindowTest, GetSettingsAnswersWithTheLargestAllowedMemory) {
  const json reply = invoke("get_settings");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_TRUE(reply["value"]["max_ram_mb"].is_number_integer()) << reply.dump();
  EXPECT_GT(reply["value"]["max_ram_mb"].get<long>(), 0);
  EXPECT_TRUE(reply["value"]["settings"]["ram_mb"].is_number_integer()) << reply.dump();
}

TEST_F(WindowTest, RepliesKeepTheirDeclaredMemberOrder) {
  // Three calls in a row, each parsed as the page parses it: the same order every time, the
  // order the native side declares.
  const json orders = run_async(std::string(kCall) + R"(
    const parsed = (cmd, args) => call(cmd, args).then((text) => JSON.parse(text));
    (async () => {
      const seen = [];
      for (let i = 0; i < 3; ++i) {
        const reply = await parsed('get_settings', {});
        seen.push([Object.keys(reply), Object.keys(reply.value), Object.keys(reply.value.settings)]);
      }
      const saved = await parsed('save_settings', {settings: (await parsed('get_settings', {})).value.settings});
      seen.push([Object.keys(saved), Object.keys(saved.value)]);
      done(seen);
    })().catch((e) => done(String(e)));)");
  // The settings keys in the order the native side declares them; JSON.parse in the page keeps
  // insertion order for keys that are not numeric, so Object.keys shows the reply's order.
  const json settings_keys = {"ram_mb",   "java_path", "jvm_args", "channel",    "api_base",
                              "data_dir", "width",     "height",   "fullscreen", "close_on_launch"};
  ASSERT_TRUE(orders.is_array()) << orders.dump();
  // Three get_settings orders and then one for save_settings.
  ASSERT_EQ(orders.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(orders[i], json({{"ok", "value"}, {"settings", "max_ram_mb"}, settings_keys})) << i;
  }
  EXPECT_EQ(orders[3], json({{"ok", "value"}, settings_keys}));
}

TEST_F(WindowTest, UnknownCommandsAreRefusedByTheShell) {
  // Near misses: a different case and a trailing space must each be refused, so names match
  // exactly.
  for (const char* name : {"Play", "get_settings ", "PLAY"}) {
    const json reply = invoke(name, {{"server", "tfg"}});
    EXPECT_EQ(reply["ok"], false) << name;
    EXPECT_EQ(reply["error"], std::string("command ") + name + " not found");
  }
}

TEST_F(WindowTest, ShellCallsPassThroughTheCapability) {
  EXPECT_EQ(invoke("plugin:app|version"), json({{"ok", true}, {"value", "0.2.9"}}));
  EXPECT_EQ(invoke("plugin:window|is_maximized"), json({{"ok", true}, {"value", false}}));
  // The shell refuses these by name even though the plugin prefix is known.
  EXPECT_EQ(invoke("plugin:dialog|save")["error"], "plugin:dialog|save not allowed");
  EXPECT_EQ(invoke("plugin:opener|open_path", {{"path", "/"}})["error"],
            "plugin:opener|open_path not allowed");
  // An URL outside the allowed scope is refused with an error that mentions the scope.
  const json outside = invoke("plugin:opener|open_url", {{"url", "https://example.invalid/"}});
  EXPECT_EQ(outside["ok"], false);
  EXPECT_NE(outside["error"].get<std::string>().find("scope"), std::string::npos) << outside;
}

TEST_F(WindowTest, ContentSecurityPolicyIsEnforced) {
  // connect-src names only the command channel: the page cannot fetch, not even itself.
  const json fetched =
      run_async("fetch('/index.html').then(() => done('loaded'), () => done('blocked'));");
  EXPECT_EQ(fetched, "blocked");
  const json image = run_async(R"(
    document.addEventListener('securitypolicyviolation',
      (e) => done(e.violatedDirective), {once: true});
    const img = new Image();
    img.src = 'http://127.0.0.1:9/x.png';
    setTimeout(() => done('no violation'), 5000);)");
  // The image load must raise a policy violation for img-src; after 5 s the script reports that
  // none came.
  EXPECT_EQ(image, "img-src");
}

TEST_F(WindowTest, AssetProtocolServesTheDataDirectoryOnly) {
  const fs::path data_root = data_home_ / "ZERN";
  const fs::path inside = data_root / "instances" / "tfg" / "screenshots" / "shot 1.png";
  fs::create_directories(inside.parent_path());
  fs::copy_file(ZERN_ICON_PATH, inside, fs::copy_options::overwrite_existing);
  const fs::path outside = home_ / "outside.png";
  fs::copy_file(ZERN_ICON_PATH, outside, fs::copy_options::overwrite_existing);
  const fs::path link = data_root / "instances" / "tfg" / "screenshots" / "link.png";
  fs::remove(link);
  // A link inside the data folder that points outside it must be refused like the outside file
  // itself, so links are not followed out of the folder.
  fs::create_symlink(outside, link);

  auto load = [](const fs::path& path) {
    return run_async(
        "const img = new Image();"
        "img.onload = () => done(img.naturalWidth);"
        "img.onerror = () => done('error');"
        "img.src = 'asset://localhost/' + encodeURIComponent(" +
        json(path.string()).dump() + ");");
  };
  // The copied icon inside the data folder must load, with a natural width of 512.
  EXPECT_EQ(load(inside), 512);
  EXPECT_EQ(load(outside), "error");
  EXPECT_EQ(load(link), "error");
}

TEST_F(WindowTest, NavigationAwayAndNewWindowsAreRefused) {
  const json opened =
      run_async("done(window.open('https://example.invalid/', '_blank') === null);");
  // window.open gives null when no window was opened.
  EXPECT_EQ(opened, true);
  run_async("location.href = 'https://example.invalid/'; setTimeout(() => done(0), 500);");
  // Gives a navigation that might have started time to land before the URL and the window handles
  // are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(http("GET", session_ + "/url").body["value"], "zern://localhost/index.html");
  EXPECT_EQ(http("GET", session_ + "/window/handles").body["value"].size(), 1u);
}

// The top-level window that holds the input focus, or 0.
Window focused_top_level(Display* display) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  const Window root = DefaultRootWindow(display);
  // PointerRoot, no window (0) or the root itself all mean that no top-level window holds the
  // focus.
  if (focus == PointerRoot || focus == 0 || focus == root) return 0;
  // Walks up from the focused window until its parent is the root, so the result is the root's
  // direct child holding the focus even when the focus sits in a nested window.
  for (;;) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, focus, &root_return, &parent, &children, &count)) return 0;
    // The child list is not needed, only freed on each step.
    if (children) XFree(children);
    if (parent == root) return focus;
    focus = parent;
  }
}

TEST_F(WindowTest, SecondStartExitsAndTheFirstWindowStaysTheOnlyOne) {
  const auto windows = launcher_windows();
  ASSERT_EQ(windows.size(), 1u);
  // Take the focus away, so that only the second start can give it back.
  XSetInputFocus(x11_, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(x11_, False);
  ASSERT_NE(focused_top_level(x11_), windows[0].id);

  Child second = Child::spawn({ZERN_LAUNCHER_PATH}, session_env(), -1, log_);
  ASSERT_GT(second.pid(), 0);
  // The second start must end within 60 s with status 0.
  const std::optional<int> status = second.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the second start did not exit";
  EXPECT_EQ(*status, 0);
  // The first instance handles the activation on its next turn; it must still answer.
  EXPECT_EQ(invoke("plugin:app|version")["value"], "0.2.9");
  EXPECT_EQ(launcher_windows().size(), 1u);
  EXPECT_EQ(http("GET", session_ + "/title").body["value"], kTitle);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // Polls every 20 ms for up to 20 s, since the focus arrives only once the first instance has
  // handled the activation.
  while (focused_top_level(x11_) != windows[0].id && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(focused_top_level(x11_), windows[0].id) << "the first window did not take the focus";
}

TEST_F(WindowTest, ScreenshotOfTheWindow) {
  // Wait until the page has drawn its text before taking the picture.
  run_async(R"(
    const deadline = Date.now() + 20000;
    (function poll() {
      if (document.body.innerText.includes('0.2.9') || Date.now() > deadline) {
        requestAnimationFrame(() => requestAnimationFrame(() => done(0)));
      } else setTimeout(poll, 50);
    })();)");
  const HttpReply shot = http("GET", session_ + "/screenshot");
  ASSERT_EQ(shot.status, 200);
  gsize size = 0;
  guchar* png = g_base64_decode(shot.body["value"].get<std::string>().c_str(), &size);
  // At least 24 bytes are needed for the reads below: after the 8-byte signature come the IHDR
  // length and type, then width at offset 16 and height at 20, each big-endian.
  ASSERT_GT(size, 24u);
  const std::string bytes(reinterpret_cast<char*>(png), size);
  g_free(png);
  ASSERT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](size_t at) {
    return (static_cast<unsigned char>(bytes[at]) << 24) |
           (static_cast<unsigned char>(bytes[at + 1]) << 16) |
           (static_cast<unsigned char>(bytes[at + 2]) << 8) |
           static_cast<unsigned char>(bytes[at + 3]);
  };
  // The screenshot must be the full 1180 x 720 page.
  EXPECT_EQ(be32(16), 1180u);
  EXPECT_EQ(be32(20), 720u);
  // The bytes are kept at ZERN_SCREENSHOT_PATH after the checks pass.
  zern::test::write_file(ZERN_SCREENSHOT_PATH, bytes);
}

// A launcher whose window cannot start (its application id cannot be registered on the session
// bus, or its application context cannot be built) says so, ends with status 101, and touches
// nothing on disk, so the next start still finds the previous run's crash marker to report.
TEST(StartUpFailure, EndsWith101AndKeepsTheCrashMarker) {
  // One way the start-up can fail, with the text the launcher must print for it.
  struct Case {
    const char* name;
    std::string bus_policy;                 // added to the session bus's policy
    std::vector<std::string> launcher_env;  // added to the launcher's environment
    const char* said;
  };
  const std::vector<Case> cases = {
      {"the application id is refused by the bus",
       std::string("<deny own=\"") + ZERN_APP_ID + "\"/>",
       {},
       "error while running ZERN launcher: cannot register the application: "},
      {"the context names a page the executable does not hold",
       "",
       {"ZERN_TEST_PAGE=missing.html"},
       "error while running ZERN launcher: the embedded page has no missing.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zern::test::TempDir tmp;
    const fs::path home = tmp.path() / "home";
    const fs::path marker = home / ".local" / "share" / "ZERN" / "native-crash.marker";
    // A marker from an earlier crash; the launcher must leave it exactly as written.
    zern::test::write_file(marker, "signal=11\n");
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
                                    "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                    "XDG_CACHE_HOME=" + (home / ".cache").string(), "LANG=C.UTF-8"};
    // PATH is passed on only when this test's own environment has one.
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    const std::string log = (tmp.path() / "processes.log").string();
    zern::test::Desktop desktop;
    // Each case gets its own display and bus; the case's policy line is added to the bus here.
    const std::string failed = desktop.start(tmp.path(), env, log, c.bus_policy);
    ASSERT_TRUE(failed.empty()) << failed;
    env.push_back("DISPLAY=" + desktop.display);
    env.push_back("GDK_BACKEND=x11");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + desktop.bus_address);
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("GTK_USE_PORTAL=0");
    // The case's variables are added last, after the desktop settings.
    env.insert(env.end(), c.launcher_env.begin(), c.launcher_env.end());

    const std::string output = (tmp.path() / "launcher.out").string();
    // The launcher's output goes to launcher.out, which is searched below for the case's message.
    Child launcher = Child::spawn({ZERN_LAUNCHER_PATH}, env, -1, output);
    ASSERT_GT(launcher.pid(), 0);
    const std::optional<int> status = launcher.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "the launcher did not end within 60 s";
    EXPECT_EQ(*status, 101);
    const std::string said = zern::test::read_file(output);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(zern::test::read_file(marker), "signal=11\n");
    // No logs folder may appear, so the failed start wrote nothing beside the marker.
    EXPECT_FALSE(fs::exists(marker.parent_path() / "logs"));
  }
}

}  // namespace
