// The launcher's whole road in the real window, driven as a player drives it, against the fake
// network with a signed pack, the Java runtime archive, the game maker's services and the test
// game: sign in, pick a server, install with the download bar (pause, resume, cancel), play and
// follow the game's log, a game that runs out of memory and its crash dialog, optional mods that
// survive an update, screenshots, and the panels around the selected server. One launcher for the
// whole suite (the steps run in order). Every home state, the servers grid, the mods screen and
// the viewer are saved as screenshots, day and night, at 1180 and 960 pixels wide.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_network/api_network.h"
#include "fake_network/fake_server.h"
#include "fake_network/game_services.h"
#include "fake_network/update_releases.h"
#include "game_world.h"
#include "page_steps.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "tiny_png.h"
#include "webdriver.h"

// Last: Xlib's macros would otherwise rewrite the headers above.
#include "x11_windows.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using zern::FileEntry;
using zern::test::ApiNetwork;
using zern::test::Clock;
using zern::test::js;
using zern::test::LauncherSession;
using zern::test::PackPublisher;

// The pack of "tfg": a big file that can be slowed down, two optional mods and required ones.
const char* const kBigFile = "resourcepacks/zern-textures.zip";
const size_t kBigSize = 32u << 20;
const char* const kJourneyMap = "mods/journeymap-1.20.1-5.9.18-forge.jar";
const char* const kMinimap = "mods/Xaeros_Minimap_23.9.7_Forge_1.20.jar";
const char* const kHostileTitle = "<img src=x onerror=\"window.__pwned=1\">Обновление";

class GameFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    world_ = new zern::test::GameWorld();
    // The game data lives in a folder whose path has blanks and Cyrillic letters. The player
    // prefers reduced motion: the islands stand still, so every picture shows a settled screen.
    // (With the islands animating, WebKitGTK's UI process sometimes died in its allocator, a
    // libpas panic, a little after a WebDriver screenshot; without screenshots it never did.)
    const std::string failed = world_->start(fs::path("Мои игры") / "ZERN data", true);
    ASSERT_TRUE(failed.empty()) << failed;
    publish_tfg("1.0.0", {});
    serve_panels();
    // A newer launcher is offered, signed with a key the launcher does not trust: the banner
    // shows it, and the launcher's own attempt to install it fails harmlessly.
    updates_ = new zern::test::UpdateSigner();
    const zern::test::UpdateSigner stranger;
    const std::string bundle = zern::test::make_bundle("not a launcher");
    const std::string feed =
        zern::test::publish_release(world_->net.host(), "0.2.10", bundle,
                                    stranger.sign(bundle, zern::test::release_comment("0.2.10")));
    world_->home.extra_env.push_back("ZERN_TEST_UPDATE_FEED=" + feed);
    world_->home.extra_env.push_back("ZERN_TEST_UPDATE_PUBKEY=" + updates_->pubkey_base64());
    world_->api.set_servers(servers(/*sky_soon=*/false));

    wm_ = new zern::test::WindowManagerStandIn(world_->home.desktop.display);
    ASSERT_TRUE(wm_->ok());
    fs::create_directories(ZERN_SCREENSHOT_DIR);
    launcher_ = new LauncherSession();
    const std::string started = world_->start_launcher(*launcher_, ZERN_LAUNCHER_PATH);
    ASSERT_TRUE(started.empty()) << started;
    ASSERT_TRUE(zern::test::resize_window(page(), 1180, 720));
  }

  static void TearDownTestSuite() {
    delete launcher_;
    // The launcher's own account of the run, kept beside the screenshots for a failed step.
    const fs::path logs = fs::path(ZERN_SCREENSHOT_DIR) / "game-flow-logs";
    std::error_code ec;
    fs::create_directories(logs, ec);
    fs::copy_file(world_->home.log, logs / "processes.log", fs::copy_options::overwrite_existing,
                  ec);
    fs::copy_file(world_->data / "logs" / "launcher.log", logs / "launcher.log",
                  fs::copy_options::overwrite_existing, ec);
    delete wm_;
    delete world_;
    delete updates_;
    curl_global_cleanup();
  }

  static void publish_tfg(const std::string& version, std::vector<FileEntry> extra) {
    auto& publisher = world_->tfg->publisher();
    std::vector<FileEntry> files = {
        publisher.file(kBigFile, zern::test::pattern_bytes(kBigSize, 7)),
        publisher.file("mods/zern-core-1.4.0.jar", "core mod bytes"),
        publisher.file("mods/create-1.20.1-0.5.1.jar", "create mod bytes"),
        publisher.file(kJourneyMap, "journeymap bytes", /*optional=*/true),
        publisher.file(kMinimap, "minimap bytes", /*optional=*/true),
        publisher.file("mods/server-only.jar", "server bytes", false, "server"),
        publisher.file("config/zern.cfg", "key=value\n"),
    };
    files.insert(files.end(), extra.begin(), extra.end());
    world_->tfg->publish(files, version);
  }

  static json servers(bool sky_soon) {
    using World = zern::test::GameWorld;
    return json::array({World::server_row("tfg", "TerraFirmaGreg", "live", 34),
                        World::server_row("rpg", "Арканум", "live", 12),
                        World::server_row("classic", "Classic", "maintenance", nullptr),
                        World::server_row("sky", "Skyblock", sky_soon ? "soon" : "live", 0)});
  }

  static void serve_panels() {
    // rpg has a release that is never installed here; sky has none yet.
    world_->api.set_pack_latest("rpg", "stable",
                                json{{"server", "rpg"},
                                     {"version", "3.0.0"},
                                     {"channel", "stable"},
                                     {"manifest_url", world_->net.url("packs/rpg/manifest.json")},
                                     {"manifest_sha256", std::string(64, 'a')},
                                     {"signature", "AAAA"},
                                     {"total_size", 1288490189},
                                     {"published_at", "2026-02-01T10:00:00Z"}});
    world_->api.set_pack_latest(
        "classic", "stable",
        json{{"server", "classic"},
             {"version", "0.9.0"},
             {"channel", "stable"},
             {"manifest_url", world_->net.url("packs/classic/manifest.json")},
             {"manifest_sha256", std::string(64, 'b')},
             {"signature", "AAAA"},
             {"total_size", 367001600},
             {"published_at", "2026-02-01T10:00:00Z"}});
    world_->api.set_news("news", json::array({
                                     {{"slug", "season-3"},
                                      {"title", "Третий сезон TerraFirmaGreg"},
                                      {"published_at", "2026-03-05T12:00:00Z"},
                                      {"kind", "news"},
                                      {"server_tag", "tfg"}},
                                     {{"slug", "hostile"},
                                      {"title", kHostileTitle},
                                      {"published_at", "not a date"},
                                      {"kind", "changelog"}},
                                     {{"slug", "arcane-open"},
                                      {"title", "Арканум открывает двери"},
                                      {"published_at", "2026-02-20T09:30:00Z"},
                                      {"kind", "news"},
                                      {"server_tag", "RPG"}},
                                     {{"slug", "fourth"},
                                      {"title", "Не показывается"},
                                      {"published_at", "2026-01-01T00:00:00Z"},
                                      {"kind", "news"}},
                                 }));
    const auto player = ApiNetwork::default_account();
    const std::string friend_uuid = "7d2c1a90-3b1e-4f7a-9c55-0a1b2c3d4e5f";
    world_->api.set_friends(json{
        {"friends",
         json::array({
             {{"user_id", "u2"},
              {"nickname", "Alex"},
              {"uuid", friend_uuid},
              {"presence",
               {{"state", "ingame"}, {"server_id", "tfg"}, {"server_name", "TerraFirmaGreg"}}}},
             {{"user_id", "u3"},
              {"nickname", "Вика"},
              {"uuid", "00000000-0000-0000-0000-000000000003"},
              {"presence", {{"state", "launcher"}}}},
             {{"user_id", "u4"},
              {"nickname", "Notch"},
              {"uuid", "00000000-0000-0000-0000-000000000004"},
              {"presence", {{"state", "offline"}, {"last_seen", "2020-01-01T00:00:00Z"}}}},
             {{"user_id", "u5"},
              {"nickname", "Mystery"},
              {"uuid", "00000000-0000-0000-0000-000000000005"},
              {"presence", {{"state", "afk"}, {"last_seen", "yesterday-ish"}}}},
         })},
        {"incoming", json::array({{{"user_id", "u9"}}, {{"user_id", "u10"}}})}});
    world_->api.set_settlement(
        "tfg",
        json{{"settlement",
              {{"id", "north haven/1"},
               {"name", "Северная Гавань"},
               {"banner", {{"tinct", 1}, {"div", 3}, {"charge", 13}}},
               {"viewer_role", "treasurer"},
               {"member_count", 21},
               {"level", 4},
               {"progress",
                {{"score", 1250}, {"need", 1000}, {"next_need", 2000}, {"level_progress", 0.25}}},
               {"allies", json::array({{{"name", "Ривервуд"}},
                                       {{"name", "Гленмор"}, {"banner", {{"metal", 1}}}},
                                       {{"name", "Эш"}}})},
               {"votes",
                json::array(
                    {{{"title", "Налог на шерсть"}, {"closes_at", "2026-04-02T18:00:00Z"}},
                     {{"title", "Новая стена"}, {"closes_at", "2026-04-03T18:00:00Z"}}})}}}});
    for (const auto& [uuid, hue] : {std::pair{player.uuid, 0u}, {friend_uuid, 1u}})
      world_->api.set_skin_png(uuid, skin_png(hue));
  }

  // A skin whose face is one colour, with dark eyes: enough to tell it from the default head.
  static std::string skin_png(unsigned hue) {
    return zern::test::make_png(64, 64, [hue](int x, int y) -> uint32_t {
      if (x >= 8 && x < 16 && y >= 8 && y < 16) {
        if (y == 12 && (x == 10 || x == 13)) return 0x202040FFu;
        return hue == 0 ? 0x6FCF7AFFu : 0xD98A5CFFu;
      }
      return 0;
    });
  }

  static const LauncherSession& page() { return *launcher_; }

  static void shot(const std::string& name) { zern::test::shot(page(), ZERN_SCREENSHOT_DIR, name); }

  static std::string text_of(const std::string& css) { return zern::test::text_of(page(), css); }
  static bool exists(const std::string& css,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return zern::test::exists(page(), css, limit);
  }
  static bool gone(const std::string& css) {
    return page().wait_for("document.querySelector(" + js(css) + ") === null") == true;
  }
  static bool holds(const std::string& expression,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return page().wait_for(expression, limit) == true;
  }
  static json eval(const std::string& expression) {
    return page().run_async("done(" + expression + ");");
  }

  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(25ms);
    }
    return true;
  }

  // The screen as it is now, in both worlds and at both widths; the world the page had is put
  // back at the end. Only the pictures change the world here; the player's switch is tested by
  // the settings flow.
  static void shots(const std::string& name) {
    const std::string before = zern::test::world(page());
    const std::string other = before == "rpg" ? "tfg" : "rpg";
    auto label = [](const std::string& world) { return world == "rpg" ? "night" : "day"; };
    auto take = [&](const std::string& world, int width) {
      ASSERT_TRUE(zern::test::resize_window(page(), width, 720));
      // The island renderer lays its islands out again 150 ms after the last resize.
      std::this_thread::sleep_for(250ms);
      shot(name + "-" + label(world) + "-" + std::to_string(width));
    };
    take(before, 1180);
    take(before, 960);
    set_world(other);
    take(other, 960);
    take(other, 1180);
    set_world(before);
  }

  static void set_world(const std::string& world) {
    // With reduced motion the islands swap at once.
    page().run_async("document.documentElement.setAttribute('data-server', " + js(world) +
                     "); done(0);");
  }

  static void open_tab(const std::string& id) {
    ASSERT_TRUE(page().click("#t-" + id));
    ASSERT_TRUE(exists("#t-" + id + "[aria-selected=true]"));
    ASSERT_TRUE(holds("!document.querySelector('[data-panel=" + id + "]').hidden"));
  }

  static void select_server(const std::string& id) {
    open_tab("servers");
    ASSERT_TRUE(page().click("[data-pack=" + id + "] button[aria-pressed=false]"));
    ASSERT_TRUE(exists("[data-pack=" + id + "].sel"));
    open_tab("home");
  }

  // The banner's "Обновить и перезапустить" can be pressed (not while a game or an update runs).
  static bool update_offered() {
    return eval("!document.querySelector('.upd-banner button').disabled") == true;
  }

  static std::string home_state() { return text_of("[data-home-state]"); }
  static std::string home_button() { return text_of("[data-home-play]"); }

  static size_t servers_requests() {
    return world_->api.server().requests_to("/api/v1/servers").size();
  }

  static void sign_in() {
    ASSERT_TRUE(world_->sign_in(page()));
    ASSERT_EQ(text_of(".me-name"), ApiNetwork::default_account().nickname);
  }

  static void sign_out() {
    ASSERT_TRUE(page().click(".me-out"));
    ASSERT_TRUE(zern::test::dialog_settled(page()));
    ASSERT_TRUE(page().click("dialog [data-confirm]"));
    ASSERT_TRUE(exists(".l-login"));
  }

  static fs::path instance() { return world_->data / "instances" / "tfg"; }

  static inline zern::test::GameWorld* world_ = nullptr;
  static inline zern::test::UpdateSigner* updates_ = nullptr;
  static inline zern::test::WindowManagerStandIn* wm_ = nullptr;
  static inline LauncherSession* launcher_ = nullptr;
};

TEST_F(GameFlowTest, SignInShowsTheFirstOpenServerWithTheNetworkAroundIt) {
  ASSERT_EQ(eval("matchMedia('(prefers-reduced-motion: reduce)').matches"), true);
  sign_in();
  EXPECT_EQ(text_of(".upd-banner span"), "Вышла версия лаунчера 0.2.10");
  EXPECT_TRUE(update_offered());
  ASSERT_EQ(text_of(".fc-title"), "TerraFirmaGreg");
  EXPECT_EQ(home_state(), "Сборка 1.0.0 ещё не установлена · 32 МБ");
  EXPECT_EQ(home_button(), "Установить · 32 МБ");
  EXPECT_EQ(text_of(".l-feature .pill"), "34 онлайн");

  // News: three cards of four, the hostile title as text, a date only where it parses.
  ASSERT_TRUE(holds("document.querySelectorAll('.l-news article').length === 3"));
  EXPECT_EQ(eval("[...document.querySelectorAll('.news-title')].map((t) => t.textContent)"),
            json::array({"Третий сезон TerraFirmaGreg", kHostileTitle, "Арканум открывает двери"}));
  EXPECT_EQ(eval("document.querySelectorAll('.l-news img').length"), 0);
  EXPECT_EQ(eval("window.__pwned === undefined"), true);
  EXPECT_EQ(eval("document.querySelectorAll('.news-date').length"), 2);
  EXPECT_EQ(eval("document.querySelector('.l-news a').getAttribute('href')"),
            world_->api.url() + "/news/season-3");

  // Friends in presence order, the join button for the friend on this server, the requests.
  ASSERT_TRUE(exists(".fr-row"));
  EXPECT_EQ(eval("[...document.querySelectorAll('.fr-main b')].map((b) => b.textContent)"),
            json::array({"Alex", "Вика", "Notch", "Mystery"}));
  // Nothing to join with while the pack is not installed.
  EXPECT_EQ(eval("document.querySelector('.fr-row .btn')"), nullptr);
  EXPECT_EQ(eval("document.querySelectorAll('.fr-row:last-child small')[0].textContent"),
            "не в сети");
  EXPECT_EQ(text_of(".fr-req-n"), "2");

  // The settlement, built from elements; its site link with the id as one segment.
  ASSERT_TRUE(exists(".lc-top"));
  EXPECT_EQ(text_of(".lc-name small"), "Казначей · 21 житель");
  EXPECT_EQ(eval("document.querySelectorAll('.lc-allies .ally').length"), 2);
  EXPECT_EQ(eval("document.querySelector('.l-city > a.linkbtn').getAttribute('href')"),
            world_->api.url() + "/settlement/north%20haven%2F1");

  // The player's own head carries the skin the network has for them.
  ASSERT_TRUE(
      holds("getComputedStyle(document.querySelector('.me-head')).backgroundImage"
            ".split('url(').length === 5"));
  shots("home-missing");
  // The panels under the fold: the friends and the settlement.
  page().run_async("document.querySelector('[data-panel=home]').scrollTop = 1e6; done(0);");
  shots("home-panels");
  page().run_async("document.querySelector('[data-panel=home]').scrollTop = 0; done(0);");
}

TEST_F(GameFlowTest, TheServersGridShowsEveryServerWithItsAction) {
  open_tab("servers");
  ASSERT_TRUE(holds("document.querySelectorAll('.l-srv .l-card').length === 4"));
  EXPECT_EQ(text_of("[data-pack=tfg] [data-primary]"), "Установить · 32 МБ");
  EXPECT_EQ(text_of("[data-pack=rpg] [data-primary]"), "Установить · 1,2 ГБ");
  EXPECT_EQ(text_of("[data-pack=classic] [data-primary]"), "Техработы");
  EXPECT_EQ(text_of("[data-pack=classic] [data-why]"), "Идут технические работы. Загляни позже.");
  EXPECT_EQ(text_of("[data-pack=sky] [data-pack-text]"), "Сборка ещё не опубликована");
  EXPECT_EQ(text_of("[data-pack=tfg] .sel-badge"), "На главной");
  EXPECT_EQ(eval("document.querySelector('[data-pack=tfg] .facts').textContent"),
            "Игроки 34/200Пинг —Minecraft 1.20.1");
  // Every mini island is drawn at its displayed size.
  ASSERT_TRUE(
      holds("[...document.querySelectorAll('canvas[data-mini]')].every((c) =>"
            " c.dataset.done === '1')"));
  shots("servers");
}

TEST_F(GameFlowTest, MaintenanceOffersNothing) {
  select_server("classic");
  EXPECT_EQ(home_state(), "Идут технические работы. Загляни позже.");
  EXPECT_EQ(home_button(), "Техработы");
  EXPECT_EQ(eval("document.querySelector('[data-home-play]').disabled"), true);
  EXPECT_EQ(text_of(".l-feature .pill"), "техработы");
  shots("home-maintenance");
  select_server("tfg");
}

TEST_F(GameFlowTest, InstallShowsTheBarPauseStopsTheBytesAndCancelShowsNothing) {
  // The manifest waits, so the bar has nothing to count yet.
  world_->net.host().set_faults(world_->tfg->manifest_path(),
                                zern::test::FileFaults{.head_stall = -1ms});
  // The big file comes slowly, so the bar can be watched.
  const std::string big =
      PackPublisher::blob_path(zern::sha256_hex(zern::test::pattern_bytes(kBigSize, 7)));
  world_->net.host().set_faults(
      big, zern::test::FileFaults{.throttle_chunk = 64 * 1024, .throttle_delay = 50ms});
  ASSERT_EQ(home_button(), "Установить · 32 МБ");
  ASSERT_TRUE(page().click("[data-home-play]"));
  ASSERT_TRUE(exists(".l-feature [data-upd]"));
  EXPECT_EQ(text_of(".dl-head b"), "Скачиваем сборку");
  EXPECT_EQ(text_of(".dl-foot"), "Обычно это занимает несколько минут");
  EXPECT_TRUE(exists(".l-feature .bar.bar-ind"));
  EXPECT_FALSE(update_offered()) << "the launcher update would cut the pack update off";
  EXPECT_EQ(home_state(), "Обновляем сборку до 1.0.0");
  shots("home-updating-indeterminate");

  // The manifest comes: the bar counts the bytes and moves.
  world_->net.host().release_stalls();
  ASSERT_TRUE(exists(".l-feature [data-p]"));
  const auto percent = [] {
    const json p = eval("parseInt(document.querySelector('.l-feature [data-p]')?.textContent)");
    return p.is_number() ? p.get<int>() : -1;
  };
  const int first = percent();
  ASSERT_TRUE(wait_until([&] { return percent() > first; })) << "the bar never moved";
  EXPECT_TRUE(
      holds("/ из .* · [0-9,]+ МБ\\/с$/.test("
            "document.querySelector('.l-feature .dl-foot').textContent)"));

  // Pause: the launcher stops reading, so the host soon stops sending.
  ASSERT_TRUE(page().click(".l-feature [data-pause]"));
  EXPECT_EQ(text_of(".l-feature .dl-head b"), "Пауза");
  EXPECT_EQ(text_of(".l-feature [data-pause]"), "Продолжить");
  // What the socket buffers still took settles within seconds; then nothing more is read.
  uint64_t sent = world_->net.host().bytes_sent();
  auto quiet_since = Clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        const uint64_t now = world_->net.host().bytes_sent();
        if (std::exchange(sent, now) != now) quiet_since = Clock::now();
        return Clock::now() - quiet_since > 2500ms;
      },
      20s))
      << "the host kept sending while paused";
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(world_->net.host().bytes_sent(), sent) << "bytes were read while paused";
  EXPECT_LT(sent, kBigSize);
  EXPECT_TRUE(holds("!/МБ\\/с/.test(document.querySelector('.l-feature .dl-foot').textContent)"));
  shots("home-paused");

  // Resume: the bytes flow again.
  ASSERT_TRUE(page().click(".l-feature [data-pause]"));
  EXPECT_EQ(text_of(".l-feature [data-pause]"), "Пауза");
  EXPECT_TRUE(wait_until([&] { return world_->net.host().bytes_sent() > sent; }, 10s));
  shots("home-updating");

  // Cancel: nothing is shown, and the list is asked again.
  const size_t asked = servers_requests();
  ASSERT_TRUE(page().click(".l-feature [data-cancel]"));
  ASSERT_TRUE(gone(".l-feature [data-upd]"));
  EXPECT_TRUE(wait_until([&] { return servers_requests() > asked; }));
  EXPECT_EQ(home_button(), "Установить · 32 МБ");
  EXPECT_EQ(eval("document.querySelector('.alert') === null"), true);
  EXPECT_EQ(eval("document.querySelector('.toast') === null"), true);
  EXPECT_TRUE(update_offered());
  world_->net.host().clear_faults(big);
}

TEST_F(GameFlowTest, InstallToTheEndThenPlayFollowsTheGamesLog) {
  ASSERT_TRUE(page().click("[data-home-play]"));
  // Java, the game and Forge (its installer runs on a real JVM) come after the pack.
  ASSERT_TRUE(
      holds("document.querySelector('.toast')?.textContent ==="
            " 'Сборка «TerraFirmaGreg» обновлена'",
            180s));
  ASSERT_TRUE(holds("document.querySelector('[data-home-play]')?.textContent === 'Играть'"));
  EXPECT_EQ(home_state(), "Сборка 1.0.0 · готова к запуску");
  EXPECT_EQ(eval("document.querySelector('.fr-row .btn')?.getAttribute('aria-label')"),
            "Зайти к Alex на TerraFirmaGreg");
  EXPECT_TRUE(fs::exists(instance() / kJourneyMap));
  ASSERT_TRUE(gone(".toast"));
  shots("home-ready");

  // The game waits for its ticket while the network is slow to answer: it runs meanwhile.
  world_->api.server().fault("/api/v1/game/ticket", zern::test::Fault{.stall = 12s});
  ASSERT_TRUE(page().click("[data-home-play]"));
  EXPECT_EQ(home_button(), "Игра запущена");
  EXPECT_EQ(eval("document.querySelector('[data-home-play]').disabled"), true);
  ASSERT_TRUE(
      holds("document.querySelector('[data-game-log]')?.textContent"
            ".includes('out: game starting')",
            60s));
  EXPECT_TRUE(
      holds("document.querySelector('[data-game-log]').textContent"
            ".includes('[ZERN] игра запросила билет входа')"));
  // No friend can be joined meanwhile, and the launcher does not update itself under the game.
  EXPECT_EQ(eval("document.querySelector('.fr-row .btn') === null"), true);
  EXPECT_FALSE(update_offered());
  shots("home-running");

  // The ticket comes, the game ends cleanly: no dialog, the button comes back.
  ASSERT_TRUE(holds("document.querySelector('[data-home-play]')?.textContent === 'Играть'", 60s));
  EXPECT_TRUE(holds("document.querySelector('[data-game-log]').textContent.endsWith('out: bye')"));
  EXPECT_EQ(eval("document.querySelector('dialog') === null"), true);
  EXPECT_EQ(world_->api.issued_tickets().size(), 1u);
  EXPECT_TRUE(update_offered());
}

TEST_F(GameFlowTest, AGameOutOfMemoryOpensTheCrashDialog) {
  // The player asks for more heap than any machine can reserve.
  open_tab("settings");
  ASSERT_TRUE(page().click("details.set-dev summary"));
  ASSERT_TRUE(page().type("#set-jvm", " -Xmx1000000g"));
  ASSERT_TRUE(page().type("#set-jvm", zern::test::key::kTab));
  ASSERT_TRUE(wait_until([] {
    const json saved = json::parse(
        zern::test::read_file(world_->home.data_home / "ZERN" / "settings.json"), nullptr, false);
    return saved.is_object() && saved.value("jvm_args", "").find("1000000g") != std::string::npos;
  }));
  open_tab("home");
  ASSERT_TRUE(page().click("[data-home-play]"));
  ASSERT_TRUE(exists("dialog.dlg-crash[open]", 60s))
      << text_of(".l-news-wrap .alert") << " / " << text_of("[data-game-log]");
  ASSERT_TRUE(zern::test::dialog_settled(page()));
  EXPECT_EQ(text_of(".dlg-crash h2"), "Игре не хватило памяти");
  EXPECT_EQ(text_of(".dlg-crash .dlg-exit"), "Игра закрылась. Код: 1.");
  EXPECT_TRUE(
      holds("document.querySelector('.dlg-log summary').textContent"
            ".startsWith('Технический лог · ')"));
  EXPECT_TRUE(
      holds("document.querySelector('.dlg-log pre').textContent"
            ".includes('Could not reserve enough space')"));
  ASSERT_TRUE(page().click(".dlg-log summary"));
  ASSERT_TRUE(page().type(".dlg-crash textarea", "нажал «Играть»"));
  shot("crash-dialog-day");
}

TEST_F(GameFlowTest, SendReportUploadsTheArchive) {
  const size_t before = world_->api.server().requests_to("/api/v1/feedback").size();
  ASSERT_TRUE(page().click(".dlg-crash [data-send]"));
  EXPECT_EQ(text_of(".dlg-crash .ok-line"), "Отчёт с логами отправлен — спасибо!");
  EXPECT_EQ(text_of(".dlg-crash [data-send]"), "Отправлено");
  const auto uploads = world_->api.server().requests_to("/api/v1/feedback");
  ASSERT_EQ(uploads.size(), before + 1);
  EXPECT_FALSE(uploads.back().files.empty()) << "no archive in the upload";
}

TEST_F(GameFlowTest, ClosingTheCrashDialogAndPuttingTheMemoryBack) {
  if (exists(".dlg-crash[open]", 2s)) {
    ASSERT_TRUE(page().click(".dlg-crash .dlg-actions > .btn-ghost"));
    ASSERT_TRUE(gone("dialog"));
  }
  open_tab("settings");
  ASSERT_TRUE(page().clear("#set-jvm"));
  ASSERT_TRUE(page().type("#set-jvm", "-XX:+UseSerialGC"));
  ASSERT_TRUE(page().type("#set-jvm", zern::test::key::kTab));
  ASSERT_TRUE(wait_until([] {
    const json saved = json::parse(
        zern::test::read_file(world_->home.data_home / "ZERN" / "settings.json"), nullptr, false);
    return saved.is_object() && saved.value("jvm_args", "") == "-XX:+UseSerialGC";
  }));
}

TEST_F(GameFlowTest, ScreenshotsWithBlanksAndCyrillicShowInTheGridAndTheViewer) {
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
  ASSERT_TRUE(holds("document.querySelectorAll('.shots img').length === 2"));
  ASSERT_TRUE(
      holds("[...document.querySelectorAll('.shots img')].every((i) =>"
            " i.complete && i.naturalWidth === 192)"))
      << "a screenshot did not load";
  EXPECT_EQ(text_of(".shots + .hint"), "2 скриншота");
  EXPECT_TRUE(
      holds("/5 марта.*14:07/.test(document.querySelector('.shot')"
            ".getAttribute('aria-label'))"));

  // The optional mods, by title, with the required ones counted.
  EXPECT_EQ(eval("[...document.querySelectorAll('.mods b')].map((b) => b.textContent)"),
            json::array({"JourneyMap", "Xaero's Minimap"}));
  EXPECT_EQ(text_of("#mods-head + small"), "2 из 2 включено");
  EXPECT_EQ(text_of(".mods + .hint"), "Обязательных модов: 2 — они включены всегда.");
  shots("mods");

  ASSERT_TRUE(page().click(".shot"));
  ASSERT_TRUE(zern::test::dialog_settled(page()));
  ASSERT_TRUE(
      holds("document.querySelector('.viewer img').complete &&"
            " document.querySelector('.viewer img').naturalWidth === 192"));
  EXPECT_TRUE(
      holds("/^1 \\/ 2 · 5 марта/.test(document.querySelector('.viewer-cap span')"
            ".textContent)"));
  shots("viewer");
  ASSERT_TRUE(page().press(zern::test::key::kArrowRight));
  EXPECT_TRUE(
      holds("document.querySelector('.viewer-cap span').textContent"
            " === '2 / 2 · снимок.png'"));
  ASSERT_TRUE(page().click(".viewer [aria-label=Следующий]"));
  EXPECT_TRUE(holds("document.querySelector('.viewer-cap span').textContent.startsWith('1 / 2')"));
  ASSERT_TRUE(page().press(zern::test::key::kEscape));
  ASSERT_TRUE(gone("dialog"));
}

TEST_F(GameFlowTest, AModSwitchedOffSurvivesAnUpdateAndComesBack) {
  ASSERT_TRUE(page().click("[aria-label=JourneyMap]"));
  ASSERT_TRUE(
      holds("document.querySelector('[aria-label=JourneyMap]').checked === false &&"
            " !document.querySelector('[aria-label=JourneyMap]').disabled"));
  EXPECT_TRUE(wait_until([] {
    return fs::exists(instance() / (std::string(kJourneyMap) + ".disabled")) &&
           !fs::exists(instance() / kJourneyMap);
  }));
  EXPECT_EQ(text_of("#mods-head + small"), "1 из 2 включено");

  // A new release; the player signs in again and sees it (the tab stays what it was).
  publish_tfg("1.1.0", {world_->tfg->publisher().file("mods/new-mod-2.0.jar", "new mod bytes")});
  sign_out();
  sign_in();
  EXPECT_EQ(eval("document.querySelector('[role=tab][aria-selected=true]').id"), "t-mods");
  open_tab("home");
  ASSERT_EQ(text_of(".fc-title"), "TerraFirmaGreg");
  EXPECT_TRUE(
      holds("document.querySelector('[data-home-state]')?.textContent.startsWith("
            "'Вышло обновление 1.0.0 → 1.1.0 · ')"));
  EXPECT_TRUE(
      holds("document.querySelector('[data-home-play]')?.textContent.startsWith("
            "'Обновить · ')"));
  shots("home-outdated");

  ASSERT_TRUE(page().click("[data-home-play]"));
  ASSERT_TRUE(holds("document.querySelector('[data-home-play]')?.textContent === 'Играть'", 120s));
  EXPECT_TRUE(fs::exists(instance() / (std::string(kJourneyMap) + ".disabled")));
  EXPECT_FALSE(fs::exists(instance() / kJourneyMap));

  open_tab("mods");
  ASSERT_TRUE(holds("document.querySelector('[aria-label=JourneyMap]')?.checked === false"));
  ASSERT_TRUE(page().click("[aria-label=JourneyMap]"));
  EXPECT_TRUE(wait_until([] { return fs::exists(instance() / kJourneyMap); }));
  EXPECT_TRUE(holds("document.querySelector('[aria-label=JourneyMap]').checked === true"));
  open_tab("home");
}

TEST_F(GameFlowTest, AServerThatClosesShowsSoon) {
  select_server("sky");
  EXPECT_EQ(home_state(), "Сборка ещё не опубликована — загляни позже");
  EXPECT_EQ(home_button(), "Установить");
  EXPECT_EQ(eval("document.querySelector('[data-home-play]').disabled"), true);

  // The network closes it for a while; the player's choice stays.
  world_->api.set_servers(servers(/*sky_soon=*/true));
  sign_out();
  sign_in();
  ASSERT_EQ(text_of(".fc-title"), "Skyblock");
  EXPECT_EQ(home_state(), "Сервер скоро откроется");
  EXPECT_EQ(home_button(), "Скоро");
  EXPECT_EQ(text_of(".l-feature .pill"), "скоро");
  ASSERT_TRUE(gone(".toast"));
  shots("home-soon");

  open_tab("servers");
  EXPECT_EQ(eval("document.querySelector('[data-pack=sky] .card-btns .btn-ghost')"), nullptr);
  EXPECT_EQ(text_of("[data-pack=sky] [data-why]"), "Сервер ещё не открыт");
  EXPECT_EQ(eval("document.querySelector('[data-pack=sky] .facts')"), nullptr);
  shots("servers-with-soon");
}

TEST_F(GameFlowTest, NoContentSecurityViolations) {
  EXPECT_EQ(page().run_async("done(window.__zernCspViolations ?? 'no recorder');"), json::array());
}

}  // namespace
