#pragma once

// A whole world for the real launcher: a home of its own on a private display and bus, the
// network's API, and one download host standing in for the network's packs, the game maker's
// services, Forge's repository and the Java runtime service, with the playable "tfg" server
// (its test game runs on the machine's own Java). The real-window flows and the page benchmark
// start their launcher in it.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_network/api_network.h"
#include "fake_network/game_services.h"
#include "page_model.h"
#include "support/child_process.h"
#include "support/playable_server.h"
#include "support/test_support.h"
#include "webdriver.h"

namespace zern::test {

class GameWorld {
 public:
  // `data_dir`: the game data folder, relative to the world's own folder; `reduced_motion`:
  // GTK's animations off, which the web view reports to the page as a preference for reduced
  // motion. Empty on success, else what failed.
  std::string start(const std::filesystem::path& data_dir, bool reduced_motion) {
    const std::string failed = home.start(tmp.path());
    if (!failed.empty()) return failed;
    data = tmp.path() / data_dir;
    std::filesystem::create_directories(data);
    const std::filesystem::path data_root = home.data_home / "ZERN";
    std::filesystem::create_directories(data_root);
    write_file(data_root / "settings.json", nlohmann::json{{"ram_mb", 2048},
                                                           {"api_base", api.url()},
                                                           {"data_dir", data.string()},
                                                           {"jvm_args", "-XX:+UseSerialGC"},
                                                           {"close_on_launch", false}}
                                                .dump());
    if (reduced_motion) {
      std::filesystem::create_directories(home.config_home / "gtk-3.0");
      write_file(home.config_home / "gtk-3.0" / "settings.ini",
                 "[Settings]\ngtk-enable-animations=0\n");
    }
    tfg.emplace(api, net,
                GamePrograms{ZERN_TEST_FORGE_STAND_IN_JAR, ZERN_TEST_GAME_JAR, ZERN_TEST_REAL_JAVA},
                data / "runtime");
    home.extra_env = {
        "ZERN_TEST_CA_FILE=" + TestCa::get().ca_cert.string(),
        "ZERN_TEST_PACK_SIGNING_KEY=" + tfg->publisher().key().public_base64(),
        "ZERN_TEST_MOJANG_META_BASE=" + net.url("meta"),
        "ZERN_TEST_MOJANG_RESOURCES_BASE=" + net.url("resources"),
        "ZERN_TEST_FORGE_MAVEN_BASE=" + net.url("forge"),
        "ZERN_TEST_ADOPTIUM_API_BASE=" + net.url("adoptium"),
    };
    return {};
  }

  // A row of the server list on 127.0.0.1 (the port answers nothing: no ping).
  static nlohmann::json server_row(const std::string& id, const std::string& name,
                                   const std::string& status, nlohmann::json online) {
    return {{"id", id},
            {"name", name},
            {"host", "127.0.0.1"},
            {"port", 9},
            {"status", status},
            {"mc_version", "1.20.1"},
            {"loader", "forge-47.2.0"},
            {"online", online},
            {"max", 200},
            {"pack_version", nullptr}};
  }

  // Starts the launcher in this world under WebDriver. Empty on success, else what failed.
  std::string start_launcher(LauncherSession& session, const std::string& binary) {
    return session.start(binary, home.session_env(), home.log);
  }

  // Signs in with the network's default account, by the sign-in form.
  bool sign_in(const LauncherSession& page) const {
    const auto account = ApiNetwork::default_account();
    return sign_in_as(page, account.email, account.password);
  }

  TempDir tmp;
  LauncherHome home;
  ApiNetwork api;
  GameNetwork net;
  // The playable server "tfg" and its pack publisher.
  std::optional<PlayableServer> tfg;
  std::filesystem::path data;
};

}  // namespace zern::test
