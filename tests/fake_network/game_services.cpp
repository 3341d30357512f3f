/*
 * Builds the game-download side of the fake network on a DownloadHost: a version manifest, version
 * files, Adoptium replies, Java runtime archives and a full sample Forge game. Each file is served
 * at a host path, and its URL goes into the JSON that points at it. Every sha1, sha256 and size is
 * computed from the exact bytes served, so a client's checks pass unless a test changes them.
 * add_sample_game returns the host paths a correct install should fetch, the files it should leave
 * and the class path it should build, for comparing with fetched().
 */
#include "fake_network/game_services.h"

#include "base/digest.h"
#include "support/bytes.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace zern::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Throws when the installer jar cannot be opened, so a missing input is not served as an empty
  // file.
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Library artifact entry as a version file lists it: the path under libraries/, its served URL,
// and the sha1 and size of these exact bytes.
json artifact(const GameNetwork& net, const std::string& path, const std::string& bytes) {
  return {{"path", path},
          {"url", net.url("libraries/" + path)},
          {"sha1", sha1_hex(bytes)},
          {"size", bytes.size()}};
}

}  // namespace

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                 &archive_write_free);
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  std::string out;
  // libarchive writes into this fixed 16 MiB buffer and reports how many bytes it used; the resize
  // after close trims the buffer to that count.
  out.resize(16 << 20);
  size_t used = 0;
  if (archive_write_open_memory(writer.get(), out.data(), out.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error("tar open failed");
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    // A fixed modification time keeps the archive bytes the same on every run, so their sha256
    // does not change.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (e.type) {
      case TarEntry::Type::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Type::Dir:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarEntry::Type::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.link.c_str());
        break;
      // A hard link is a regular-file entry that names its target and carries no size or data.
      case TarEntry::Type::Hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.link.c_str());
        break;
    }
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
      throw std::runtime_error(std::string("tar header: ") + archive_error_string(writer.get()));
    // Only regular files get data, and an empty file needs nothing after its header.
    if (e.type == TarEntry::Type::File && !e.content.empty())
      archive_write_data(writer.get(), e.content.data(), e.content.size());
  }
  // Closing flushes the gzip trailer, which must happen before used is read.
  archive_write_close(writer.get());
  out.resize(used);
  return out;
}

// bin/java is a shell script that execs the given real Java with all its arguments, so the
// unpacked runtime can run; release always says 17, whatever major the archive is served under.
std::vector<TarEntry> java_runtime_entries(const std::string& top, const fs::path& real_java) {
  return {
      {TarEntry::Type::Dir, top, "", "", 0755},
      {TarEntry::Type::Dir, top + "/bin", "", "", 0755},
      {TarEntry::Type::File, top + "/bin/java",
       fmt::format("#!/bin/sh\nexec '{}' \"$@\"\n", real_java.string()), "", 0755},
      {TarEntry::Type::File, top + "/release", "JAVA_VERSION=\"17\"\n", "", 0644},
  };
}

// Serves an empty manifest at once, so a manifest fetch succeeds before any version is added.
GameNetwork::GameNetwork() : manifest_{{"latest", json::object()}, {"versions", json::array()}} {
  host_.start();
  host_.add_file("meta/mc/game/version_manifest_v2.json", manifest_.dump());
}

GameServices GameNetwork::services() const {
  GameServices s;
  s.mojang_meta_base = url("meta");
  s.mojang_resources_base = url("resources");
  s.forge_maven_base = url("forge");
  s.adoptium_api_base = url("adoptium");
  return s;
}

// Serving a path again replaces its bytes; the returned URL is what callers put into JSON.
std::string GameNetwork::serve(const std::string& path, std::string bytes) {
  host_.add_file(path, std::move(bytes));
  return url(path);
}

void GameNetwork::add_version(const std::string& id, const json& version_file) {
  std::string bytes = version_file.dump();
  std::string sha1 = sha1_hex(bytes);
  // The version file sits under the sha1 of its own bytes, so any change to its JSON also changes
  // its URL.
  std::string path = fmt::format("meta/v1/packages/{}/{}.json", sha1, id);
  serve(path, bytes);
  manifest_["versions"].push_back(
      {{"id", id}, {"type", "release"}, {"url", url(path)}, {"sha1", sha1}});
  // Serves the whole manifest again after each version, so the host always has the full list.
  set_manifest(manifest_);
}

// Replaces both the stored manifest and the served copy; later add_version calls append to this
// one.
void GameNetwork::set_manifest(const json& manifest) {
  manifest_ = manifest;
  host_.add_file("meta/mc/game/version_manifest_v2.json", manifest_.dump());
}

std::string GameNetwork::adoptium_path(uint32_t major) {
  return fmt::format("adoptium/v3/assets/latest/{}/hotspot", major);
}

void GameNetwork::set_adoptium_reply(uint32_t major, const json& reply) {
  serve(adoptium_path(major), reply.dump());
}

// Serves the archive, then an Adoptium reply with one asset whose package links to it with its
// sha256; with_size false leaves size out of the package.
void GameNetwork::serve_java_runtime(uint32_t major, const std::string& archive, bool with_size) {
  std::string link =
      serve(fmt::format("files/OpenJDK{}U-jre_x64_linux_hotspot.tar.gz", major), archive);
  json package = {{"link", link}, {"checksum", sha256_hex(archive)}, {"name", "jre.tar.gz"}};
  if (with_size) package["size"] = archive.size();
  set_adoptium_reply(major, json::array({{{"binary", {{"package", package}}}}}));
}

SampleGame GameNetwork::add_sample_game(const fs::path& installer_jar) {
  SampleGame g;
  g.version_id = fmt::format("{}-forge-{}", g.mc, g.forge);
  const std::string mc = g.mc;
  // expected_fetches holds host paths in the same form that fetched() returns.
  auto expect = [&](const std::string& host_path) { g.expected_fetches.push_back(host_path); };

  // Client.
  std::string client = "client jar of " + mc;
  std::string client_url = serve(fmt::format("libraries/client/{}.jar", mc), client);
  expect(fmt::format("libraries/client/{}.jar", mc));
  g.expected_files.push_back(fmt::format("versions/{0}/{0}.jar", mc));
  // client_libraries_objects_size adds up the client jar, the applying libraries and the asset
  // objects.
  g.client_libraries_objects_size += client.size();

  // Libraries: applying ones, refused ones, and one without an artifact.
  json libraries = json::array();
  // Every library is served and listed in the version file, but only one with applies true is
  // expected to be fetched, stored and counted; a null rules value is left out.
  auto add_library = [&](const std::string& name, const std::string& path, json rules,
                         bool applies) {
    std::string bytes = "library " + name;
    serve("libraries/" + path, bytes);
    json lib = {{"name", name}, {"downloads", {{"artifact", artifact(*this, path, bytes)}}}};
    if (!rules.is_null()) lib["rules"] = std::move(rules);
    libraries.push_back(std::move(lib));
    if (applies) {
      expect("libraries/" + path);
      g.expected_files.push_back("libraries/" + path);
      g.client_libraries_objects_size += bytes.size();
    }
  };
  add_library("com.example:core:1.0", "com/example/core/1.0/core-1.0.jar", nullptr, true);
  add_library("com.example:shared:1.0", "com/example/shared/1.0/shared-1.0.jar", nullptr, true);
  // applies follows the rules as seen on Linux by a user without demo features: linux natives and
  // notwindows apply, macos natives and demo do not.
  add_library("org.lwjgl:lwjgl:3.3.1:natives-linux",
              "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar",
              json::parse(R"([{"action":"allow","os":{"name":"linux"}}])"), true);
  add_library("org.lwjgl:lwjgl:3.3.1:natives-macos",
              "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-macos.jar",
              json::parse(R"([{"action":"allow","os":{"name":"osx"}}])"), false);
  add_library("com.example:notwindows:1.0", "com/example/notwindows/1.0/notwindows-1.0.jar",
              json::parse(R"([{"action":"allow"},{"action":"disallow","os":{"name":"windows"}}])"),
              true);
  add_library("com.example:demo:1.0", "com/example/demo/1.0/demo-1.0.jar",
              json::parse(R"([{"action":"allow","features":{"is_demo_user":true}}])"), false);
  // Has natives only under classifiers, pointing at a URL nothing serves, and it is neither
  // expected to be fetched nor stored.
  libraries.push_back({{"name", "com.example:oldnatives:1.0"},
                       {"downloads",
                        {{"classifiers",
                          {{"natives-linux",
                            {{"path", "com/example/oldnatives-linux.jar"},
                             {"url", url("libraries/missing.jar")}}}}}}}});

  // Asset index: two names share a hash, one object lacks a size, one hash is malformed.
  json objects = json::object();
  std::vector<std::string> asset_bytes = {"sound one", "texture two", "lang three"};
  std::vector<std::string> hashes;
  // Each object is served at resources/<first two hash chars>/<hash>, and that same path is
  // expected in fetches and in assets/objects.
  for (const auto& bytes : asset_bytes) {
    std::string hash = sha1_hex(bytes);
    hashes.push_back(hash);
    std::string relative = fmt::format("{}/{}", hash.substr(0, 2), hash);
    serve("resources/" + relative, bytes);
    expect("resources/" + relative);
    g.expected_files.push_back("assets/objects/" + relative);
    g.client_libraries_objects_size += bytes.size();
  }
  objects["minecraft/sounds/one.ogg"] = {{"hash", hashes[0]}, {"size", asset_bytes[0].size()}};
  objects["minecraft/textures/two.png"] = {{"hash", hashes[1]}, {"size", asset_bytes[1].size()}};
  objects["minecraft/lang/three.json"] = {{"hash", hashes[2]}, {"size", asset_bytes[2].size()}};
  // one-again shares the hash of one.ogg, so that object appears only once among the fetches and
  // files.
  objects["minecraft/sounds/one-again.ogg"] = {{"hash", hashes[0]},
                                               {"size", asset_bytes[0].size()}};
  // The entry without a size and the one whose hash lacks its first character point at nothing
  // served and add no expectation.
  objects["minecraft/unsized"] = {{"hash", sha1_hex("unsized")}};
  objects["minecraft/short-hash"] = {{"hash", hashes[1].substr(1)}, {"size", 4}};
  std::string index = json{{"objects", objects}}.dump();
  g.index_size = index.size();
  std::string index_path =
      fmt::format("meta/v1/packages/{}/{}.json", sha1_hex(index), g.asset_index_id);
  serve(index_path, index);
  expect(index_path);
  g.expected_files.push_back(fmt::format("assets/indexes/{}.json", g.asset_index_id));

  g.vanilla = {
      {"id", mc},
      {"mainClass", "net.minecraft.client.main.Main"},
      {"downloads",
       {{"client", {{"url", client_url}, {"sha1", sha1_hex(client)}, {"size", client.size()}}}}},
      {"libraries", libraries},
      {"assetIndex",
       {{"id", g.asset_index_id},
        {"url", url(index_path)},
        {"sha1", sha1_hex(index)},
        {"size", index.size()},
        {"totalSize", 100}}},
      {"arguments",
       {{"game", json::parse(R"(["--username","${auth_player_name}","--version","${version_name}",
           {"rules":[{"action":"allow","features":{"has_custom_resolution":true}}],
            "value":["--width","${resolution_width}"]}])")},
        {"jvm", json::parse(R"([{"rules":[{"action":"allow","os":{"name":"linux"}}],
            "value":"-Djava.library.path=${natives_directory}"},"-cp","${classpath}"])")}}},
      {"logging", {{"client", {{"file", {{"url", url("meta/log4j.xml")}}}}}}},
  };
  add_version(mc, g.vanilla);
  expect("meta/mc/game/version_manifest_v2.json");
  // Recomputes the path that add_version served, which matches because both hash the same dump of
  // g.vanilla.
  expect(fmt::format("meta/v1/packages/{}/{}.json", sha1_hex(g.vanilla.dump()), mc));
  g.expected_files.push_back(fmt::format("versions/{0}/{0}.json", mc));

  // Forge: the installer and the libraries its version file names.
  std::string installer = read_whole(installer_jar);
  g.installer_sha256 = sha256_hex(installer);
  std::string ver = fmt::format("{}-{}", mc, g.forge);
  std::string installer_path =
      fmt::format("forge/net/minecraftforge/forge/{0}/forge-{0}-installer.jar", ver);
  serve(installer_path, installer);
  expect(installer_path);
  g.expected_files.push_back(fmt::format("forge-{}-installer.jar", ver));
  // Files the installer run is expected to leave besides the downloads: its log, the launcher
  // profiles and the Forge version file.
  g.expected_files.push_back("launcher_profiles.json");
  g.expected_files.push_back("forge-installer.log");
  g.expected_files.push_back(fmt::format("versions/{0}/{0}.json", g.version_id));

  json forge_libraries = json::array();
  // Forge libraries are all expected, and they are summed into forge_libraries_size apart from the
  // vanilla sizes.
  auto add_forge_library = [&](const std::string& name, const std::string& path) {
    std::string bytes = "forge library " + name;
    serve("libraries/" + path, bytes);
    expect("libraries/" + path);
    g.expected_files.push_back("libraries/" + path);
    g.forge_libraries_size += bytes.size();
    forge_libraries.push_back(
        {{"name", name}, {"downloads", {{"artifact", artifact(*this, path, bytes)}}}});
  };
  add_forge_library("net.minecraftforge:fmlloader:1.20.1-47.2.0",
                    "net/minecraftforge/fmlloader/1.20.1-47.2.0/fmlloader-1.20.1-47.2.0.jar");
  add_forge_library("com.example:shared:2.0", "com/example/shared/2.0/shared-2.0.jar");
  // Made by the installer itself: no URL, never downloaded, still on the class path.
  forge_libraries.push_back(
      {{"name", "net.minecraftforge:forge:1.20.1-47.2.0:client"},
       {"downloads",
        {{"artifact",
          {{"path", "net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-client.jar"},
           {"url", ""},
           {"sha1", sha1_hex("x")},
           {"size", 10}}}}}});
  g.forge_version = {
      {"id", g.version_id},
      {"inheritsFrom", mc},
      {"mainClass", "cpw.mods.bootstraplauncher.BootstrapLauncher"},
      {"libraries", forge_libraries},
      {"arguments",
       {{"game", json::parse(R"(["--launchTarget","forgeclient"])")},
        {"jvm", json::parse(R"(["-DlibraryDirectory=${library_directory}"])")}}},
  };

  // Forge libraries come first, then vanilla's applying libraries; shared 2.0 appears and shared
  // 1.0 does not, and the client jar is not listed.
  g.expected_classpath = {
      "net/minecraftforge/fmlloader/1.20.1-47.2.0/fmlloader-1.20.1-47.2.0.jar",
      "com/example/shared/2.0/shared-2.0.jar",
      "net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-client.jar",
      "com/example/core/1.0/core-1.0.jar",
      "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar",
      "com/example/notwindows/1.0/notwindows-1.0.jar",
  };
  return g;
}

std::vector<std::string> GameNetwork::fetched() const {
  std::vector<std::string> out;
  // Host paths in request order, with repeats kept.
  for (const auto& r : host_.requests()) out.push_back(r.path);
  return out;
}

// Writes the mode, the version id and the indented Forge version file to a fixed directory under
// runtime; trunc replaces what an earlier call wrote.
void prepare_forge_stand_in(const fs::path& runtime, const SampleGame& game,
                            const std::string& mode) {
  fs::path dir = runtime / "forge-stand-in";
  fs::create_directories(dir);
  std::ofstream(dir / "mode", std::ios::trunc) << mode;
  std::ofstream(dir / "version-id", std::ios::trunc) << game.version_id;
  std::ofstream(dir / "version.json", std::ios::trunc) << game.forge_version.dump(2);
}

}  // namespace zern::test
