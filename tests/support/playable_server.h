#pragma once

// A server of the fake network whose signed pack installs and plays the test game, end to end:
// the pack on the download host, Java from the fake Adoptium (a runtime that runs the machine's
// real Java), the vanilla game and Forge (the installer stand-in), and the test game that asks
// for its login ticket, first on the class path.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "fake_network/api_network.h"
#include "fake_network/game_services.h"
#include "support/bytes.h"
#include "support/signed_pack.h"
#include "support/test_support.h"

namespace zern::test {

struct GamePrograms {
  std::filesystem::path forge_stand_in_jar;
  std::filesystem::path game_jar;
  std::filesystem::path real_java;
};

class PlayableServer {
 public:
  // Publishes "tfg" with the pack files `files` (made with publisher()) into `api` and `net`;
  // `runtime` is where the launcher will install the game.
  PlayableServer(ApiNetwork& api, GameNetwork& net, const GamePrograms& programs,
                 const std::filesystem::path& runtime)
      : api_(api), net_(net), publisher_(net.host()) {
    game_ = net.add_sample_game(programs.forge_stand_in_jar);
    const std::string game_jar = read_file(programs.game_jar);
    game_.forge_version["mainClass"] = "ZernTestGame";
    game_.forge_version["libraries"].insert(
        game_.forge_version["libraries"].begin(),
        nlohmann::json{{"name", "zern.test:game:1.0"},
                       {"downloads",
                        {{"artifact",
                          {{"path", kGameJarPath},
                           {"url", net.serve(std::string("libraries/") + kGameJarPath, game_jar)},
                           {"sha1", sha1_hex(game_jar)},
                           {"size", game_jar.size()}}}}}});
    prepare_forge_stand_in(runtime, game_);
    net.serve_java_runtime(
        17, make_tar_gz(java_runtime_entries("jdk-17.0.9+9-jre", programs.real_java)));
    api.set_servers(nlohmann::json::array({{{"id", "tfg"},
                                            {"name", "TFG"},
                                            {"host", "127.0.0.1"},
                                            {"port", 25565},
                                            {"status", "live"},
                                            {"mc_version", "1.20.1"},
                                            {"loader", "forge-47.2.0"},
                                            {"online", 3},
                                            {"max", 50},
                                            {"pack_version", "2.3.4"}}}));
  }

  PackPublisher& publisher() { return publisher_; }
  const SampleGame& game() const { return game_; }
  const std::string& manifest_body() const { return manifest_body_; }
  // The host path of the last published manifest.
  const std::string& manifest_path() const { return manifest_path_; }
  static constexpr const char* kGameJarPath = "zern/test/game/1.0/game-1.0.jar";

  // Signs this release of the pack with these files and makes it the current one.
  void publish(const std::vector<FileEntry>& files, const std::string& version = "2.3.4") {
    PackSpec spec;
    spec.server = "tfg";
    spec.version = version;
    spec.files = files;
    nlohmann::json manifest = manifest_value(spec);
    manifest["forge_installer_sha256"] = game_.installer_sha256;
    manifest_body_ = manifest.dump(2);
    manifest_path_ = "packs/tfg/manifest-" + version + ".json";
    net_.host().add_file(manifest_path_, manifest_body_);
    uint64_t total = 0;
    for (const FileEntry& f : files) total += f.size;
    api_.set_pack_latest("tfg", "stable",
                         {{"server", "tfg"},
                          {"version", spec.version},
                          {"channel", "stable"},
                          {"manifest_url", net_.url(manifest_path_)},
                          {"manifest_sha256", sha256_hex(manifest_body_)},
                          {"signature", publisher_.key().sign(manifest)},
                          {"total_size", total},
                          {"published_at", "2026-01-02T03:04:05Z"}});
  }

 private:
  ApiNetwork& api_;
  GameNetwork& net_;
  PackPublisher publisher_;
  SampleGame game_;
  std::string manifest_body_;
  std::string manifest_path_;
};

}  // namespace zern::test
