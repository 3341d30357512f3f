// The islands of the sign-in and home screens in the real launcher window, for a player who
// prefers reduced motion (GTK's animations off), driven as a player drives the page: each
// canvas shows its island in both worlds, nothing asks for a frame once the still picture is
// drawn, and a second run of the launcher draws the same pixels. Screenshots of every screen
// are saved under the build directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "fake_network/api_network.h"
#include "home_model.h"
#include "page_model.h"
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

class IslandFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    tmp_ = new zern::test::TempDir();
    env_ = new zern::test::LauncherHome();
    const std::string failed = env_->start(tmp_->path());
    ASSERT_TRUE(failed.empty()) << failed;
    network_ = new ApiNetwork();
    // Two news, one of each world, so the home screen has thumbnails of both kinds.
    network_->set_news("news", json::array({{{"slug", "season-3"},
                                             {"title", "Третий сезон"},
                                             {"published_at", "2026-03-05T12:00:00Z"},
                                             {"kind", "news"}},
                                            {{"slug", "arcane-open"},
                                             {"title", "Арканум открывает двери"},
                                             {"published_at", "2026-02-20T09:30:00Z"},
                                             {"kind", "news"},
                                             {"server_tag", "rpg"}}}));

    const fs::path data_root = env_->data_home / "ZERN";
    fs::create_directories(data_root);
    zern::test::write_file(data_root / "settings.json", json{{"api_base", network_->url()}}.dump());
    env_->extra_env.push_back("ZERN_TEST_CA_FILE=" + zern::test::TestCa::get().ca_cert.string());
    fs::create_directories(env_->config_home / "gtk-3.0");
    zern::test::write_file(env_->config_home / "gtk-3.0" / "settings.ini",
                           "[Settings]\ngtk-enable-animations=0\n");

    wm_ = new zern::test::WindowManagerStandIn(env_->desktop.display);
    ASSERT_TRUE(wm_->ok());
    fs::create_directories(ZERN_SCREENSHOT_DIR);
    start_launcher();
  }

  static void TearDownTestSuite() {
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0 && env_)
      std::fprintf(stderr, "--- the processes' output ---\n%s\n", env_->log_tail().c_str());
    delete launcher_;
    delete wm_;
    delete network_;
    delete env_;
    delete tmp_;
    curl_global_cleanup();
  }

  static void start_launcher() {
    delete launcher_;
    launcher_ = new LauncherSession();
    const std::string started =
        launcher_->start(ZERN_LAUNCHER_PATH, env_->session_env(), env_->log);
    ASSERT_TRUE(started.empty()) << started;
    ASSERT_TRUE(zern::test::resize_window(page(), 1180, 720));
  }

  static const LauncherSession& page() { return *launcher_; }

  static void shot(const std::string& name) { zern::test::shot(page(), ZERN_SCREENSHOT_DIR, name); }

  static bool exists(const std::string& css) { return zern::test::exists(page(), css); }

  // The page shows `count` island canvases, each with its island (the other world's slot
  // canvas empty), and asks for no animation frame once they are drawn.
  static void expect_still_islands(size_t count) {
    const json canvases = zern::test::island_canvases(page());
    EXPECT_EQ(canvases.size(), count) << canvases.dump();
    EXPECT_EQ(zern::test::islands_wrong(canvases), "");
    EXPECT_EQ(zern::test::frames_requested_within(page(), 1000), json::array());
  }

  // The digests of the displayed scene slot's canvases, in document order, once the page has
  // drawn two frames since the slot came.
  static json slot_digests() {
    page().run_async("requestAnimationFrame(() => requestAnimationFrame(() => done(0)));");
    json digests = json::array();
    for (const auto& c : zern::test::island_canvases(page()))
      if (c["kind"] == "slot") digests.push_back(c["digest"]);
    return digests;
  }

  // Smoke is placed by chance and the glows, lights and cart follow the clock, on purpose: the
  // island itself is what a seed fixes. With both fixed for the page, a still picture made
  // from here on depends on its scene, seed and size alone.
  static void fix_chance_and_clock() {
    page().run_async(R"(
      Math.random = () => 0.5;
      if (!window.__fixedClock) {
        window.__fixedClock = true;
        const request = window.requestAnimationFrame.bind(window);
        window.requestAnimationFrame = (callback) => request(() => callback(1000));
      }
      done(0);)");
  }

  static void sign_in() {
    const auto account = ApiNetwork::default_account();
    ASSERT_TRUE(zern::test::sign_in_as(page(), account.email, account.password));
    // The home screen with its slot and both news pictures.
    ASSERT_TRUE(zern::test::HomeScreen{page()}.drawn_with_news_pictures(2));
  }

  static void sign_out() { ASSERT_TRUE(zern::test::sign_out_confirmed(page())); }

  static void switch_night(bool on) {
    const zern::test::Tabs tabs{page()};
    const zern::test::SettingsScreen settings{page()};
    ASSERT_TRUE(tabs.click("settings"));
    ASSERT_TRUE(settings.night_shown());
    ASSERT_TRUE(settings.toggle_night());
    ASSERT_TRUE(zern::test::world_is(page(), on ? "rpg" : "tfg"));
    ASSERT_TRUE(tabs.click("home"));
    ASSERT_TRUE(tabs.selected_is("home"));
  }

  // A launcher a failed step left behind is started anew.
  static void begin() {
    if (std::exchange(dirty_, false)) start_launcher();
  }

  // The sign-in screen or the home screen (`signed_in`), by night or by day, reached as a
  // player reaches it.
  static void on_screen(bool signed_in, bool night) {
    begin();
    const zern::test::Account account{page()};
    if (zern::test::world(page()) != (night ? "rpg" : "tfg")) {
      if (!account.signed_in()) sign_in();
      switch_night(night);
    }
    if (signed_in && !account.signed_in()) sign_in();
    if (!signed_in && account.signed_in()) sign_out();
  }

  // The home slot's pixels with chance and clock fixed, by day and by night, as the first
  // run makes them; left signed out in the night.
  static void record_digests() {
    on_screen(/*signed_in=*/false, /*night=*/false);
    fix_chance_and_clock();
    sign_in();
    day_digests_ = slot_digests();
    switch_night(true);
    sign_out();
    sign_in();
    night_digests_ = slot_digests();
    sign_out();
  }

  void TearDown() override {
    if (HasFailure()) dirty_ = true;
  }

  // A step failed with this launcher.
  static inline bool dirty_ = false;

  static inline zern::test::TempDir* tmp_ = nullptr;
  static inline zern::test::LauncherHome* env_ = nullptr;
  static inline ApiNetwork* network_ = nullptr;
  static inline zern::test::WindowManagerStandIn* wm_ = nullptr;
  static inline LauncherSession* launcher_ = nullptr;
  // The home slot's pixels in the first run, made with chance and clock fixed.
  static inline json day_digests_, night_digests_;
};

TEST_F(IslandFlowTest, TheSignInIslandIsDrawnAndThenStill) {
  ASSERT_NO_FATAL_FAILURE(on_screen(/*signed_in=*/false, /*night=*/false));
  ASSERT_TRUE(exists(zern::test::SignInScreen::kForm));
  ASSERT_EQ(zern::test::eval(page(), "matchMedia('(prefers-reduced-motion: reduce)').matches"),
            true);
  shot("islands-sign-in-day");
  expect_still_islands(2);
}

TEST_F(IslandFlowTest, TheHomeIslandsAreDrawnAndThenStill) {
  ASSERT_NO_FATAL_FAILURE(on_screen(/*signed_in=*/false, /*night=*/false));
  fix_chance_and_clock();
  sign_in();
  shot("islands-home-day");
  expect_still_islands(4);
  day_digests_ = slot_digests();
}

TEST_F(IslandFlowTest, TheNightSwitchSwapsTheIslandsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(on_screen(/*signed_in=*/true, /*night=*/false));
  switch_night(true);
  shot("islands-home-night");
  expect_still_islands(4);
}

TEST_F(IslandFlowTest, TheSignInIslandAtNight) {
  ASSERT_NO_FATAL_FAILURE(on_screen(/*signed_in=*/true, /*night=*/true));
  fix_chance_and_clock();
  sign_out();
  shot("islands-sign-in-night");
  expect_still_islands(2);

  // The home slot made anew in the night world, for the second run to compare with.
  sign_in();
  night_digests_ = slot_digests();
  sign_out();
}

TEST_F(IslandFlowTest, ASecondRunDrawsTheSamePixels) {
  if (day_digests_.empty() || night_digests_.empty()) record_digests();
  ASSERT_EQ(day_digests_.size(), 2u);
  ASSERT_EQ(night_digests_.size(), 2u);
  EXPECT_NE(day_digests_, night_digests_);

  // The first run ends signed out in the night world.
  ASSERT_NO_FATAL_FAILURE(on_screen(/*signed_in=*/false, /*night=*/true));
  start_launcher();
  fix_chance_and_clock();
  sign_in();
  EXPECT_EQ(slot_digests(), night_digests_);

  switch_night(false);
  sign_out();
  sign_in();
  EXPECT_EQ(slot_digests(), day_digests_);
}

// A window covered whole by another (the game at full screen) hides the page, as a minimised
// one does, so the islands stop and nothing is painted; one covered in part stays shown.
TEST_F(IslandFlowTest, AWindowCoveredWholeHidesThePageUntilItShowsAgain) {
  begin();
  Display* display = XOpenDisplay(env_->desktop.display.c_str());
  ASSERT_NE(display, nullptr);
  struct Close {
    Display* display;
    ~Close() { XCloseDisplay(display); }
  } close{display};
  ASSERT_EQ(zern::test::eval(page(), "document.visibilityState"), "visible");

  const Screen* screen = DefaultScreenOfDisplay(display);
  for (const int width : {screen->width / 2, screen->width}) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window cover =
        XCreateWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                      static_cast<unsigned>(screen->height), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(display, cover);
    XSync(display, False);
    if (width < screen->width) {
      // The launcher's own window is still partly in view: a round trip through the page
      // after the cover is up shows it still visible.
      page().run_async("requestAnimationFrame(() => done(0));");
      EXPECT_EQ(zern::test::eval(page(), "document.visibilityState"), "visible");
    } else {
      EXPECT_EQ(page().wait_for("document.visibilityState === 'hidden'"), true);
    }
    XDestroyWindow(display, cover);
    XSync(display, False);
    EXPECT_EQ(page().wait_for("document.visibilityState === 'visible'"), true);
  }
}

}  // namespace
