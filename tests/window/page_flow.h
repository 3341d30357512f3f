#pragma once

// The page's flows in the real launcher window, driven as a player drives them: clicks and key
// presses on the page's own elements through WebKitWebDriver, against the local fake network,
// under Xvfb with a D-Bus session bus and a window-manager stand-in of their own. A suite
// shares one launcher; each step brings it to the screen and world it starts from as a player
// would (signing in or out, the night switch), or starts afresh on a new home and network
// when it needs a first start (after a failed step always). A screenshot of every screen, day
// and night, is saved under the build directory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "bus_steps.h"
#include "fake_network/api_network.h"
#include "fake_network/fake_server.h"
#include "page_model.h"
#include "page_steps.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "webdriver.h"
#include "world_use.h"

// Last: Xlib's macros would otherwise rewrite the headers above.
#include "x11_windows.h"

namespace zern::test {

inline const char* const kTokenPath = "/api/v1/auth/launcher/token";

class PageFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::filesystem::create_directories(ZERN_SCREENSHOT_DIR);
    open_world();
  }

  static void TearDownTestSuite() {
    close_world();
    curl_global_cleanup();
  }

  // A failed step leaves its launcher to no other step.
  void TearDown() override {
    if (HasFailure()) use_.failed();
  }

  // A running launcher: on a new home and network when `anew` (a first start) and a step has
  // used the present one, or when a failed step left it; a new launcher on the same home after
  // the player closed the last one.
  static void begin(bool anew = false) {
    if (use_.needs_new(anew)) {
      close_world();
      open_world();
    }
    if (closed_) start_launcher();
  }

  // The sign-in screen in `world` ("tfg" is the day, "rpg" the night), with the home tab the
  // one a sign-in opens.
  static void on_sign_in(const std::string& world) {
    begin();
    if (!account().signed_in() && zern::test::world(page()) == world) return;
    if (!account().signed_in()) sign_in();
    set_world(world);
    ASSERT_TRUE(tabs().open("home"));
    sign_out();
  }

  // Signed in, in `world`.
  static void signed_in(const std::string& world) {
    begin();
    if (!account().signed_in()) sign_in();
    set_world(world);
  }

  // The player's night switch, as far as it takes to reach `world`.
  static void set_world(const std::string& world) {
    if (zern::test::world(page()) == world) return;
    ASSERT_TRUE(tabs().click("settings"));
    ASSERT_TRUE(settings().toggle_night());
    ASSERT_TRUE(world_is(page(), world));
  }

  static void sign_in() {
    const auto player = ApiNetwork::default_account();
    ASSERT_TRUE(sign_in_as(page(), player.email, player.password));
    ASSERT_EQ(account().name(), player.nickname);
  }

  static void sign_out() { ASSERT_TRUE(sign_out_confirmed(page())); }

  // The launcher was closed by the player while signed in, in `world`: the one the previous
  // step closed so, or the shared one brought there and closed.
  static void closed_signed_in(const std::string& world) {
    if (closed_ && !use_.dirty() && closed_signed_in_world_ == world) return;
    signed_in(world);
    close_window();
  }

  // The player closes the window by its title-bar button; the launcher ends with it.
  static void close_window() {
    closed_signed_in_world_ = account().signed_in() ? zern::test::world(page()) : "";
    // The window goes at once, and WebDriver's answer to the click with it.
    TitleBar{page()}.press("close");
    EXPECT_TRUE(wait_until([&] { return launcher_windows().empty(); }));
    launcher_->forget();
    closed_ = true;
  }

  // Starts the launcher on the suite's home.
  static void start_launcher() {
    delete launcher_;
    launcher_ = nullptr;
    // A launcher still on its way out owns the single-instance name: the new one would hand
    // over to it and end.
    ASSERT_TRUE(wait_bus_name_free(env_->desktop.bus_address, ZERN_APP_ID))
        << "the previous launcher never left the bus";
    launcher_ = new LauncherSession();
    const std::string started =
        launcher_->start(ZERN_LAUNCHER_PATH, env_->session_env(), env_->log);
    ASSERT_TRUE(started.empty()) << started;
    closed_ = false;
  }

  static const LauncherSession& page() { return *launcher_; }

  // Saves the window as ZERN_SCREENSHOT_DIR/<name>.png.
  static void shot(const std::string& name) { zern::test::shot(page(), ZERN_SCREENSHOT_DIR, name); }

  // The page shows `count` island canvases, each with its island (the other world's slot
  // canvases empty). An island still rising has few cubes yet: the step waits until all have
  // risen, far longer than any rise takes.
  static void expect_islands(size_t count) {
    nlohmann::json canvases;
    wait_until(
        [&] {
          canvases = island_canvases(page());
          return canvases.size() == count && islands_wrong(canvases).empty();
        },
        std::chrono::seconds(60));
    EXPECT_EQ(canvases.size(), count) << canvases.dump();
    EXPECT_EQ(islands_wrong(canvases), "");
  }

  static void expect_zones_on_top(const std::string& layout) {
    EXPECT_EQ(zones_not_on_top(page()), nlohmann::json::array()) << layout;
  }

  // Waits until the page has drawn two more frames: whatever the last event started in the
  // page's scripts has run by then.
  static void two_frames() {
    page().run_async("requestAnimationFrame(() => requestAnimationFrame(() => done(0)));");
  }

  static nlohmann::json settings_file() {
    return nlohmann::json::parse(read_file(data_root_ / "settings.json"), nullptr, false);
  }

  static std::vector<X11Window> launcher_windows() {
    std::vector<X11Window> found;
    for (auto& window : top_level_windows(x11_)) {
      if (window.title == kLauncherTitle) found.push_back(window);
    }
    return found;
  }

  static TitleBar title_bar() { return {page()}; }
  static Tabs tabs() { return {page()}; }
  static Account account() { return {page()}; }
  static Dialog dialog() { return {page()}; }
  static SignInScreen sign_in_screen() { return {page()}; }
  static SettingsScreen settings() { return {page()}; }
  static Toast toast() { return {page()}; }

  static inline TempDir* tmp_ = nullptr;
  static inline LauncherHome* env_ = nullptr;
  static inline ApiNetwork* network_ = nullptr;
  static inline WindowManagerStandIn* wm_ = nullptr;
  static inline LauncherSession* launcher_ = nullptr;
  static inline Display* x11_ = nullptr;
  static inline std::filesystem::path data_root_;
  static inline std::filesystem::path browser_log_;

 private:
  // A home, a desktop and a network of their own (a stored sign-in is bound to the network's
  // address, so a new one has none), and the launcher's first start there.
  static void open_world() {
    tmp_ = new TempDir();
    env_ = new LauncherHome();
    const std::string failed = env_->start(tmp_->path());
    ASSERT_TRUE(failed.empty()) << failed;
    network_ = new ApiNetwork();

    // The launcher talks to the fake network and trusts its test CA (test build only).
    data_root_ = env_->data_home / "ZERN";
    std::filesystem::create_directories(data_root_);
    write_file(data_root_ / "settings.json",
               nlohmann::json{{"ram_mb", 4096}, {"api_base", network_->url()}}.dump());
    env_->extra_env.push_back("ZERN_TEST_CA_FILE=" + TestCa::get().ca_cert.string());
    install_fake_browser();

    wm_ = new WindowManagerStandIn(env_->desktop.display);
    ASSERT_TRUE(wm_->ok());
    x11_ = XOpenDisplay(env_->desktop.display.c_str());
    ASSERT_NE(x11_, nullptr);
    start_launcher();
    use_.made();
  }

  static void close_world() {
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0 && env_)
      std::fprintf(stderr, "--- the processes' output ---\n%s\n", env_->log_tail().c_str());
    delete launcher_;
    launcher_ = nullptr;
    if (x11_) XCloseDisplay(x11_);
    x11_ = nullptr;
    delete wm_;
    wm_ = nullptr;
    delete network_;
    network_ = nullptr;
    delete env_;
    env_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }

  // The desktop's default browser is a script that hands every URL it is asked to open to the
  // test, which then plays the site.
  static void install_fake_browser() {
    browser_log_ = tmp_->path() / "opened-urls.txt";
    const std::filesystem::path script = tmp_->path() / "fake-browser";
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + browser_log_.string() + "'\n");
    ::chmod(script.c_str(), 0755);
    const std::filesystem::path applications = env_->data_home / "applications";
    std::filesystem::create_directories(applications);
    write_file(applications / "zern-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
                   "NoDisplay=true\n");
    write_file(env_->config_home / "mimeapps.list",
               "[Default Applications]\n"
               "x-scheme-handler/https=zern-test-browser.desktop\n"
               "x-scheme-handler/http=zern-test-browser.desktop\n");
  }

  static inline WorldUse use_;
  // The player closed the window, and the launcher with it; signed in in that world, unless
  // empty.
  static inline bool closed_ = false;
  static inline std::string closed_signed_in_world_;
};

}  // namespace zern::test
