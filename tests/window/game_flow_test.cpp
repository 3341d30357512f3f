// The launcher's road from an install to the game in the real window, driven as a player
// drives it, against the fake network with a signed pack, the Java runtime archive, the game
// maker's services and the test game: install to the end, play and follow the game's log, a
// game that runs out of memory and its crash dialog, screenshots and the viewer, and optional
// mods that survive an update. The installed states, the mods screen and the viewer are saved
// as screenshots, day and night, at 1180 and 960 pixels wide.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_network/fake_server.h"
#include "game_flow.h"
#include "tiny_png.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using zern::test::kJourneyMap;
using zern::test::kUsualJvmArgs;
using zern::test::wait_until;

class GameFlowTest : public zern::test::GameFlow {
 protected:
  // Signed in, with "tfg" 1.0.0 installed and ready on the home screen, no dialog open and
  // the usual JVM arguments. A world that offers another release is replaced.
  static void ready_to_play() {
    begin(/*anew=*/published_ != "1.0.0");
    if (!account().signed_in()) sign_in();
    if (crash().open_now()) {
      ASSERT_TRUE(crash().close());
      ASSERT_TRUE(dialog().closed());
    }
    if (const json saved = settings_file();
        !saved.is_object() || saved.value("jvm_args", "") != kUsualJvmArgs)
      type_jvm_args(kUsualJvmArgs, /*replace=*/true, kUsualJvmArgs);
    open_tab("home");
    ASSERT_EQ(home().title(), "TerraFirmaGreg");
    if (home().action() != "Играть") {
      ASSERT_TRUE(home().play());
      ASSERT_TRUE(home().action_is("Играть", 180s)) << home().state();
      ASSERT_TRUE(toast().gone_away());
    }
  }

  // The player asks for more heap than any machine can reserve and plays: the crash dialog
  // opens and rises into place.
  static void crash_the_game() {
    type_jvm_args(" -Xmx1000000g", /*replace=*/false, std::string(kUsualJvmArgs) + " -Xmx1000000g");
    open_tab("home");
    ASSERT_TRUE(home().play());
    ASSERT_TRUE(crash().shown(60s)) << home().alert() << " / " << home().game_log();
    ASSERT_TRUE(dialog().settled());
  }

  // The crash dialog is open; the one the previous step left open is taken as it is.
  static void crash_dialog_open() {
    begin();
    if (crash().open_now()) return;
    ready_to_play();
    crash_the_game();
  }
};

TEST_F(GameFlowTest, InstallToTheEndThenPlayFollowsTheGamesLog) {
  // Nothing installed yet.
  ASSERT_NO_FATAL_FAILURE(begin(/*anew=*/true));
  ASSERT_NO_FATAL_FAILURE(sign_in());
  open_tab("home");
  ASSERT_EQ(home().action(), "Установить · 32 МБ");
  ASSERT_TRUE(home().play());
  // Java, the game and Forge (its installer runs on a real JVM) come after the pack.
  ASSERT_TRUE(toast().says("Сборка «TerraFirmaGreg» обновлена", 180s));
  ASSERT_TRUE(home().action_is("Играть", 20s));
  EXPECT_EQ(home().state(), "Сборка 1.0.0 · готова к запуску");
  EXPECT_EQ(panels().join_label(), "Зайти к Alex на TerraFirmaGreg");
  EXPECT_TRUE(fs::exists(instance() / kJourneyMap));
  ASSERT_TRUE(toast().gone_away());
  shots("home-ready");

  // The game waits for its ticket while the network is slow to answer: it runs meanwhile.
  const size_t tickets = world_->api.issued_tickets().size();
  world_->api.server().fault("/api/v1/game/ticket", zern::test::Fault{.stall = 12s});
  ASSERT_TRUE(home().play());
  EXPECT_EQ(home().action(), "Игра запущена");
  EXPECT_TRUE(home().action_disabled_now());
  ASSERT_TRUE(home().game_log_has("out: game starting", 60s));
  EXPECT_TRUE(home().game_log_has("[ZERN] игра запросила билет входа", 20s));
  // No friend can be joined meanwhile, and the launcher does not update itself under the game.
  EXPECT_TRUE(panels().no_join_now());
  EXPECT_FALSE(banner().enabled_now());
  shots("home-running");

  // The ticket comes, the game ends cleanly: no dialog, the button comes back.
  ASSERT_TRUE(home().action_is("Играть", 60s));
  EXPECT_TRUE(home().game_log_ends_with("out: bye"));
  EXPECT_TRUE(dialog().none_now());
  EXPECT_EQ(world_->api.issued_tickets().size(), tickets + 1);
  EXPECT_TRUE(banner().enabled_now());
}

TEST_F(GameFlowTest, AGameOutOfMemoryOpensTheCrashDialog) {
  ASSERT_NO_FATAL_FAILURE(ready_to_play());
  ASSERT_NO_FATAL_FAILURE(crash_the_game());
  EXPECT_EQ(crash().title(), "Игре не хватило памяти");
  EXPECT_EQ(crash().exit_line(), "Игра закрылась. Код: 1.");
  EXPECT_TRUE(crash().log_summary_starts_with("Технический лог · "));
  EXPECT_TRUE(crash().log_has("Could not reserve enough space"));
  ASSERT_TRUE(crash().open_log());
  ASSERT_TRUE(crash().describe("нажал «Играть»"));
  shot("crash-dialog-day");
}

TEST_F(GameFlowTest, SendReportUploadsTheArchive) {
  ASSERT_NO_FATAL_FAILURE(crash_dialog_open());
  const size_t before = world_->api.server().requests_to("/api/v1/feedback").size();
  ASSERT_TRUE(crash().send());
  EXPECT_EQ(crash().sent_line(), "Отчёт с логами отправлен — спасибо!");
  EXPECT_EQ(crash().send_label(), "Отправлено");
  const auto uploads = world_->api.server().requests_to("/api/v1/feedback");
  ASSERT_EQ(uploads.size(), before + 1);
  EXPECT_FALSE(uploads.back().files.empty()) << "no archive in the upload";
}

TEST_F(GameFlowTest, ClosingTheCrashDialogAndPuttingTheMemoryBack) {
  ASSERT_NO_FATAL_FAILURE(crash_dialog_open());
  ASSERT_TRUE(crash().close());
  ASSERT_TRUE(dialog().closed());
  type_jvm_args(kUsualJvmArgs, /*replace=*/true, kUsualJvmArgs);
}

TEST_F(GameFlowTest, ScreenshotsWithBlanksAndCyrillicShowInTheGridAndTheViewer) {
  ASSERT_NO_FATAL_FAILURE(ready_to_play());
  const fs::path shots_dir = instance() / "screenshots";
  fs::create_directories(shots_dir);
  const auto picture = [](uint32_t sky) {
    return zern::test::make_png(192, 108, [sky](int x, int y) -> uint32_t {
      if (y > 70 + (x / 12) % 3) return 0x3F7A2EFFu;
      return (x * 7 + y * 3) % 97 == 0 ? 0xFFFFFFFFu : sky;
    });
  };
  zern::test::write_file(shots_dir / "Мой скриншот 2024-03-05_14.07.33.png", picture(0x5A3A73FFu));
  zern::test::write_file(shots_dir / "снимок.png", picture(0x2C4F8AFFu));
  fs::last_write_time(shots_dir / "снимок.png",
                      fs::last_write_time(shots_dir / "Мой скриншот 2024-03-05_14.07.33.png") - 1h);

  open_tab("mods");
  ASSERT_TRUE(mods().shots_are(2));
  ASSERT_TRUE(mods().shots_loaded(192)) << "a screenshot did not load";
  EXPECT_EQ(mods().shots_count(), "2 скриншота");
  EXPECT_TRUE(mods().first_shot_label_matches("/5 марта.*14:07/"));

  // The optional mods, by title, with the required ones counted.
  EXPECT_EQ(mods().mod_titles(), json::array({"JourneyMap", "Xaero's Minimap"}));
  EXPECT_EQ(mods().enabled(), "2 из 2 включено");
  EXPECT_EQ(mods().required(), "Обязательных модов: 2 — они включены всегда.");
  shots("mods");

  ASSERT_TRUE(mods().open_first_shot());
  ASSERT_TRUE(dialog().settled());
  ASSERT_TRUE(viewer().picture_loaded(192));
  EXPECT_TRUE(viewer().caption_matches("/^1 \\/ 2 · 5 марта/"));
  shots("viewer");
  ASSERT_TRUE(page().press(zern::test::key::kArrowRight));
  EXPECT_TRUE(viewer().caption_is("2 / 2 · снимок.png"));
  ASSERT_TRUE(viewer().next());
  EXPECT_TRUE(viewer().caption_starts_with("1 / 2"));
  ASSERT_TRUE(page().press(zern::test::key::kEscape));
  ASSERT_TRUE(dialog().closed());
}

TEST_F(GameFlowTest, AModSwitchedOffSurvivesAnUpdateAndComesBack) {
  ASSERT_NO_FATAL_FAILURE(ready_to_play());
  open_tab("mods");
  ASSERT_TRUE(mods().toggle("JourneyMap"));
  ASSERT_TRUE(mods().switch_settled_off("JourneyMap"));
  EXPECT_TRUE(wait_until([] {
    return fs::exists(instance() / (std::string(kJourneyMap) + ".disabled")) &&
           !fs::exists(instance() / kJourneyMap);
  }));
  EXPECT_EQ(mods().enabled(), "1 из 2 включено");

  // A new release; the player signs in again and sees it (the tab stays what it was).
  publish_tfg("1.1.0", {world_->tfg->publisher().file("mods/new-mod-2.0.jar", "new mod bytes")});
  sign_out();
  sign_in();
  EXPECT_EQ(tabs().selected(), "t-mods");
  open_tab("home");
  ASSERT_EQ(home().title(), "TerraFirmaGreg");
  EXPECT_TRUE(home().state_starts_with("Вышло обновление 1.0.0 → 1.1.0 · "));
  EXPECT_TRUE(home().action_starts_with("Обновить · "));
  shots("home-outdated");

  ASSERT_TRUE(home().play());
  ASSERT_TRUE(home().action_is("Играть", 120s));
  EXPECT_TRUE(fs::exists(instance() / (std::string(kJourneyMap) + ".disabled")));
  EXPECT_FALSE(fs::exists(instance() / kJourneyMap));

  open_tab("mods");
  ASSERT_TRUE(mods().switch_is("JourneyMap", false));
  ASSERT_TRUE(mods().toggle("JourneyMap"));
  EXPECT_TRUE(wait_until([] { return fs::exists(instance() / kJourneyMap); }));
  EXPECT_TRUE(mods().switch_is("JourneyMap", true));
  open_tab("home");
}

}  // namespace
