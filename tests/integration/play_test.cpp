#include "launch/play.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/user_text.h"
#include "auth/secret_store.h"
#include "base/paths.h"
#include "base/shell_services.h"
#include "build_config.h"
#include "fake_network/api_network.h"
#include "fake_network/game_services.h"
#include "fake_network/test_reporter.h"
#include "java/java_runtime.h"
#include "log/log.h"
#include "manifest/manifest.h"
#include "minecraft/vanilla.h"
#include "pack/install_record.h"
#include "pack/update.h"
#include "report/reporter.h"
#include "support/conditions.h"
#include "support/recording_shell.h"
#include "support/scoped_worker.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::ApiNetwork;
using test::CannedReply;
using test::Fault;
using test::GameNetwork;
using test::RecordingShell;
using test::SampleGame;
using test::TempDir;

constexpr std::string_view kDigest =
    "3a7bd3e2360a3d29eea436fcfb7e44c735d117c42d1c1835420b6b9942dd4f1b";

json server_entry(const std::string& id, int port = 25565) {
  return {{"id", id},          {"name", id},       {"host", "127.0.0.1"},
          {"port", port},      {"status", "live"}, {"mc_version", "1.20.1"},
          {"loader", "forge"}, {"online", 1},      {"max", 10}};
}

// The game files of the sample game, installed once for the whole suite into `data/runtime`.
struct SharedRuntime {
  TempDir dir;
  GameNetwork net;
  SampleGame game = net.add_sample_game(ZERN_TEST_FORGE_STAND_IN_JAR);
  fs::path data = dir / "data";

  SharedRuntime() {
    fs::path runtime = data / "runtime";
    test::prepare_forge_stand_in(runtime, game);
    HttpClient::Options options;
    options.user_agent = ZERN_USER_AGENT;
    options.extra_ca_file = test::TestCa::get().ca_cert;
    HttpClient client(options);
    UpdateControl control;
    PartFiles parts;
    GameServices services = net.services();
    services.report_forge_failure = nullptr;
    auto plan = install_minecraft(fs::canonical(runtime), ZERN_TEST_REAL_JAVA, game.mc, game.forge,
                                  game.installer_sha256, client, parts, control, services);
    if (!plan) throw std::runtime_error("sample install failed: " + plan.error().display());
  }
};

class PlayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = new SharedRuntime(); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    use_fake_reporter(api_, dir_.path(), "client-play-01");
    api_.set_servers(json::array({server_entry("tfg"), server_entry("rpg", 25570)}));
    settings_ = default_settings();
    settings_.api_base = api_.url();
    settings_.java_path = ZERN_TEST_REAL_JAVA;
    settings_.close_on_launch = false;
    settings_.ram_mb = 2048;
  }
  void TearDown() override {
    // A game still running would outlive the App it reports to.
    wait_for_game_end();
    ASSERT_TRUE(wait_for_pending_reports(20s));
  }

  // A fresh App over `data`, signed in, with a release of "tfg" cached and installed.
  // `before_registry_insert`: the App's seam between its registry checks and insertions.
  void make_app(const fs::path& data, BeforeRegistryInsert before_registry_insert = {}) {
    data_ = data;
    settings_.data_dir = data.string();
    tasks_ = std::make_unique<ThreadOwner>();
    shell_ = std::make_unique<RecordingShell>();
    AppSeams seams = test::test_seams();
    seams.before_registry_insert = std::move(before_registry_insert);
    app_ = test::make_test_app(api_.client(), data, settings_, std::move(seams));
    app_->game_services = shared_->net.services();
    app_->game_services.report_forge_failure = nullptr;
    auto account = ApiNetwork::default_account();
    auto tokens = api_.issue_tokens(account.email);
    app_->auth_state.session.set(Session{tokens.access_token,
                                         User{account.id, account.nickname, account.uuid},
                                         std::chrono::steady_clock::now() + 1h});
    cache_release("tfg", std::string(kDigest));
    install_pack("tfg", std::string(kDigest), "1.20.1");
  }
  void make_app_on_shared_runtime() { make_app(shared_->data); }

  void cache_release(const std::string& server, const std::string& digest) {
    PackLatest release;
    release.server = server;
    release.version = "1.0.0";
    release.channel = "stable";
    release.manifest_sha256 = digest;
    app_->pack_latest.lock()->insert_or_assign(server, release);
  }
  void install_pack(const std::string& server, const std::string& digest, const std::string& mc) {
    fs::path instance = data_ / "instances" / server;
    fs::create_directories(instance);
    ASSERT_TRUE(
        write_installed(instance, serialize_installed(Installed{"1.0.0", digest, "47.2.0", {}})));
    Manifest manifest;
    manifest.server = server;
    manifest.version = "1.0.0";
    manifest.mc = mc;
    manifest.loader = "forge-47.2.0";
    manifest.java.major = 17;
    manifest.forge_installer_sha256 = shared_->game.installer_sha256;
    ASSERT_TRUE(write_manifest(instance, manifest));
  }

  Status play_now(const std::string& server = "tfg") {
    return play(app_->play_state(*shell_, *tasks_), server);
  }

  bool prep_entry(const std::string& server = "tfg") {
    return app_->running_ops.lock()->contains(OpKey::launch_prep(server));
  }
  void wait_for_game_end() {
    if (!app_) return;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (app_->flags->game_running.load() && std::chrono::steady_clock::now() < deadline &&
           !exit_seen())
      std::this_thread::sleep_for(10ms);
    // The slot is freed right after game-exit.
    while (app_->flags->game_running.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
  }
  bool exit_seen() {
    for (const auto& [event, payload] : events())
      if (event == "game-exit") return true;
    return false;
  }
  std::vector<std::pair<std::string, json>> events() {
    std::vector<std::pair<std::string, json>> out;
    for (auto& [event, payload] : shell_->events()) out.emplace_back(event, json(payload));
    return out;
  }
  size_t play_error_lines() {
    size_t count = 0;
    std::string text = log_.text();
    for (size_t at = text.find("ERROR [play"); at != std::string::npos;
         at = text.find("ERROR [play", at + 1))
      ++count;
    return count;
  }

  static SharedRuntime* shared_;
  test::LogCapture log_;
  TempDir dir_;
  ApiNetwork api_;
  Settings settings_;
  fs::path data_;
  std::unique_ptr<App> app_;
  std::unique_ptr<RecordingShell> shell_;
  // Runs the game tasks; goes first, so no task outlives the App and the shell it uses.
  std::unique_ptr<ThreadOwner> tasks_;
};

SharedRuntime* PlayTest::shared_ = nullptr;

std::string user_text(const LauncherError& error) {
  return error_to_user_text(error).get<std::string>();
}

// One refusal or failure of the preparation, set up on a fresh data directory.
struct RefusalCase {
  std::string name;
  std::string server = "tfg";
  std::function<void(PlayTest&, App&, const fs::path& data)> arrange{};
  // The user text, given directly or worked out from the real call after arrange.
  std::string text{};
  std::function<std::string(App&)> expected{};
  // Where the ERROR line goes and what it says ("" = nothing logged or reported).
  std::string context{};
  std::function<std::string(App&)> logged{};
  bool flag_was_ours = true;
};

class PlayRefusals : public PlayTest {
 public:
  // Friends of the fixture's helpers for the table's lambdas.
  using PlayTest::cache_release;
  using PlayTest::install_pack;
  using PlayTest::settings_;
};

TEST_F(PlayRefusals, EachGuardItsTextAndNothingLeftTaken) {
  auto outside_error = [](App& app) { return current_runtime_dir(app.current_settings).error(); };
  const std::vector<RefusalCase> cases = {
      {.name = "launcher update running",
       .arrange = [](PlayTest&, App& app, const fs::path&) { app.flags->updating_launcher = true; },
       .text = "Идёт обновление лаунчера, попробуй позже"},
      {.name = "game already running",
       .arrange = [](PlayTest&, App& app, const fs::path&) { app.flags->game_running = true; },
       .text = "Игра уже запущена",
       .flag_was_ours = false},
      {.name = "launch of that server being prepared",
       .arrange =
           [](PlayTest&, App& app, const fs::path&) {
             insert_running_op(*app.running_ops.lock(), OpKey::launch_prep("tfg"),
                               std::make_shared<UpdateControl>());
           },
       .text = "Уже идёт подготовка запуска"},
      {.name = "pack update running",
       .arrange =
           [](PlayTest&, App& app, const fs::path&) {
             insert_running_op(*app.running_ops.lock(), OpKey::update("rpg"),
                               std::make_shared<UpdateControl>());
           },
       .text = "Дождись окончания обновления сборки"},
      {.name = "signed out",
       .arrange = [](PlayTest&, App& app,
                     const fs::path&) { app.auth_state.session.set(std::nullopt); },
       .text = "Нужно войти заново"},
      {.name = "no cached release",
       .arrange = [](PlayTest&, App& app, const fs::path&) { app.pack_latest.lock()->clear(); },
       .text = "Данные о сборке устарели. Перезапусти лаунчер и попробуй снова."},
      {.name = "malformed id without a cached release fails on the cache first",
       .server = "bad id!",
       .text = "Данные о сборке устарели. Перезапусти лаунчер и попробуй снова."},
      {.name = "malformed id with a cached release",
       .server = "bad id!",
       .arrange =
           [](PlayTest& t, App&, const fs::path&) {
             static_cast<PlayRefusals&>(t).cache_release("bad id!", std::string(kDigest));
           },
       .text = "Некорректный идентификатор сервера"},
      {.name = "nothing installed",
       .arrange = [](PlayTest&, App&,
                     const fs::path& data) { fs::remove_all(data / "instances" / "tfg"); },
       .text = "Сначала обнови сборку",
       .context = "play",
       .logged = [](App&) { return std::string("play: Сначала обнови сборку"); }},
      {.name = "installed pack is not the current release",
       .arrange =
           [](PlayTest& t, App&, const fs::path&) {
             static_cast<PlayRefusals&>(t).cache_release(
                 "tfg", "00000000000000000000000000000000000000000000000000000000000000aa");
           },
       .text = "Сначала обнови сборку",
       .context = "play",
       .logged = [](App&) { return std::string("play: Сначала обнови сборку"); }},
      {.name = "stored manifest missing",
       .arrange =
           [](PlayTest&, App&, const fs::path& data) {
             fs::remove(data / "instances/tfg/.zern/manifest.json");
           },
       .expected =
           [](App&) {
             return std::string(
                 "Не удалось прочитать или записать файл. Проверь свободное место и права на "
                 "папку игры.");
           },
       .context = "play",
       .logged = [](App&) { return std::string("play: Файл: "); }},
      {.name = "runtime folder outside the data directory",
       .arrange =
           [](PlayTest&, App&, const fs::path& data) {
             fs::create_directories(data.parent_path() / "elsewhere");
             fs::create_directory_symlink(data.parent_path() / "elsewhere", data / "runtime");
           },
       .expected = [outside_error](App& app) { return user_text(outside_error(app)); },
       .context = "play",
       .logged = [outside_error](App& app) { return "play: " + outside_error(app).display(); }},
      {.name = "configured Java missing",
       .arrange =
           [](PlayTest&, App& app, const fs::path& data) {
             app.current_settings.lock()->java_path = (data / "no-java").string();
           },
       .text = "Java: Не удалось прочитать или записать файл. Проверь свободное место и права на "
               "папку игры.",
       .context = "play/java",
       .logged =
           [](App&) { return std::string("play/java: Java: Файл: No such file or directory"); }},
      {.name = "no Java from Adoptium",
       .arrange = [](PlayTest&, App& app,
                     const fs::path&) { app.current_settings.lock()->java_path.reset(); },
       .expected =
           [](App& app) {
             UpdateControl control;
             auto java =
                 ensure_java(*app.api_client.copy().http, *app.part_files,
                             current_runtime_dir(app.current_settings).value(), std::nullopt, 17,
                             control, app.game_services.adoptium_api_base);
             return "Java: " + user_error_texts(java.error());
           },
       .context = "play/java",
       .logged =
           [](App& app) {
             UpdateControl control;
             auto java =
                 ensure_java(*app.api_client.copy().http, *app.part_files,
                             current_runtime_dir(app.current_settings).value(), std::nullopt, 17,
                             control, app.game_services.adoptium_api_base);
             return "play/java: Java: " + java.error().display();
           }},
      {.name = "game version unknown",
       .arrange =
           [](PlayTest& t, App&, const fs::path&) {
             static_cast<PlayRefusals&>(t).install_pack("tfg", std::string(kDigest), "1.19.4");
           },
       .expected =
           [](App& app) {
             UpdateControl control;
             auto plan = install_minecraft(current_runtime_dir(app.current_settings).value(),
                                           ZERN_TEST_REAL_JAVA, "1.19.4", "47.2.0", std::nullopt,
                                           *app.api_client.copy().http, *app.part_files, control,
                                           app.game_services);
             return "Не удалось подготовить Forge: " + user_error_texts(plan.error());
           },
       .context = "play/forge",
       .logged =
           [](App& app) {
             UpdateControl control;
             auto plan = install_minecraft(current_runtime_dir(app.current_settings).value(),
                                           ZERN_TEST_REAL_JAVA, "1.19.4", "47.2.0", std::nullopt,
                                           *app.api_client.copy().http, *app.part_files, control,
                                           app.game_services);
             return "play/forge: Не удалось подготовить Forge: " + plan.error().display();
           }},
  };

  for (size_t i = 0; i < cases.size(); ++i) {
    const RefusalCase& c = cases[i];
    SCOPED_TRACE(c.name);
    make_app(dir_ / fmt::format("data-{}", i));
    if (c.arrange) c.arrange(*this, *app_, data_);
    std::string expected = c.expected ? c.expected(*app_) : c.text;
    std::string logged = c.logged ? c.logged(*app_) : "";
    ASSERT_TRUE(wait_for_pending_reports(20s));
    size_t reports_before = api_.reports().size();
    size_t errors_before = play_error_lines();
    bool flag_before = app_->flags->game_running.load();
    bool prep_before = prep_entry(c.server);

    Status status = play_now(c.server);
    ASSERT_FALSE(status);
    EXPECT_EQ(user_text(status.error()), expected);

    // Nothing of the preparation stays taken.
    EXPECT_EQ(app_->flags->game_running.load(), c.flag_was_ours ? false : flag_before);
    EXPECT_EQ(prep_entry(c.server), prep_before);
    EXPECT_TRUE(events().empty());

    ASSERT_TRUE(wait_for_pending_reports(20s));
    auto reports = api_.reports();
    if (c.context.empty()) {
      EXPECT_EQ(play_error_lines(), errors_before);
      EXPECT_EQ(reports.size(), reports_before);
    } else {
      ASSERT_EQ(play_error_lines(), errors_before + 1);
      auto lines = log_.messages(c.context);
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().starts_with(logged)) << lines.back();
      ASSERT_EQ(reports.size(), reports_before + 1);
      EXPECT_EQ(reports.back()["message"], lines.back());
      EXPECT_EQ(reports.back()["kind"], "error");
      EXPECT_EQ(reports.back()["server_id"], "tfg");
    }
  }
}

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
