#pragma once

// A whole world for the real launcher: a home of its own on a private display and bus, the
// network's API, and one download host standing in for the network's packs, the game maker's
// services, Forge's repository and the Java runtime service, with the test game (the first
// library of the sample Forge version) and a Java runtime whose java runs the machine's own.
// The real-window flows and the page benchmarks start their launcher in it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "fake_network/api_network.h"
#include "fake_network/game_services.h"
#include "helpers/signed_pack.h"
#include "support/test_support.h"
#include "webdriver.h"

namespace zern::test {

class GameWorld {
 public:
  // `data_dir`: the game data folder, relative to the world's own folder.
  // Empty on success, else what failed.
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
      // GTK's animations off: the web view reports a preference for reduced motion.
      std::filesystem::create_directories(home.config_home / "gtk-3.0");
      write_file(home.config_home / "gtk-3.0" / "settings.ini",
                 "[Settings]\ngtk-enable-animations=0\n");
    }
    serve_game();
    home.extra_env = {
        "ZERN_TEST_CA_FILE=" + TestCa::get().ca_cert.string(),
        "ZERN_TEST_PACK_SIGNING_KEY=" + publisher.key().public_base64(),
        "ZERN_TEST_MOJANG_META_BASE=" + net.url("meta"),
        "ZERN_TEST_MOJANG_RESOURCES_BASE=" + net.url("resources"),
        "ZERN_TEST_FORGE_MAVEN_BASE=" + net.url("forge"),
        "ZERN_TEST_ADOPTIUM_API_BASE=" + net.url("adoptium"),
    };
    return {};
  }

  // Signs the release of `server` with these files, serves its manifest and tells the API.
  void publish(const std::string& server, const std::string& version,
               const std::vector<FileEntry>& files) {
    PackSpec spec;
    spec.server = server;
    spec.version = version;
    spec.files = files;
    // The manifest names the Forge installer the sample game serves.
    nlohmann::json manifest = manifest_value(spec);
    manifest["forge_installer_sha256"] = game.installer_sha256;
    const std::string body = manifest.dump(2);
    manifest_path = "packs/" + server + "/manifest-" + version + ".json";
    net.host().add_file(manifest_path, body);
    uint64_t total = 0;
    for (const FileEntry& f : files) total += f.size;
    api.set_pack_latest(server, "stable",
                        nlohmann::json{{"server", server},
                                       {"version", version},
                                       {"channel", "stable"},
                                       {"manifest_url", net.url(manifest_path)},
                                       {"manifest_sha256", sha256_hex(body)},
                                       {"signature", publisher.key().sign(manifest)},
                                       {"total_size", total},
                                       {"published_at", "2026-03-01T10:00:00Z"}});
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
    return page.wait_for("document.querySelector('.l-login') !== null") == true &&
           page.type("[name=email]", account.email) &&
           page.type("[name=password]", account.password) && page.click("button[type=submit]") &&
           page.wait_for("document.querySelector('.me-name') !== null") == true;
  }

  // Declared in this order so that the publisher (which serves from the host) goes first.
  TempDir tmp;
  LauncherHome home;
  ApiNetwork api;
  GameNetwork net;
  PackPublisher publisher{net.host()};
  SampleGame game;
  std::filesystem::path data;
  std::string manifest_path;

 private:
  void serve_game() {
    game = net.add_sample_game(ZERN_TEST_FORGE_STAND_IN_JAR);
    const std::string jar_path = "zern/test/game/1.0/game-1.0.jar";
    const std::string jar = read_file(ZERN_TEST_GAME_JAR);
    game.forge_version["mainClass"] = "ZernTestGame";
    game.forge_version["libraries"].insert(
        game.forge_version["libraries"].begin(),
        nlohmann::json{{"name", "zern.test:game:1.0"},
                       {"downloads",
                        {{"artifact",
                          {{"path", jar_path},
                           {"url", net.serve("libraries/" + jar_path, jar)},
                           {"sha1", sha1_hex(jar)},
                           {"size", jar.size()}}}}}});
    prepare_forge_stand_in(data / "runtime", game);
    net.serve_java_runtime(
        17, make_tar_gz(java_runtime_entries("jdk-17.0.9+9-jre", ZERN_TEST_REAL_JAVA)));
  }
};

}  // namespace zern::test
