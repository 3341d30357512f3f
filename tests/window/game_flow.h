#pragma once

// The launcher's whole world for the game flows: the network with its four servers, the
// panels around the selected server (news, friends, settlement, skins), a newer launcher
// offered under a key the launcher does not trust, and the signed pack of "tfg" whose test game
// runs on the machine's real Java. A suite shares one launcher in that world; each step brings
// it to the state it starts from through the page, or starts a fresh world when that is the
// cheaper way (after a failed step always). The game data lives in a folder whose path has
// blanks and Cyrillic letters; the player prefers reduced motion, so every picture shows a
// settled screen.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_network/api_network.h"
#include "fake_network/update_releases.h"
#include "game_panels.h"
#include "game_world.h"
#include "home_model.h"
#include "page_model.h"
#include "page_steps.h"
#include "support/test_support.h"
#include "webdriver.h"
#include "world_use.h"

// Last: Xlib's macros would otherwise rewrite the headers above.
#include "x11_windows.h"

namespace zern::test {

// The pack of "tfg": a big file that can be slowed down, two optional mods and required ones.
inline const char* const kBigFile = "resourcepacks/zern-textures.zip";
inline const size_t kBigSize = 32u << 20;
inline const char* const kJourneyMap = "mods/journeymap-1.20.1-5.9.18-forge.jar";
inline const char* const kMinimap = "mods/Xaeros_Minimap_23.9.7_Forge_1.20.jar";
// The JVM arguments the world's settings start with.
inline const char* const kUsualJvmArgs = "-XX:+UseSerialGC";

class GameFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::filesystem::create_directories(ZERN_SCREENSHOT_DIR);
    start_world();
  }

  static void TearDownTestSuite() {
    end_world();
    curl_global_cleanup();
  }

  // Every step leaves the page without a content-security-policy violation; a failed one
  // leaves its world to no other step.
  void TearDown() override {
    if (launcher_) {
      EXPECT_EQ(csp_violations(page()), nlohmann::json::array());
    }
    if (HasFailure()) use_.failed();
  }

  // Replaces the world when `anew` and a step has used it, or when a failed step left it.
  static void begin(bool anew = false) {
    if (use_.needs_new(anew)) {
      end_world();
      start_world();
    }
  }

  static void publish_tfg(const std::string& version, std::vector<FileEntry> extra) {
    auto& publisher = world_->tfg->publisher();
    std::vector<FileEntry> files = {
        publisher.file(kBigFile, pattern_bytes(kBigSize, 7)),
        publisher.file("mods/zern-core-1.4.0.jar", "core mod bytes"),
        publisher.file("mods/create-1.20.1-0.5.1.jar", "create mod bytes"),
        publisher.file(kJourneyMap, "journeymap bytes", /*optional=*/true),
        publisher.file(kMinimap, "minimap bytes", /*optional=*/true),
        publisher.file("mods/server-only.jar", "server bytes", false, "server"),
        publisher.file("config/zern.cfg", "key=value\n"),
    };
    files.insert(files.end(), extra.begin(), extra.end());
    world_->tfg->publish(files, version);
    published_ = version;
  }

  static nlohmann::json servers(bool sky_soon) {
    return nlohmann::json::array(
        {GameWorld::server_row("tfg", "TerraFirmaGreg", "live", 34),
         GameWorld::server_row("rpg", "Арканум", "live", 12),
         GameWorld::server_row("classic", "Classic", "maintenance", nullptr),
         GameWorld::server_row("sky", "Skyblock", sky_soon ? "soon" : "live", 0)});
  }

  static const LauncherSession& page() { return *launcher_; }

  static void shot(const std::string& name) { zern::test::shot(page(), ZERN_SCREENSHOT_DIR, name); }

  // The screen as it is now, in both worlds and at both widths; the world the page had is put
  // back at the end. With reduced motion the islands swap at once.
  static void shots(const std::string& name) {
    const std::string before = world(page());
    const std::string other = before == "rpg" ? "tfg" : "rpg";
    auto label = [](const std::string& world) { return world == "rpg" ? "night" : "day"; };
    auto take = [&](const std::string& world, int width) {
      ASSERT_TRUE(resize_window(page(), width, 720));
      // The island renderer lays its islands out again 150 ms after the last resize.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      shot(name + "-" + label(world) + "-" + std::to_string(width));
    };
    take(before, 1180);
    take(before, 960);
    picture_world(page(), other);
    take(other, 960);
    take(other, 1180);
    picture_world(page(), before);
  }

  static void open_tab(const std::string& id) { ASSERT_TRUE(tabs().open(id)); }

  static void select_server(const std::string& id) {
    open_tab("servers");
    ASSERT_TRUE(grid().select(id));
    open_tab("home");
  }

  static void sign_in() {
    ASSERT_TRUE(world_->sign_in(page()));
    ASSERT_EQ(account().name(), ApiNetwork::default_account().nickname);
  }

  static void sign_out() { ASSERT_TRUE(sign_out_confirmed(page())); }

  static nlohmann::json settings_file() {
    return nlohmann::json::parse(read_file(world_->home.data_home / "ZERN" / "settings.json"),
                                 nullptr, false);
  }

  // Types `args` into the JVM arguments field (after what it holds unless `replace`), leaves
  // it, and waits until the settings file holds `stored`.
  static void type_jvm_args(const std::string& args, bool replace, const std::string& stored) {
    open_tab("settings");
    ASSERT_TRUE(SettingsScreen{page()}.open_developer());
    if (replace) {
      ASSERT_TRUE(page().clear(SettingsScreen::kJvmArgs));
    }
    ASSERT_TRUE(page().type(SettingsScreen::kJvmArgs, args));
    ASSERT_TRUE(page().type(SettingsScreen::kJvmArgs, key::kTab));
    ASSERT_TRUE(wait_until([&] {
      const nlohmann::json saved = settings_file();
      return saved.is_object() && saved.value("jvm_args", "") == stored;
    }));
  }

  static std::filesystem::path instance() { return world_->data / "instances" / "tfg"; }

  static Tabs tabs() { return {page()}; }
  static Account account() { return {page()}; }
  static Dialog dialog() { return {page()}; }
  static HomeScreen home() { return {page()}; }
  static DownloadBar bar() { return {page()}; }
  static HomePanels panels() { return {page()}; }
  static ServersGrid grid() { return {page()}; }
  static ModsScreen mods() { return {page()}; }
  static Viewer viewer() { return {page()}; }
  static CrashDialog crash() { return {page()}; }
  static UpdateBanner banner() { return {page()}; }
  static Toast toast() { return {page()}; }

  static inline GameWorld* world_ = nullptr;
  static inline LauncherSession* launcher_ = nullptr;
  // The version of "tfg" the network offers now.
  static inline std::string published_;

 private:
  static void start_world() {
    ++worlds_;
    world_ = new GameWorld();
    const std::string failed = world_->start(std::filesystem::path("Мои игры") / "ZERN data", true);
    ASSERT_TRUE(failed.empty()) << failed;
    publish_tfg("1.0.0", {});
    serve_panels(*world_);
    // A newer launcher is offered, signed with a key the launcher does not trust: the banner
    // shows it, and the launcher's own attempt to install it fails harmlessly.
    updates_ = new UpdateSigner();
    const UpdateSigner stranger;
    const std::string bundle = make_bundle("not a launcher");
    const std::string feed = publish_release(world_->net.host(), "0.2.10", bundle,
                                             stranger.sign(bundle, release_comment("0.2.10")));
    world_->home.extra_env.push_back("ZERN_TEST_UPDATE_FEED=" + feed);
    world_->home.extra_env.push_back("ZERN_TEST_UPDATE_PUBKEY=" + updates_->pubkey_base64());
    world_->api.set_servers(servers(/*sky_soon=*/false));

    wm_ = new WindowManagerStandIn(world_->home.desktop.display);
    ASSERT_TRUE(wm_->ok());
    launcher_ = new LauncherSession();
    const std::string started = world_->start_launcher(*launcher_, ZERN_LAUNCHER_PATH);
    ASSERT_TRUE(started.empty()) << started;
    ASSERT_TRUE(resize_window(page(), 1180, 720));
    use_.made();
  }

  static void end_world() {
    delete launcher_;
    launcher_ = nullptr;
    if (world_) {
      // The launcher's own account of the run, kept beside the screenshots for a failed step.
      const auto* running = ::testing::UnitTest::GetInstance()->current_test_suite();
      const std::string suite = running ? running->name() : "game";
      const std::filesystem::path logs = std::filesystem::path(ZERN_SCREENSHOT_DIR) /
                                         "game-flow-logs" / (suite + "-" + std::to_string(worlds_));
      std::error_code ec;
      std::filesystem::create_directories(logs, ec);
      const auto overwrite = std::filesystem::copy_options::overwrite_existing;
      std::filesystem::copy_file(world_->home.log, logs / "processes.log", overwrite, ec);
      std::filesystem::copy_file(world_->data / "logs" / "launcher.log", logs / "launcher.log",
                                 overwrite, ec);
    }
    delete wm_;
    wm_ = nullptr;
    delete world_;
    world_ = nullptr;
    delete updates_;
    updates_ = nullptr;
  }

  static inline UpdateSigner* updates_ = nullptr;
  static inline WindowManagerStandIn* wm_ = nullptr;
  static inline int worlds_ = 0;
  static inline WorldUse use_;
};

}  // namespace zern::test
