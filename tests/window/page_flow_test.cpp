// The page's flows in the real launcher window: the first start, signing in with a password
// and through the desktop's browser, signing out, the window's edges and title-bar buttons, the
// settings saved as they are left, the night switch, and a restart that brings the session and
// the night back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "page_flow.h"
#include "x11_pointer.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zern::test::ApiNetwork;
using zern::test::Clock;
using zern::test::http;
using zern::test::SettingsScreen;
using zern::test::wait_until;
namespace key = zern::test::key;

const char* const kHttpRefusal =
    "Адрес API должен начинаться с https. HTTP разрешён только для локальной разработки.";

class PageFlowTest : public zern::test::PageFlow {};

TEST_F(PageFlowTest, FreshStartEndsOnTheSignInScreen) {
  begin(/*anew=*/true);
  ASSERT_TRUE(sign_in_screen().shown());
  EXPECT_TRUE(sign_in_screen().start_screen_gone_now());
  EXPECT_EQ(title_bar().version(), "Лаунчер 0.2.9");
  EXPECT_EQ(zern::test::world(page()), "tfg");
  shot("sign-in-day");
  expect_islands(2);
  expect_zones_on_top("sign-in");

  // The smallest window the launcher allows still shows the whole form.
  ASSERT_TRUE(zern::test::resize_window(page(), 960, 600));
  shot("sign-in-smallest-day");
  EXPECT_TRUE(sign_in_screen().submit_in_view());
  ASSERT_TRUE(zern::test::resize_window(page(), 1180, 720));
}

TEST_F(PageFlowTest, AWrongPasswordShowsTheNetworksText) {
  ASSERT_NO_FATAL_FAILURE(on_sign_in("tfg"));
  network_->server().clear_faults();
  ASSERT_TRUE(sign_in_screen().fill("player@zern.test", "not the password"));
  ASSERT_TRUE(sign_in_screen().submit());
  EXPECT_EQ(sign_in_screen().alert(), "Неверный email или пароль");

  // A refusal with the network's own words, about the second factor: the text as the network
  // wrote it, the hint, and the site button marked.
  const auto problem =
      zern::test::CannedReply::problem(403, "Forbidden", "Для этого аккаунта включена 2FA");
  network_->server().fault(
      zern::test::kTokenPath,
      zern::test::Fault{
          .status = problem.status, .body = problem.body, .content_type = problem.content_type});
  ASSERT_TRUE(sign_in_screen().submit());
  EXPECT_TRUE(sign_in_screen().alert_has("2FA"));
  EXPECT_EQ(sign_in_screen().alert(),
            "Для этого аккаунта включена 2FA Для входа с кодом из приложения нажми «Войти через "
            "сайт».");
  EXPECT_TRUE(sign_in_screen().site_hinted());
  shot("sign-in-error-day");
}

TEST_F(PageFlowTest, PasswordSignInShowsTheMainLayout) {
  ASSERT_NO_FATAL_FAILURE(on_sign_in("tfg"));
  const auto player = ApiNetwork::default_account();
  ASSERT_TRUE(sign_in_screen().fill(player.email, player.password));
  ASSERT_TRUE(sign_in_screen().submit());
  EXPECT_EQ(account().name(), player.nickname);
  EXPECT_EQ(title_bar().version(), "Лаунчер 0.2.9");
  EXPECT_EQ(tabs().selected(), "t-home");
  shot("main-day");
  expect_islands(2);
  expect_zones_on_top("main");
}

TEST_F(PageFlowTest, DraggingTheTopEdgeMakesTheWindowTaller) {
  ASSERT_NO_FATAL_FAILURE(begin());
  ASSERT_TRUE(zern::test::has_xtest(x11_));
  ASSERT_EQ(launcher_windows().size(), 1u);
  const Window window = launcher_windows()[0].id;
  // Room above the window for the drag.
  ASSERT_EQ(http("POST", page().url() + "/window/rect", json{{"x", 200}, {"y", 200}}).status, 200);
  ASSERT_TRUE(wait_until([&] { return zern::test::window_geometry(x11_, window).y == 200; }));
  const zern::test::WindowGeometry before = zern::test::window_geometry(x11_, window);
  const json middle = title_bar().top_zone_middle();
  ASSERT_TRUE(middle.is_array()) << middle.dump();
  const int x = before.x + middle[0].get<int>();
  const int y = before.y + middle[1].get<int>();

  zern::test::pointer_to(x11_, x, y);
  ASSERT_TRUE(title_bar().top_zone_hovered());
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
  EXPECT_TRUE(zern::test::holds(page(), "innerHeight === " + std::to_string(taller)));
  const zern::test::WindowGeometry after = zern::test::window_geometry(x11_, window);
  EXPECT_EQ(after.height, taller);
  EXPECT_EQ(after.y + after.height, before.y + before.height) << "the bottom edge stays";
  EXPECT_EQ(after.width, before.width);

  // Back to the size the other steps expect.
  ASSERT_TRUE(zern::test::resize_window(page(), 1180, 720));
  ASSERT_TRUE(zern::test::holds(page(), "innerHeight === 720"));
}

TEST_F(PageFlowTest, TheMemorySliderIsWrittenAbout600msLater) {
  ASSERT_NO_FATAL_FAILURE(signed_in("tfg"));
  ASSERT_TRUE(tabs().click("settings"));
  ASSERT_TRUE(settings().shown());
  shot("settings-day");
  const long ram = settings_file()["ram_mb"].get<long>();  // as stored now
  ASSERT_LE(ram + 512, settings().memory_max())
      << "the machine allows too little memory for this step";

  // The save cannot come before its delay, however slow the machine: the file is seen changed
  // no earlier than the delay after the key press.
  settings().watch_saved();
  const auto pressed = Clock::now();
  ASSERT_TRUE(settings().memory_up());
  ASSERT_TRUE(wait_until([&] { return settings_file()["ram_mb"] == ram + 512; }));
  EXPECT_GE(Clock::now() - pressed, std::chrono::milliseconds(600));
  EXPECT_TRUE(settings().saved_shown());
}

// A field saved on blur, typed into and left by a click on another tab at once: the click's
// press takes the focus (the blur starts the save) and the tab changes only once that save went
// through. A refused value keeps the settings open with the refusal shown.
TEST_F(PageFlowTest, AFieldLeftByAClickOnATabIsSavedBeforeTheTabChanges) {
  ASSERT_NO_FATAL_FAILURE(signed_in("tfg"));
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
      {SettingsScreen::kApi, "http://127.0.0.1:1", kHttpRefusal, "home", "api_base",
       network_->url()},
      {SettingsScreen::kApi, network_->url(), "", "home", "api_base", network_->url()},
      {SettingsScreen::kDataDir, "/etc", "Недопустимая папка игры", "servers", "data_dir", nullptr},
      {SettingsScreen::kDataDir, games, "", "servers", "data_dir", games},
      {SettingsScreen::kDataDir, "", "", "mods", "data_dir", nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.field) + " = \"" + step.value + "\"");
    if (tabs().selected() != "t-settings") {
      ASSERT_TRUE(tabs().click("settings"));
      ASSERT_TRUE(tabs().selected_is("settings"));
    }
    ASSERT_TRUE(settings().open_developer());
    ASSERT_TRUE(page().replace_text(step.field, step.value));
    ASSERT_TRUE(tabs().click(step.tab));
    if (!step.refusal.empty()) {
      EXPECT_TRUE(settings().refusal_is("Не удалось сохранить: " + step.refusal))
          << settings().refusal();
      two_frames();
      EXPECT_EQ(tabs().selected(), "t-settings");
      shot(std::string("settings-refused-") + step.setting + "-day");
    } else {
      EXPECT_TRUE(tabs().selected_is(step.tab));
      EXPECT_TRUE(settings().refusal_none_now());
    }
    EXPECT_EQ(settings_file()[step.setting], step.stored);
  }
}

TEST_F(PageFlowTest, SignOutAsksAndEscapeCancels) {
  ASSERT_NO_FATAL_FAILURE(signed_in("tfg"));
  ASSERT_TRUE(account().sign_out());
  ASSERT_TRUE(dialog().settled());
  EXPECT_EQ(dialog().title(), "Выйти из аккаунта?");
  // How the dialog came in: each animated property of its entrance with its duration in the
  // engine's own reading of the style sheet.
  EXPECT_EQ(dialog().entrance(), json({{"opacity", "0.3s"}, {"transform", "0.4s"}}));
  EXPECT_EQ(zern::test::color_scheme(page()), json({"dark", "dark"}));
  shot("confirm-day");
  ASSERT_TRUE(page().press(key::kEscape));
  ASSERT_TRUE(dialog().closed());
  EXPECT_EQ(account().name(), ApiNetwork::default_account().nickname);
}

TEST_F(PageFlowTest, TheNightThemeSwitchChangesTheWorldAtOnce) {
  ASSERT_NO_FATAL_FAILURE(signed_in("tfg"));
  ASSERT_TRUE(tabs().click("settings"));
  ASSERT_TRUE(settings().toggle_night());
  EXPECT_TRUE(zern::test::world_is(page(), "rpg"));
  EXPECT_EQ(zern::test::eval(page(), "localStorage.getItem('zern.world')"), "rpg");
  shot("settings-night");
}

TEST_F(PageFlowTest, SignOutAfterConfirmationShowsTheSignInScreen) {
  ASSERT_NO_FATAL_FAILURE(signed_in("rpg"));
  ASSERT_TRUE(account().sign_out());
  ASSERT_TRUE(dialog().settled());
  ASSERT_TRUE(dialog().confirm());
  ASSERT_TRUE(sign_in_screen().shown());
  EXPECT_TRUE(toast().none_now());
  shot("sign-in-night");
  expect_islands(2);
}

TEST_F(PageFlowTest, BrowserSignInThroughTheDesktopsBrowser) {
  ASSERT_NO_FATAL_FAILURE(on_sign_in("rpg"));
  fs::remove(browser_log_);
  ASSERT_TRUE(sign_in_screen().sign_in_by_site());
  EXPECT_EQ(sign_in_screen().waiting().rfind("Заверши вход в открывшемся браузере", 0), 0u);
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

  EXPECT_EQ(account().name(), ApiNetwork::default_account().nickname);
  shot("main-night");
}

TEST_F(PageFlowTest, TitleBarButtonsMinimiseMaximiseAndClose) {
  ASSERT_NO_FATAL_FAILURE(signed_in("rpg"));
  ASSERT_EQ(launcher_windows().size(), 1u);
  const Window window = launcher_windows()[0].id;

  ASSERT_TRUE(title_bar().press("maximize"));
  EXPECT_TRUE(title_bar().maximize_label_is("Восстановить размер"));
  EXPECT_EQ(page().get("/window/rect").body["value"]["width"], 1600);
  shot("main-maximised-night");
  ASSERT_TRUE(title_bar().press("maximize"));
  EXPECT_TRUE(title_bar().maximize_label_is("Развернуть"));
  EXPECT_EQ(page().get("/window/rect").body["value"]["width"], 1180);
  // The page lays itself out at the restored width before the next click is aimed.
  ASSERT_TRUE(zern::test::holds(page(), "innerWidth === 1180"));

  ASSERT_TRUE(title_bar().press("minimize"));
  EXPECT_TRUE(wait_until([&] { return !wm_->iconify_requests().empty(); }));
  EXPECT_EQ(wm_->iconify_requests(), std::vector<Window>{window});

  EXPECT_EQ(zern::test::csp_violations(page()), json::array());
  close_window();
}

TEST_F(PageFlowTest, ARestartRestoresTheSessionAndTheNight) {
  // The player closed the launcher signed in, at night.
  ASSERT_NO_FATAL_FAILURE(closed_signed_in("rpg"));
  // The refresh waits until the test has seen the start screen.
  const auto refresh = std::make_shared<zern::test::Gate>();
  network_->server().clear_faults();
  network_->server().fault(zern::test::kTokenPath, zern::test::Fault{.hold = refresh});
  start_launcher();
  EXPECT_EQ(sign_in_screen().starting(), "Проверяем вход…");
  EXPECT_EQ(zern::test::world(page()), "rpg");
  expect_zones_on_top("start");
  shot("start-night");
  // The same screen in the day world, for the picture only.
  zern::test::picture_world(page(), "tfg");
  shot("start-day");
  zern::test::picture_world(page(), "rpg");
  refresh->open();

  EXPECT_EQ(account().name(), ApiNetwork::default_account().nickname);
  EXPECT_EQ(zern::test::world(page()), "rpg");
  ASSERT_TRUE(tabs().click("settings"));
  ASSERT_TRUE(settings().night_on());

  // Sign out for good: the stored sign-in leaves the key store with it.
  ASSERT_TRUE(account().sign_out());
  ASSERT_TRUE(dialog().settled());
  shot("confirm-night");
  ASSERT_TRUE(dialog().confirm());
  ASSERT_TRUE(sign_in_screen().shown());
  EXPECT_EQ(zern::test::csp_violations(page()), json::array());
}

}  // namespace
