#include "launch/play.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "build_config.h"
#include "fake_network/api_network.h"
#include "fake_network/download_host.h"
#include "fake_network/update_releases.h"
#include "integration/play_support.h"
#include "pack/update.h"
#include "support/conditions.h"
#include "support/scoped_worker.h"
#include "support/test_support.h"
#include "update/self_update.h"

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

// A newer launcher on an update host of its own, for the self-update of a launcher file in
// the test's folder.
class LauncherRelease {
 public:
  explicit LauncherRelease(fs::path exe) : exe_(std::move(exe)) {
    test::write_file(exe_, "OLD");
    const std::string bundle = test::make_bundle("NEW EXECUTABLE");
    feed_ = test::publish_release(host_, "0.3.0", bundle,
                                  signer_.sign(bundle, test::release_comment("0.3.0")));
  }
  ~LauncherRelease() { host_.release_stalls(); }

  // The App's own update environment, aimed at this release. The bundle has no pace to keep:
  // only a stop or a launch ends its download.
  UpdateEnv env(App& app, ShellServices& shell) {
    HttpClient::Options options;
    options.user_agent = "ZERN-Launcher/0.2.9";
    options.extra_ca_file = test::TestCa::get().ca_cert;
    auto http = std::make_shared<const HttpClient>(options);
    UpdateEnv env = app.update_env(shell);
    env.plugins = json{{"updater", {{"pubkey", signer_.pubkey_base64()}}}};
    env.build_updater = [this, http, pubkey = signer_.pubkey_base64()] {
      return Updater::build({feed_, pubkey, "0.2.9", exe_, http,
                             BundlePace{.min_bytes_per_second = 0, .window = 1h, .overall = 1h}});
    };
    env.restart = [this] { ++restarts_; };
    env.report_failure = [this](const std::string&) { ++reports_; };
    return env;
  }

  test::DownloadHost& host() { return host_; }
  std::string executable() const { return test::read_file(exe_); }
  int restarts() const { return restarts_.load(); }
  int reports() const { return reports_.load(); }

 private:
  fs::path exe_;
  test::DownloadHost host_;
  test::UpdateSigner signer_;
  std::string feed_;
  std::atomic<int> restarts_{0};
  std::atomic<int> reports_{0};
};

constexpr const char* kGaveWay = "self-update given up: a launch began; the next check tries again";

// The launcher's self-update does not hold the player out while it only downloads: a play
// starts the game, and the download under way ends (the next check tries again), the launcher's
// file untouched. The host holds the bundle until the test ends.
TEST_F(PlayTest, APlayDuringTheLauncherDownloadStartsTheGameAndTheUpdateGivesWay) {
  make_app_on_shared_runtime();
  LauncherRelease release(dir_ / "zern-launcher");
  test::hold_bundle(release.host(), "0.3.0", 10);
  UpdateEnv env = release.env(*app_, *shell_);
  std::stop_source closing;
  test::ScopedWorker updating(
      [&] { self_update_task(env, closing.get_token(), {.first_wait = 0ms, .period = 1h}); },
      [&] {
        closing.request_stop();
        release.host().release_stalls();
      });
  const std::string bundle = "/" + test::release_bundle_path("0.3.0");
  ASSERT_TRUE(
      test::eventually([&] { return !release.host().server().requests_to(bundle).empty(); }));
  EXPECT_FALSE(app_->flags->updating_launcher.load()) << "a download holds play off";

  Status launched = play_now();
  ASSERT_TRUE(launched) << user_text(launched.error());
  EXPECT_EQ(log_.messages("play").back(), "game spawned server=tfg");
  ASSERT_TRUE(test::eventually([&] {
    auto lines = log_.messages("updater");
    return !lines.empty() && lines.back() == kGaveWay;
  }));
  closing.request_stop();
  updating.join();
  EXPECT_EQ(log_.messages("updater"),
            (std::vector<std::string>{"download start version=0.3.0", kGaveWay}));
  EXPECT_EQ(release.executable(), "OLD");
  EXPECT_EQ(release.restarts(), 0);
  EXPECT_EQ(release.reports(), 0);
  EXPECT_FALSE(app_->flags->updating_launcher.load());
}

// A launch and the replacement of the launcher's file that start together: exactly one goes on.
// The launch runs from the attempt's seam right before the replacement asks for its flag, or
// right after it took it.
TEST_F(PlayTest, ALaunchAndTheLauncherReplacementStartingTogetherNeverBothPass) {
  const struct {
    const char* name;
    std::function<void()> UpdateEnv::*seam;
    bool held_at_list;  // the launch waits at its server list until the attempt has ended
    bool game_ended;    // the launch's game has ended again when the replacement asks
    bool replaced;
  } rows[] = {
      {"the replacement first", &UpdateEnv::after_flag_taken, false, false, true},
      {"a launch being prepared", &UpdateEnv::before_replacement, true, false, false},
      {"a launch whose game has ended", &UpdateEnv::before_replacement, false, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    make_app_on_shared_runtime();
    LauncherRelease release(dir_ / "zern-launcher");
    UpdateEnv env = release.env(*app_, *shell_);
    const size_t lists_before = api_.server().requests_to("/api/v1/servers").size();
    auto list_held = std::make_shared<test::Gate>();
    if (row.held_at_list) api_.server().fault("/api/v1/servers", Fault{.hold = list_held});
    std::optional<Status> launched;
    std::optional<test::ScopedWorker> launching;
    env.*row.seam = [&] {
      if (!row.held_at_list) {
        launched = play_now();
        if (row.game_ended) wait_for_game_end();
        return;
      }
      launching.emplace([&] { launched = play_now(); }, [&] { list_held->open(); });
      EXPECT_TRUE(test::eventually([&] {
        return api_.server().requests_to("/api/v1/servers").size() > lists_before;
      })) << "the launch never took the game slot";
    };
    const size_t lines_before = log_.messages("updater").size();
    AttemptEnd end = self_update_attempt(env);
    list_held->open();
    if (launching) launching->join();
    EXPECT_FALSE(end.error);
    ASSERT_TRUE(launched);
    auto all = log_.messages("updater");
    std::vector<std::string> lines(all.begin() + static_cast<long>(lines_before), all.end());
    if (row.replaced) {
      ASSERT_FALSE(*launched);
      EXPECT_EQ(user_text(launched->error()), "Идёт обновление лаунчера, попробуй позже");
      EXPECT_FALSE(app_->flags->game_running.load());
      EXPECT_FALSE(prep_entry());
      EXPECT_EQ(release.executable(), "NEW EXECUTABLE");
      EXPECT_EQ(release.restarts(), 1);
      EXPECT_TRUE(app_->flags->updating_launcher.load()) << "held until the process ends";
      EXPECT_EQ(lines, (std::vector<std::string>{"download start version=0.3.0",
                                                 "download finish; install start",
                                                 "install done version=0.3.0; restart"}));
    } else {
      EXPECT_TRUE(*launched) << user_text(launched->error());
      EXPECT_EQ(log_.messages("play").back(), "game spawned server=tfg");
      EXPECT_EQ(release.executable(), "OLD");
      EXPECT_EQ(release.restarts(), 0);
      EXPECT_FALSE(app_->flags->updating_launcher.load());
      EXPECT_FALSE(app_->flags->self_update_running.load());
      EXPECT_EQ(lines, (std::vector<std::string>{"download start version=0.3.0",
                                                 "download finish; install start", kGaveWay}));
    }
    EXPECT_EQ(release.reports(), 0);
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
