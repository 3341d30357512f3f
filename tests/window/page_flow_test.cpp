// The page's flows in the real launcher window, driven as a player drives them: clicks and key
// presses on the page's own elements through WebKitWebDriver, against the local fake network,
// under Xvfb with a D-Bus session bus and a window-manager stand-in of their own. The steps
// share one launcher while the flow allows (the suite runs in order); the restart is a second
// launcher on the same home. A screenshot of every screen, day and night, is saved under the
// build directory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "bus_steps.h"
#include "fake_network/api_network.h"
#include "fake_network/fake_server.h"
#include "page_steps.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "webdriver.h"

// Last: Xlib's macros would otherwise rewrite the headers above.
#include "x11_pointer.h"
#include "x11_windows.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zern::test::Clock;
using zern::test::http;
using zern::test::LauncherSession;
namespace key = zern::test::key;

const char* const kTitle = zern::test::kLauncherTitle;
const char* const kHttpRefusal =
    "Адрес API должен начинаться с https. HTTP разрешён только для локальной разработки.";
const char* const kTokenPath = "/api/v1/auth/launcher/token";

using X11Window = zern::test::X11Window;

class PageFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    tmp_ = new zern::test::TempDir();
    env_ = new zern::test::LauncherHome();
    const std::string failed = env_->start(tmp_->path());
    ASSERT_TRUE(failed.empty()) << failed;
    network_ = new zern::test::ApiNetwork();

    // The launcher talks to the fake network and trusts its test CA (test build only).
    data_root_ = env_->data_home / "ZERN";
    fs::create_directories(data_root_);
    zern::test::write_file(data_root_ / "settings.json",
                           json{{"ram_mb", 4096}, {"api_base", network_->url()}}.dump());
    env_->extra_env.push_back("ZERN_TEST_CA_FILE=" + zern::test::TestCa::get().ca_cert.string());
    install_fake_browser();

    wm_ = new zern::test::WindowManagerStandIn(env_->desktop.display);
    ASSERT_TRUE(wm_->ok());
    x11_ = XOpenDisplay(env_->desktop.display.c_str());
    ASSERT_NE(x11_, nullptr);
    fs::create_directories(ZERN_SCREENSHOT_DIR);
    start_launcher();
  }

  static void TearDownTestSuite() {
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0 && env_)
      std::fprintf(stderr, "--- the processes' output ---\n%s\n", env_->log_tail().c_str());
    delete launcher_;
    if (x11_) XCloseDisplay(x11_);
    delete wm_;
    delete network_;
    delete env_;
    delete tmp_;
    curl_global_cleanup();
  }

  // The desktop's default browser is a script that hands every URL it is asked to open to the
  // test, which then plays the site.
  static void install_fake_browser() {
    browser_log_ = tmp_->path() / "opened-urls.txt";
    const fs::path script = tmp_->path() / "fake-browser";
    zern::test::write_file(script,
                           "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + browser_log_.string() + "'\n");
    ::chmod(script.c_str(), 0755);
    const fs::path applications = env_->data_home / "applications";
    fs::create_directories(applications);
    zern::test::write_file(
        applications / "zern-test-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
            "NoDisplay=true\n");
    zern::test::write_file(env_->config_home / "mimeapps.list",
                           "[Default Applications]\n"
                           "x-scheme-handler/https=zern-test-browser.desktop\n"
                           "x-scheme-handler/http=zern-test-browser.desktop\n");
  }

  static void start_launcher() {
    delete launcher_;
    launcher_ = nullptr;
    // A launcher still on its way out owns the single-instance name: the new one would hand
    // over to it and end.
    ASSERT_TRUE(zern::test::wait_bus_name_free(env_->desktop.bus_address, ZERN_APP_ID))
        << "the previous launcher never left the bus";
    launcher_ = new LauncherSession();
    const std::string started =
        launcher_->start(ZERN_LAUNCHER_PATH, env_->session_env(), env_->log);
    ASSERT_TRUE(started.empty()) << started;
  }

  static const LauncherSession& page() { return *launcher_; }

  // Saves the window as ZERN_SCREENSHOT_DIR/<name>.png.
  static void shot(const std::string& name) { zern::test::shot(page(), ZERN_SCREENSHOT_DIR, name); }

  // The page shows `count` island canvases, each with its island (the other world's slot
  // canvases empty). An island still rising has few cubes yet: the step waits until all have
  // risen, far longer than any rise takes.
  static void expect_islands(size_t count) {
    json canvases;
    wait_until(
        [&] {
          canvases = zern::test::island_canvases(page());
          return canvases.size() == count && zern::test::islands_wrong(canvases).empty();
        },
        std::chrono::seconds(60));
    EXPECT_EQ(canvases.size(), count) << canvases.dump();
    EXPECT_EQ(zern::test::islands_wrong(canvases), "");
  }

  static std::string text_of(const std::string& css) { return zern::test::text_of(page(), css); }
  static bool dialog_settled() { return zern::test::dialog_settled(page()); }
  static bool exists(const std::string& css) { return zern::test::exists(page(), css); }
  static std::string world() { return zern::test::world(page()); }

  // Waits until the page has drawn two more frames: whatever the last event started in the
  // page's scripts has run by then.
  static void two_frames() {
    page().run_async("requestAnimationFrame(() => requestAnimationFrame(() => done(0)));");
  }

  static void expect_zones_on_top(const std::string& layout) {
    EXPECT_EQ(zern::test::zones_not_on_top(page()), json::array()) << layout;
  }

  static std::string selected_tab() {
    const json id =
        page().run_async("done(document.querySelector('[role=tab][aria-selected=true]')?.id);");
    return id.is_string() ? id.get<std::string>() : std::string();
  }

  static json settings_file() {
    return json::parse(zern::test::read_file(data_root_ / "settings.json"), nullptr, false);
  }

  // Every content-security-policy violation the page saw since it loaded.
  static json csp_violations() {
    return page().run_async("done(window.__zernCspViolations ?? 'no recorder');");
  }

  static std::vector<X11Window> launcher_windows() {
    std::vector<X11Window> found;
    for (auto& window : zern::test::top_level_windows(x11_)) {
      if (window.title == kTitle) found.push_back(window);
    }
    return found;
  }

  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
  }

  static inline zern::test::TempDir* tmp_ = nullptr;
  static inline zern::test::LauncherHome* env_ = nullptr;
  static inline zern::test::ApiNetwork* network_ = nullptr;
  static inline zern::test::WindowManagerStandIn* wm_ = nullptr;
  static inline LauncherSession* launcher_ = nullptr;
  static inline Display* x11_ = nullptr;
  static inline fs::path data_root_;
  static inline fs::path browser_log_;
};

TEST_F(PageFlowTest, FreshStartEndsOnTheSignInScreen) {
  ASSERT_TRUE(exists(".l-login"));
  EXPECT_EQ(page().run_async("done(document.querySelector('.boot-card') === null);"), true);
  EXPECT_EQ(text_of(".lw-bar .ver"), "Лаунчер 0.2.9");
  EXPECT_EQ(world(), "tfg");
  shot("sign-in-day");
  expect_islands(2);
  expect_zones_on_top("sign-in");

  // The smallest window the launcher allows still shows the whole form.
  ASSERT_EQ(
      http("POST", page().url() + "/window/rect", json{{"width", 960}, {"height", 600}}).status,
      200);
  EXPECT_EQ(page().wait_for("innerWidth === 960"), true);
  shot("sign-in-smallest-day");
  EXPECT_EQ(page().run_async("const b = document.querySelector('button[type=submit]')"
                             ".getBoundingClientRect(); done(b.bottom <= innerHeight);"),
            true);
  ASSERT_EQ(
      http("POST", page().url() + "/window/rect", json{{"width", 1180}, {"height", 720}}).status,
      200);
  EXPECT_EQ(page().wait_for("innerWidth === 1180"), true);
}

TEST_F(PageFlowTest, AWrongPasswordShowsTheNetworksText) {
  ASSERT_TRUE(page().type("[name=email]", "player@zern.test"));
  ASSERT_TRUE(page().type("[name=password]", "not the password"));
  ASSERT_TRUE(page().click("button[type=submit]"));
  EXPECT_EQ(text_of(".l-login .alert-line"), "Неверный email или пароль");

  // A refusal with the network's own words, about the second factor: the text as the network
  // wrote it, the hint, and the site button marked.
  const auto problem =
      zern::test::CannedReply::problem(403, "Forbidden", "Для этого аккаунта включена 2FA");
  network_->server().fault(kTokenPath, zern::test::Fault{.status = problem.status,
                                                         .body = problem.body,
                                                         .content_type = problem.content_type});
  ASSERT_TRUE(page().click("button[type=submit]"));
  EXPECT_EQ(page().wait_for("document.querySelector('.l-login .alert-line')?.textContent.includes("
                            "'2FA')"),
            true);
  EXPECT_EQ(text_of(".l-login .alert-line"),
            "Для этого аккаунта включена 2FA Для входа с кодом из приложения нажми «Войти через "
            "сайт».");
  EXPECT_TRUE(exists(".site-btn.is-hinted"));
  shot("sign-in-error-day");
}

TEST_F(PageFlowTest, PasswordSignInShowsTheMainLayout) {
  ASSERT_TRUE(page().clear("[name=password]"));
  ASSERT_TRUE(page().type("[name=password]", zern::test::ApiNetwork::default_account().password));
  ASSERT_TRUE(page().click("button[type=submit]"));
  EXPECT_EQ(text_of(".me-name"), zern::test::ApiNetwork::default_account().nickname);
  EXPECT_EQ(text_of(".lw-bar .ver"), "Лаунчер 0.2.9");
  EXPECT_EQ(selected_tab(), "t-home");
  shot("main-day");
  expect_islands(2);
  expect_zones_on_top("main");
}

TEST_F(PageFlowTest, DraggingTheTopEdgeMakesTheWindowTaller) {
  ASSERT_TRUE(zern::test::has_xtest(x11_));
  ASSERT_EQ(launcher_windows().size(), 1u);
  const Window window = launcher_windows()[0].id;
  // Room above the window for the drag.
  ASSERT_EQ(http("POST", page().url() + "/window/rect", json{{"x", 200}, {"y", 200}}).status, 200);
  ASSERT_TRUE(wait_until([&] { return zern::test::window_geometry(x11_, window).y == 200; }));
  const zern::test::WindowGeometry before = zern::test::window_geometry(x11_, window);
  const json middle = page().run_async(
      "const r = document.querySelector('.rz-n').getBoundingClientRect();"
      "done([Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]);");
  ASSERT_TRUE(middle.is_array()) << middle.dump();
  const int x = before.x + middle[0].get<int>();
  const int y = before.y + middle[1].get<int>();

  zern::test::pointer_to(x11_, x, y);
  ASSERT_EQ(page().wait_for("document.querySelector('.rz-n').matches(':hover')"), true);
  ASSERT_EQ(zern::test::input_only_windows(x11_), 0u);
  zern::test::primary_button(x11_, true);
  // The page asks for the resize; the toolkit reads where the pointer is, shows a window of
  // its own to take the pointer with, and from then on every move resizes. The pointer stays
  // where it was pressed until that window is there.
  const bool taken = wait_until([&] { return zern::test::input_only_windows(x11_) > 0; });
  if (!taken) zern::test::primary_button(x11_, false);
  ASSERT_TRUE(taken) << "the toolkit never took the pointer";
  const int taller = before.height + 60;
  const auto height = [&] { return zern::test::window_geometry(x11_, window).height; };
  int moves = 0;
  const bool grew = wait_until([&] {
    zern::test::pointer_to(x11_, x, y - 60 - (moves++ % 2));
    return height() > before.height + 30;
  });
  // The pointer comes to rest 60 px above the press, and the window with it.
  zern::test::pointer_to(x11_, x, y - 61);
  zern::test::pointer_to(x11_, x, y - 60);
  const bool rested = grew && wait_until([&] { return height() == taller; });
  zern::test::primary_button(x11_, false);
  ASSERT_TRUE(grew) << "the window stayed " << height() << " px high";
  ASSERT_TRUE(rested) << "the window is " << height() << " px high, not " << taller;
  EXPECT_EQ(page().wait_for("innerHeight === " + std::to_string(taller)), true);
  const zern::test::WindowGeometry after = zern::test::window_geometry(x11_, window);
  EXPECT_EQ(after.height, taller);
  EXPECT_EQ(after.y + after.height, before.y + before.height) << "the bottom edge stays";
  EXPECT_EQ(after.width, before.width);

  // Back to the size the next steps expect.
  ASSERT_TRUE(zern::test::resize_window(page(), 1180, 720));
  ASSERT_EQ(page().wait_for("innerHeight === 720"), true);
}

TEST_F(PageFlowTest, TheMemorySliderIsWrittenAbout600msLater) {
  ASSERT_TRUE(page().click("#t-settings"));
  ASSERT_TRUE(exists("#set-ram"));
  shot("settings-day");
  const long ram = 4096;  // as the test stored it
  const long max = static_cast<long>(
      page().run_async("done(Number(document.querySelector('#set-ram').max));").get<double>());
  ASSERT_LE(ram + 512, max) << "the machine allows too little memory for this step";

  // The save cannot come before its delay, however slow the machine: the file is seen changed
  // no earlier than the delay after the key press.
  // The indicator is on for a while only: the page notes that it came, whenever the test looks.
  page().run_async(
      "window.__savedShown = false;"
      "new MutationObserver((_, observer) => {"
      "  if (document.querySelector('.save-state.on')?.textContent !== 'Сохранено') return;"
      "  window.__savedShown = true; observer.disconnect();"
      "}).observe(document.body, { subtree: true, childList: true, attributes: true,"
      "  characterData: true }); done(0);");
  const auto pressed = Clock::now();
  ASSERT_TRUE(page().type("#set-ram", key::kArrowRight));
  ASSERT_TRUE(wait_until([&] { return settings_file()["ram_mb"] == ram + 512; }));
  EXPECT_GE(Clock::now() - pressed, std::chrono::milliseconds(600));
  EXPECT_EQ(page().wait_for("window.__savedShown"), true);
}

// A field saved on blur, typed into and left by a click on another tab at once: the click's
// press takes the focus (the blur starts the save) and the tab changes only once that save went
// through. A refused value keeps the settings open with the refusal shown.
TEST_F(PageFlowTest, AFieldLeftByAClickOnATabIsSavedBeforeTheTabChanges) {
  struct Step {
    const char* field;
    std::string value;
    std::string refusal;  // empty: accepted
    const char* tab;
    const char* setting;
    json stored;  // the setting in the file afterwards
  };
  const std::string games = (tmp_->path() / "games").string();
  const std::vector<Step> steps = {
      {"#set-api", "http://127.0.0.1:1", kHttpRefusal, "#t-home", "api_base", network_->url()},
      {"#set-api", network_->url(), "", "#t-home", "api_base", network_->url()},
      {"#set-dir", "/etc", "Недопустимая папка игры", "#t-servers", "data_dir", nullptr},
      {"#set-dir", games, "", "#t-servers", "data_dir", games},
      {"#set-dir", "", "", "#t-mods", "data_dir", nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.field) + " = \"" + step.value + "\"");
    if (selected_tab() != "t-settings") {
      ASSERT_TRUE(page().click("#t-settings"));
      ASSERT_TRUE(exists("#t-settings[aria-selected=true]"));
    }
    if (page().run_async("done(document.querySelector('details.set-dev')?.open === true);") !=
        true) {
      ASSERT_TRUE(page().click("details.set-dev summary"));
      ASSERT_EQ(page().wait_for("document.querySelector('details.set-dev')?.open"), true);
    }
    ASSERT_TRUE(page().replace_text(step.field, step.value));
    ASSERT_TRUE(page().click(step.tab));
    if (!step.refusal.empty()) {
      const std::string shown = "Не удалось сохранить: " + step.refusal;
      EXPECT_EQ(page().wait_for("document.querySelector('.l-settings .alert-text')?.textContent"
                                " === " +
                                zern::test::js(shown)),
                true)
          << text_of(".l-settings .alert-text");
      two_frames();
      EXPECT_EQ(selected_tab(), "t-settings");
      shot(std::string("settings-refused-") + step.setting + "-day");
    } else {
      EXPECT_TRUE(exists(std::string(step.tab) + "[aria-selected=true]"));
      EXPECT_EQ(page().run_async("done(document.querySelector('.l-settings .alert') === null);"),
                true);
    }
    EXPECT_EQ(settings_file()[step.setting], step.stored);
  }
}

TEST_F(PageFlowTest, SignOutAsksAndEscapeCancels) {
  ASSERT_TRUE(page().click(".me-out"));
  ASSERT_TRUE(dialog_settled());
  EXPECT_EQ(text_of("dialog h2"), "Выйти из аккаунта?");
  // How the dialog came in: each animated property of its entrance with its duration in the
  // engine's own reading of the style sheet.
  const json entrance = page().run_async(R"(
const style = getComputedStyle(document.querySelector('dialog'));
const names = style.animationName.split(', ');
const durations = style.animationDuration.split(', ');
const rules = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules]);
const keyframes = (rules) => rules.flatMap((rule) =>
  rule instanceof CSSKeyframesRule ? [rule] : rule.cssRules ? keyframes([...rule.cssRules]) : []);
const all = keyframes(rules);
const entrance = {};
names.forEach((name, i) => {
  const rule = all.find((r) => r.name === name);
  for (const frame of rule ? [...rule.cssRules] : []) {
    for (const property of [...frame.style]) entrance[property] = durations[i];
  }
});
done(entrance);)");
  EXPECT_EQ(entrance, json({{"opacity", "0.3s"}, {"transform", "0.4s"}}));
  EXPECT_EQ(page().run_async("done([document.querySelector('meta[name=color-scheme]')?.content,"
                             " getComputedStyle(document.documentElement).colorScheme]);"),
            json({"dark", "dark"}));
  shot("confirm-day");
  ASSERT_TRUE(page().press(key::kEscape));
  ASSERT_EQ(page().wait_for("document.querySelector('dialog') === null"), true);
  EXPECT_EQ(text_of(".me-name"), zern::test::ApiNetwork::default_account().nickname);
}

TEST_F(PageFlowTest, TheNightThemeSwitchChangesTheWorldAtOnce) {
  ASSERT_TRUE(page().click("#t-settings"));
  ASSERT_TRUE(page().click("label:has([name=night])"));
  EXPECT_EQ(page().wait_for("document.documentElement.getAttribute('data-server') === 'rpg'"),
            true);
  EXPECT_EQ(page().run_async("done(localStorage.getItem('zern.world'));"), "rpg");
  shot("settings-night");
}

TEST_F(PageFlowTest, SignOutAfterConfirmationShowsTheSignInScreen) {
  ASSERT_TRUE(page().click(".me-out"));
  ASSERT_TRUE(dialog_settled());
  ASSERT_TRUE(page().click("dialog [data-confirm]"));
  ASSERT_TRUE(exists(".l-login"));
  EXPECT_EQ(page().run_async("done(document.querySelector('.toast') === null);"), true);
  shot("sign-in-night");
  expect_islands(2);
}

TEST_F(PageFlowTest, BrowserSignInThroughTheDesktopsBrowser) {
  fs::remove(browser_log_);
  ASSERT_TRUE(page().click(".site-btn"));
  EXPECT_EQ(text_of(".wait-line").rfind("Заверши вход в открывшемся браузере", 0), 0u);
  shot("sign-in-waiting-night");

  // The browser was asked to open the site's authorize page; the test plays the site.
  std::string url;
  ASSERT_TRUE(wait_until([&] {
    url = zern::test::read_file(browser_log_);
    return !url.empty() && url.back() == '\n';
  })) << "the desktop's browser was never asked to open anything";
  url.pop_back();
  EXPECT_EQ(url.rfind(network_->url() + "/launcher/authorize?", 0), 0u) << url;
  const std::string callback = network_->authorize(url);
  ASSERT_EQ(callback.rfind("http://127.0.0.1:", 0), 0u) << callback;
  EXPECT_EQ(http("GET", callback).status, 200);

  EXPECT_EQ(text_of(".me-name"), zern::test::ApiNetwork::default_account().nickname);
  shot("main-night");
}

TEST_F(PageFlowTest, TitleBarButtonsMinimiseMaximiseAndClose) {
  ASSERT_EQ(launcher_windows().size(), 1u);
  const Window window = launcher_windows()[0].id;

  ASSERT_TRUE(page().click("[data-win=maximize]"));
  EXPECT_EQ(page().wait_for("document.querySelector('[data-win=maximize]')?.getAttribute("
                            "'aria-label') === 'Восстановить размер'"),
            true);
  EXPECT_EQ(page().get("/window/rect").body["value"]["width"], 1600);
  shot("main-maximised-night");
  ASSERT_TRUE(page().click("[data-win=maximize]"));
  EXPECT_EQ(page().wait_for("document.querySelector('[data-win=maximize]')?.getAttribute("
                            "'aria-label') === 'Развернуть'"),
            true);
  EXPECT_EQ(page().get("/window/rect").body["value"]["width"], 1180);
  // The page lays itself out at the restored width before the next click is aimed.
  ASSERT_EQ(page().wait_for("innerWidth === 1180"), true);

  ASSERT_TRUE(page().click("[data-win=minimize]"));
  EXPECT_TRUE(wait_until([&] { return !wm_->iconify_requests().empty(); }));
  EXPECT_EQ(wm_->iconify_requests(), std::vector<Window>{window});

  EXPECT_EQ(csp_violations(), json::array());
  // The window goes at once, and WebDriver's answer to the click with it.
  page().click("[data-win=close]");
  EXPECT_TRUE(wait_until([&] { return launcher_windows().empty(); }));
  launcher_->forget();
}

TEST_F(PageFlowTest, ARestartRestoresTheSessionAndTheNight) {
  // The refresh waits until the test has seen the start screen.
  const auto refresh = std::make_shared<zern::test::Gate>();
  network_->server().fault(kTokenPath, zern::test::Fault{.hold = refresh});
  start_launcher();
  EXPECT_EQ(text_of(".boot-card.plain .loading"), "Проверяем вход…");
  EXPECT_EQ(world(), "rpg");
  expect_zones_on_top("start");
  shot("start-night");
  // The same screen in the day world, for the picture only.
  page().run_async("document.documentElement.setAttribute('data-server', 'tfg'); done(0);");
  shot("start-day");
  page().run_async("document.documentElement.setAttribute('data-server', 'rpg'); done(0);");
  refresh->open();

  EXPECT_EQ(text_of(".me-name"), zern::test::ApiNetwork::default_account().nickname);
  EXPECT_EQ(world(), "rpg");
  ASSERT_TRUE(page().click("#t-settings"));
  ASSERT_EQ(page().wait_for("document.querySelector('[name=night]')?.checked"), true);

  // Sign out for good: the stored sign-in leaves the key store with it.
  ASSERT_TRUE(page().click(".me-out"));
  ASSERT_TRUE(dialog_settled());
  shot("confirm-night");
  ASSERT_TRUE(page().click("dialog [data-confirm]"));
  ASSERT_TRUE(exists(".l-login"));
  EXPECT_EQ(csp_violations(), json::array());
}

}  // namespace
