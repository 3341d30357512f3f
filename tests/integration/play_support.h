/*
 * Provides the `PlayTest` fixture. `SetUpTestSuite` builds one `SharedRuntime`, which installs the
 * sample game once into its own `data/runtime`. `SetUp` aims the settings at a fake API that lists
 * "tfg" and "rpg". Each test then calls `make_app` on a data folder and drives `play_now`,
 * checking shell events, captured log lines and fake-API reports. `TearDown` waits for any spawned
 * game to end and for reports to drain before the App goes away.
 */
#pragma once

// A signed-in App over a data folder with a release of "tfg" cached and installed, whose game
// files come from one install of the sample game shared by the whole suite.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/user_text.h"
#include "build_config.h"
#include "fake_network/api_network.h"
#include "fake_network/game_services.h"
#include "fake_network/test_reporter.h"
#include "launch/play.h"
#include "manifest/manifest.h"
#include "minecraft/vanilla.h"
#include "pack/install_record.h"
#include "report/reporter.h"
#include "support/recording_shell.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern::test {

// Used for both the cached release and the installed record, so by default the install counts as
// the current release.
inline constexpr std::string_view kDigest =
    "3a7bd3e2360a3d29eea436fcfb7e44c735d117c42d1c1835420b6b9942dd4f1b";

// One server as the fake server list returns it; `port` lets two entries differ.
inline nlohmann::json server_entry(const std::string& id, int port = 25565) {
  return {{"id", id},          {"name", id},       {"host", "127.0.0.1"},
          {"port", port},      {"status", "live"}, {"mc_version", "1.20.1"},
          {"loader", "forge"}, {"online", 1},      {"max", 10}};
}

// The game files of the sample game, installed once for the whole suite into `data/runtime`.
struct SharedRuntime {
  // Members are built in declaration order, so `dir` and `net` exist before `game` and `data` use
  // them.
  TempDir dir;
  GameNetwork net;
  SampleGame game = net.add_sample_game(ZERN_TEST_FORGE_STAND_IN_JAR);
  fs::path data = dir / "data";

  // Runs once per suite. A failed install throws, so no test runs against a half-built runtime.
  SharedRuntime() {
    fs::path runtime = data / "runtime";
    prepare_forge_stand_in(runtime, game);
    HttpClient::Options options;
    options.user_agent = ZERN_USER_AGENT;
    options.extra_ca_file = TestCa::get().ca_cert;
    HttpClient client(options);
    UpdateControl control;
    PartFiles parts;
    GameServices services = net.services();
    services.report_forge_failure = nullptr;
    // The install uses the runtime folder's resolved path, with the sample game's own versions and
    // installer digest.
    auto plan = install_minecraft(fs::canonical(runtime), ZERN_TEST_REAL_JAVA, game.mc, game.forge,
                                  game.installer_sha256, client, parts, control, services);
    if (!plan) throw std::runtime_error("sample install failed: " + plan.error().display());
  }
};

class PlayTest : public ::testing::Test {
 protected:
  // The raw pointer lives from here to `TearDownTestSuite`, which deletes it and resets it to
  // null.
  static void SetUpTestSuite() { shared_ = new SharedRuntime(); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  // Runs before each test, with a fresh fake API and settings; `make_app` then copies these
  // settings into each App it builds.
  void SetUp() override {
    use_fake_reporter(api_, dir_.path(), "client-play-01");
    api_.set_servers(nlohmann::json::array({server_entry("tfg"), server_entry("rpg", 25570)}));
    settings_ = default_settings();
    settings_.api_base = api_.url();
    settings_.java_path = ZERN_TEST_REAL_JAVA;
    settings_.close_on_launch = false;
    settings_.ram_mb = 2048;
  }
  void TearDown() override {
    // A game still running would outlive the App it reports to.
    wait_for_game_end();
    ASSERT_TRUE(wait_for_pending_reports(std::chrono::seconds(20)));
  }

  // A fresh App over `data`, signed in, with a release of "tfg" cached and installed.
  // `before_registry_insert`: the App's seam between its registry checks and insertions.
  void make_app(const fs::path& data, BeforeRegistryInsert before_registry_insert = {}) {
    // Kept so that `install_pack` writes into the same folder the App uses.
    data_ = data;
    settings_.data_dir = data.string();
    // Replaced before the shell and the App, so a previous App's tasks are gone before the objects
    // they use are.
    tasks_ = std::make_unique<ThreadOwner>();
    shell_ = std::make_unique<RecordingShell>();
    AppSeams seams = test_seams();
    seams.before_registry_insert = std::move(before_registry_insert);
    app_ = make_test_app(api_.client(), data, settings_, std::move(seams));
    app_->game_services = shared_->net.services();
    app_->game_services.report_forge_failure = nullptr;
    auto account = ApiNetwork::default_account();
    auto tokens = api_.issue_tokens(account.email);
    // The session is valid for one hour from now, enough for any test's plays.
    app_->auth_state.session.set(Session{tokens.access_token,
                                         User{account.id, account.nickname, account.uuid},
                                         std::chrono::steady_clock::now() + std::chrono::hours(1)});
    cache_release("tfg", std::string(kDigest));
    install_pack("tfg", std::string(kDigest), "1.20.1");
  }
  // Shares the installed runtime, so `make_app` also writes "tfg"'s instance into the suite's
  // shared data folder.
  void make_app_on_shared_runtime() { make_app(shared_->data); }

  void cache_release(const std::string& server, const std::string& digest) {
    PackLatest release;
    release.server = server;
    release.version = "1.0.0";
    release.channel = "stable";
    release.manifest_sha256 = digest;
    // `insert_or_assign` replaces an earlier release for the same server, so tests can recache
    // with another digest.
    app_->pack_latest.lock()->insert_or_assign(server, release);
  }
  void install_pack(const std::string& server, const std::string& digest, const std::string& mc) {
    fs::path instance = data_ / "instances" / server;
    fs::create_directories(instance);
    // `ASSERT_TRUE` in a void helper only returns from the helper, and the calling test goes on.
    ASSERT_TRUE(
        write_installed(instance, serialize_installed(Installed{"1.0.0", digest, "47.2.0", {}})));
    Manifest manifest;
    manifest.server = server;
    manifest.version = "1.0.0";
    manifest.mc = mc;
    manifest.loader = "forge-47.2.0";
    manifest.java.major = 17;
    // Uses the shared sample's installer digest, so the manifest names the Forge installer that
    // was installed.
    manifest.forge_installer_sha256 = shared_->game.installer_sha256;
    ASSERT_TRUE(write_manifest(instance, manifest));
  }

  Status play_now(const std::string& server = "tfg") {
    return play(app_->play_state(*shell_, *tasks_), server);
  }

  bool prep_entry(const std::string& server = "tfg") {
    return app_->running_ops.lock()->contains(OpKey::launch_prep(server));
  }
  // Both loops share one 60-second deadline: the first waits for the game-exit event, and the
  // second for the slot to be freed after it.
  void wait_for_game_end() {
    if (!app_) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app_->flags->game_running.load() && std::chrono::steady_clock::now() < deadline &&
           !exit_seen())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The slot is freed right after game-exit.
    while (app_->flags->game_running.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool exit_seen() {
    for (const auto& [event, payload] : events())
      if (event == "game-exit") return true;
    return false;
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (auto& [event, payload] : shell_->events())
      out.emplace_back(event, nlohmann::json(payload));
    return out;
  }
  // Counts every occurrence of "ERROR [play" in the whole captured log, which covers sub-contexts
  // such as "play/java".
  size_t play_error_lines() {
    size_t count = 0;
    std::string text = log_.text();
    for (size_t at = text.find("ERROR [play"); at != std::string::npos;
         at = text.find("ERROR [play", at + 1))
      ++count;
    return count;
  }

  static inline SharedRuntime* shared_ = nullptr;
  LogCapture log_;
  TempDir dir_;
  ApiNetwork api_;
  Settings settings_;
  fs::path data_;
  std::unique_ptr<App> app_;
  std::unique_ptr<RecordingShell> shell_;
  // Runs the game tasks; goes first, so no task outlives the App and the shell it uses.
  std::unique_ptr<ThreadOwner> tasks_;
};

inline std::string user_text(const LauncherError& error) {
  // nlohmann's `get<std::string>` throws if the user text is not a JSON string.
  return error_to_user_text(error).get<std::string>();
}

}  // namespace zern::test
