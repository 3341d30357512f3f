#include "launch/play.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "build_config.h"
#include "fake_network/api_network.h"
#include "integration/play_support.h"
#include "pack/update.h"
#include "support/conditions.h"
#include "support/scoped_worker.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::CannedReply;
using test::Fault;
using test::kDigest;
using test::PlayTest;
using test::server_entry;
using test::user_text;

TEST_F(PlayTest, StartsTheGameAndHandsOverTheSlot) {
  settings_.close_on_launch = true;
  make_app_on_shared_runtime();
  // Digests that differ only in letter case are the same release.
  std::string upper(kDigest);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  cache_release("tfg", upper);
  app_->game_output.lock()->push_back("line of the last game");

  ASSERT_TRUE(play_now());
  EXPECT_FALSE(prep_entry());
  EXPECT_TRUE(app_->running_ops.lock()->empty());
  wait_for_game_end();
  EXPECT_FALSE(app_->flags->game_running.load());

  // The sample's main class does not exist: Java says so and ends with 1.
  auto all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(),
            (std::pair<std::string, json>{
                "game-exit", json{{"server", "tfg"}, {"code", 1}, {"error", nullptr}}}));
  auto output = app_->game_output.copy();
  ASSERT_FALSE(output.empty());
  EXPECT_NE(output.front(), "line of the last game");
  bool named = false;
  for (const auto& line : output)
    named |= line.find("cpw.mods.bootstraplauncher.BootstrapLauncher") != std::string::npos;
  EXPECT_TRUE(named);
  EXPECT_EQ(shell_->calls(), (std::vector<std::string>{"hide", "show", "focus"}));

  std::string java = fs::canonical(ZERN_TEST_REAL_JAVA).string();
  EXPECT_EQ(log_.messages("play"),
            (std::vector<std::string>{"start server=tfg user=Steve pack=1.0.0",
                                      fmt::format("server=tfg java={} major=17", java),
                                      fmt::format("server=tfg forge=1.20.1-forge-47.2.0 runtime={}",
                                                  (shared_->data / "runtime").string()),
                                      "game spawned server=tfg"}));
  // The preparation used the fresh list and nothing but the list.
  EXPECT_EQ(api_.server().requests_to("/api/v1/servers").size(), 1u);
}

TEST_F(PlayTest, ServerListFailureAndMissingServer) {
  make_app_on_shared_runtime();

  api_.set_servers(CannedReply::problem(503, "Down", std::string("Сервис недоступен")));
  Status failed = play_now();
  ASSERT_FALSE(failed);
  EXPECT_EQ(user_text(failed.error()), "Сервис недоступен");
  EXPECT_FALSE(app_->flags->game_running.load());
  EXPECT_FALSE(prep_entry());
  EXPECT_EQ(log_.messages("play/servers"),
            std::vector<std::string>{"play/servers: Сервис недоступен"});
  ASSERT_TRUE(wait_for_pending_reports(20s));
  ASSERT_EQ(api_.reports().size(), 1u);
  EXPECT_EQ(api_.reports()[0]["message"], "play/servers: Сервис недоступен");

  // The server left the network after the cache was filled.
  api_.set_servers(json::array({server_entry("rpg")}));
  Status missing = play_now();
  ASSERT_FALSE(missing);
  EXPECT_EQ(user_text(missing.error()), "Сервер не найден");
  EXPECT_FALSE(app_->flags->game_running.load());
  EXPECT_FALSE(prep_entry());
  ASSERT_TRUE(wait_for_pending_reports(20s));
  EXPECT_EQ(api_.reports().size(), 1u);
  EXPECT_TRUE(events().empty());
}

TEST_F(PlayTest, ASecondPlayDuringThePreparationIsRefusedAndAFailedOneFreesTheWay) {
  make_app_on_shared_runtime();
  // The first preparation waits at its server list, which then no longer names the server,
  // until the test has tried its second plays.
  api_.set_servers(json::array({server_entry("rpg")}));
  auto list_held = std::make_shared<test::Gate>();
  api_.server().fault("/api/v1/servers", Fault{.hold = list_held});
  Status first;
  test::ScopedWorker preparing([&] { first = play_now(); }, [&] { list_held->open(); });
  ASSERT_TRUE(test::eventually([&] {
    return !api_.server().requests_to("/api/v1/servers").empty();
  })) << "the first preparation never asked for the server list";
  ASSERT_TRUE(prep_entry());
  ASSERT_TRUE(app_->flags->game_running.load());

  for (const std::string server : {"tfg", "rpg"}) {
    Status second = play_now(server);
    ASSERT_FALSE(second);
    EXPECT_EQ(user_text(second.error()), "Игра уже запущена");
  }
  EXPECT_TRUE(prep_entry());
  list_held->open();
  preparing.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(user_text(first.error()), "Сервер не найден");
  EXPECT_FALSE(app_->flags->game_running.load());
  EXPECT_FALSE(prep_entry());

  // At once a new play of the same server goes through.
  api_.set_servers(json::array({server_entry("tfg")}));
  ASSERT_TRUE(play_now());
  wait_for_game_end();
  EXPECT_FALSE(app_->flags->game_running.load());
}

// A pack update and a launch that start together: the command that reaches the registry first
// runs the other from the test seam between its check and its insertion. Only one may pass.
TEST_F(PlayTest, AnUpdateAndALaunchStartingTogetherNeverBothPass) {
  struct Race {
    const char* first;  // the registry key of the command that checks first
    std::function<Status()> run_first, run_second;
    const char* second_refusal;
  };
  auto update = [this]() -> Status {
    ServerId id = TRY(app_->server_directory().validate_server("tfg"));
    return update_pack(app_->pack_update_state(*shell_), id);
  };
  auto launch = [this] { return play_now(); };
  const Race races[] = {
      {"tfg", update, launch, "Дождись окончания обновления сборки"},
      {"@prep:tfg", launch, update, "Сначала выйди из игры"},
  };
  for (const Race& race : races) {
    std::mutex mutex;
    std::condition_variable changed;
    bool second_done = false, second_passed_check = false, seam_used = false;
    Status second;
    std::thread second_thread;
    make_app(dir_ / race.first, [&](const OpKey& key) {
      if (key.text() != race.first) {
        std::lock_guard guard(mutex);
        second_passed_check = true;
        changed.notify_all();
        return;
      }
      if (std::exchange(seam_used, true)) return;
      second_thread = std::thread([&] {
        Status result = race.run_second();
        std::lock_guard guard(mutex);
        second = std::move(result);
        second_done = true;
        changed.notify_all();
      });
      // The second command either gets past its own check now, or waits for this one.
      std::unique_lock lock(mutex);
      changed.wait_for(lock, 1500ms, [&] { return second_done || second_passed_check; });
    });
    // A first command that got past its guards keeps its entry until the second has been
    // answered: woken from the registry lock, the second must find the entry there, not a first
    // command that has already ended.
    shell_->on_emit = [&](const std::string&, const nlohmann::ordered_json& payload) {
      if (payload.value("phase", "") != "pack") return;
      std::unique_lock lock(mutex);
      changed.wait_for(lock, 20s, [&] { return second_done; });
    };
    // Signed out: a launch that passes its guards ends right after them.
    app_->auth_state.session.set(std::nullopt);
    Status first = race.run_first();
    ASSERT_TRUE(seam_used) << race.first;
    second_thread.join();
    EXPECT_FALSE(second_passed_check) << race.first;
    ASSERT_FALSE(second) << race.first;
    EXPECT_EQ(user_text(second.error()), race.second_refusal) << race.first;
    // The first went on past its guards and ended on its own.
    ASSERT_FALSE(first) << race.first;
    EXPECT_NE(user_text(first.error()), "Сначала выйди из игры");
    EXPECT_NE(user_text(first.error()), "Дождись окончания обновления сборки");
    EXPECT_TRUE(app_->running_ops.lock()->empty());
    EXPECT_FALSE(app_->flags->game_running.load());
    ASSERT_TRUE(wait_for_pending_reports(20s));
  }
}

TEST(LaunchArguments, MemoryFromTheSnapshot) {
  const uint32_t max_ram = max_game_ram_mb(uint64_t{16384} << 20);  // 14336
  struct Case {
    uint32_t ram_mb;
    std::string xmx;
    std::string xms;
  };
  const std::vector<Case> cases = {
      {1000, "-Xmx2048m", "-Xms1024m"},   {2048, "-Xmx2048m", "-Xms1024m"},
      {2049, "-Xmx2049m", "-Xms1024m"},   {6144, "-Xmx6144m", "-Xms3072m"},
      {20000, "-Xmx14336m", "-Xms7168m"}, {4095, "-Xmx4095m", "-Xms2047m"},
  };
  for (const Case& c : cases) {
    Settings settings = default_settings();
    settings.ram_mb = c.ram_mb;
    settings.jvm_args = "";
    Settings snapshot = launch_settings_snapshot(settings, max_ram);
    EXPECT_EQ(launcher_jvm_arguments(snapshot), (std::vector<std::string>{c.xmx, c.xms}))
        << c.ram_mb;
    EXPECT_EQ(settings.ram_mb, c.ram_mb);  // the stored settings stay as they are
  }
}

TEST(LaunchArguments, JvmArgsAreSplitAtUnicodeWhiteSpaceOnly) {
  const uint32_t max_ram = max_game_ram_mb(uint64_t{16384} << 20);
  struct Case {
    std::string jvm_args;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"  -XX:+UseG1GC\t -Dx=1 ", {"-XX:+UseG1GC", "-Dx=1"}},
      {"", {}},
      {"-Da=\"b c\"", {"-Da=\"b", "c\""}},
      {"-Dp=${classpath}", {"-Dp=${classpath}"}},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c\xE2\x80\xA8"
       "d\xC2\x85"
       "e",
       {"a", "b", "c", "d", "e"}},
      {"\xE2\x80\x8B", {"\xE2\x80\x8B"}},  // zero-width space is no white space
  };
  for (const Case& c : cases) {
    Settings settings = default_settings();
    settings.ram_mb = 6144;
    settings.jvm_args = c.jvm_args;
    std::vector<std::string> expected = {"-Xmx6144m", "-Xms3072m"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(launcher_jvm_arguments(launch_settings_snapshot(settings, max_ram)), expected)
        << c.jvm_args;
  }
}

TEST(LaunchArguments, GameArgumentsWithTheWindowSize) {
  struct Case {
    uint32_t width;
    uint32_t height;
    bool fullscreen;
    std::vector<std::string> tail;
  };
  const std::vector<Case> cases = {
      {100, 100, false, {"--width", "320", "--height", "240"}},
      {10000, 5000, false, {"--width", "7680", "--height", "4320"}},
      {1280, 720, true, {"--width", "1280", "--height", "720", "--fullscreen"}},
  };
  ServerInfo server;
  server.host = "::1";
  server.port = 25565;
  for (const Case& c : cases) {
    Settings settings = default_settings();
    settings.width = c.width;
    settings.height = c.height;
    settings.fullscreen = c.fullscreen;
    std::vector<std::string> expected = {"--quickPlayMultiplayer", "::1:25565"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(launcher_game_arguments(server, launch_settings_snapshot(settings, 8192)), expected);
  }
}

TEST(GameServicesDefaults, TestBuildTakesBasesFromTheEnvironment) {
  {
    test::ScopedEnv meta("ZERN_TEST_MOJANG_META_BASE", "https://127.0.0.1:1/meta");
    test::ScopedEnv resources("ZERN_TEST_MOJANG_RESOURCES_BASE", "https://127.0.0.1:1/res");
    test::ScopedEnv forge("ZERN_TEST_FORGE_MAVEN_BASE", "https://127.0.0.1:1/forge");
    test::ScopedEnv adoptium("ZERN_TEST_ADOPTIUM_API_BASE", "");  // empty: the build's value
    GameServices services;
    EXPECT_EQ(services.mojang_meta_base, "https://127.0.0.1:1/meta");
    EXPECT_EQ(services.mojang_resources_base, "https://127.0.0.1:1/res");
    EXPECT_EQ(services.forge_maven_base, "https://127.0.0.1:1/forge");
    EXPECT_EQ(services.adoptium_api_base, ZERN_ADOPTIUM_API_BASE);
  }
  test::ScopedEnv unset_meta("ZERN_TEST_MOJANG_META_BASE", std::nullopt);
  test::ScopedEnv unset_resources("ZERN_TEST_MOJANG_RESOURCES_BASE", std::nullopt);
  test::ScopedEnv unset_forge("ZERN_TEST_FORGE_MAVEN_BASE", std::nullopt);
  test::ScopedEnv unset_adoptium("ZERN_TEST_ADOPTIUM_API_BASE", std::nullopt);
  GameServices defaults;
  EXPECT_EQ(defaults.mojang_meta_base, ZERN_MOJANG_META_BASE);
  EXPECT_EQ(defaults.mojang_resources_base, ZERN_MOJANG_RESOURCES_BASE);
  EXPECT_EQ(defaults.forge_maven_base, ZERN_FORGE_MAVEN_BASE);
  EXPECT_EQ(defaults.adoptium_api_base, ZERN_ADOPTIUM_API_BASE);
}

}  // namespace
}  // namespace zern
