#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_network/download_host.h"
#include "minecraft/game_services.h"

namespace zern::test {

// One entry of a gzip-compressed tar made for a test, hostile ones included: the path is
// written exactly as given.
struct TarEntry {
  enum class Type { File, Dir, Symlink, Hardlink };
  Type type = Type::File;
  std::string path;
  std::string content;  // File
  std::string link;     // Symlink target or Hardlink source, as written
  unsigned mode = 0644;
};
std::string make_tar_gz(const std::vector<TarEntry>& entries);

// The entries of a small Java runtime under `top`: bin/java is a script that runs the machine's
// real Java, so the unpacked runtime really runs Java programs.
std::vector<TarEntry> java_runtime_entries(const std::string& top,
                                           const std::filesystem::path& real_java);

// A sample vanilla version with Forge on top, as the game maker's services and Forge's
// repository serve it.
struct SampleGame {
  std::string mc = "1.20.1";
  std::string forge = "47.2.0";
  std::string version_id;  // 1.20.1-forge-47.2.0
  std::string asset_index_id = "5";
  nlohmann::json vanilla;        // the version file
  nlohmann::json forge_version;  // what the installer writes
  std::string installer_sha256;
  // Host paths (without a leading "/") a first installation must fetch, in no order.
  std::vector<std::string> expected_fetches;
  // Runtime-relative files the installation leaves (besides the stand-in's).
  std::vector<std::string> expected_files;
  // Library paths on the class path, relative to runtime/libraries, in order.
  std::vector<std::string> expected_classpath;
  uint64_t index_size = 0;
  uint64_t client_libraries_objects_size = 0;
  uint64_t forge_libraries_size = 0;
};

// The outside services of the game runtime on one local HTTPS host: Mojang's version manifest,
// version files, libraries and asset objects, Forge's repository and the Adoptium API. Paths
// below the host: meta/, libraries/, resources/, forge/, adoptium/, files/.
class GameNetwork {
 public:
  GameNetwork();  // started
  DownloadHost& host() { return host_; }
  std::string url(const std::string& path) const { return host_.url(path); }
  // Bases of this host, with the given installer time limit.
  GameServices services() const;

  // Serves bytes at a host path and returns its URL.
  std::string serve(const std::string& path, std::string bytes);
  // Adds a version file under meta/v1/packages/<sha1>/<id>.json and to the version manifest.
  void add_version(const std::string& id, const nlohmann::json& version_file);
  // Replaces the whole version manifest.
  void set_manifest(const nlohmann::json& manifest);
  // The reply of the runtime query for one major version.
  void set_adoptium_reply(uint32_t major, const nlohmann::json& reply);
  static std::string adoptium_path(uint32_t major);
  // A Java runtime archive served under files/ with its Adoptium reply.
  void serve_java_runtime(uint32_t major, const std::string& archive, bool with_size = true);

  // The sample game; the Forge installer served is the stand-in jar at `installer_jar`.
  SampleGame add_sample_game(const std::filesystem::path& installer_jar);

  // Host paths requested so far (404s included), in order.
  std::vector<std::string> fetched() const;

 private:
  DownloadHost host_;
  nlohmann::json manifest_;
};

// Tells the Forge installer stand-in what to do when it runs in `runtime`: "ok" writes the
// sample's Forge version file; "fail", "hang" and "nofile" do what they say.
void prepare_forge_stand_in(const std::filesystem::path& runtime, const SampleGame& game,
                            const std::string& mode = "ok");

}  // namespace zern::test
