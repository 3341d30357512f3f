// install_bench: install_minecraft against baselines doing the same work.
//
//   install_bench [warm] [--assets N] [--libraries N] [--rounds N]
//       builds a complete runtime in a temporary folder (version files, a 20 MiB client jar,
//       libraries and asset objects, all with correct digests, Forge already installed) and
//       times a warm install_minecraft (every file re-hashed, no request) against eight
//       `openssl dgst -sha1` processes at once checking exactly the same files (about equal
//       bytes each) and against the floor of any warm install: the same files read and hashed
//       by eight threads of the launcher's own file check with nothing else around it; in
//       alternating order; prints the medians, the ratios (lower is better) and what the eight
//       processes cost to start (the same checks over empty inputs).
//       No network is used: the services point at a closed local port.
//   install_bench gen-cold <dir> <base-url> [--assets N] [--libraries N]
//       writes what the game's services serve under <dir>/www (to be served at <base-url>), the
//       Forge version file to <dir>/forge.json and every URL path a cold install fetches to
//       <dir>/paths.txt (bench/install_bench.sh runs the cold comparison)
//   install_bench cold <dir> <base-url> <ca-file> <runtime>
//       one cold install_minecraft into the empty <runtime> (Forge already installed there);
//       prints seconds
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "download/digest_validator.h"
#include "lib/check_shards.h"
#include "minecraft/vanilla.h"
#include "support/bytes.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kMc = "1.20.1";
const std::string kForge = "47.2.0";

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A folder of its own, removed on every way out of the program but a kill.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "zern-install-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One file of the game: where a cold install fetches it (a path under the base URL), where it
// lies in the runtime folder, and its bytes.
using PutFile = std::function<std::string(const std::string& url_path,
                                          const std::string& runtime_path, std::string content)>;

struct Game {
  json vanilla;  // the vanilla version file
  json forge;    // the Forge version file
};

// The version files of a game of `assets` asset objects, `libraries` libraries (every tenth one
// Forge's) and a 20 MiB client; every file goes to `put`, which returns its SHA-1.
Game make_game(const std::string& base, uint64_t assets, uint64_t libraries, const PutFile& put) {
  Game game;
  std::string client = zern::test::pattern_bytes(20 << 20, 1);
  game.vanilla = {{"id", kMc}, {"mainClass", "net.minecraft.client.main.Main"}};
  const size_t client_size = client.size();
  game.vanilla["downloads"]["client"] = {
      {"url", base + "/files/client.jar"},
      {"sha1",
       put("files/client.jar", fmt::format("versions/{0}/{0}.jar", kMc), std::move(client))},
      {"size", client_size}};
  json vanilla_libraries = json::array();
  json forge_libraries = json::array();
  for (uint64_t i = 0; i < libraries; ++i) {
    // Library jars of 20 KiB to about 1.3 MiB.
    std::string content =
        zern::test::pattern_bytes(20'000 + (i * 7919) % 1'300'000, static_cast<uint32_t>(100 + i));
    std::string path = fmt::format("org/bench/lib{0}/1.0/lib{0}-1.0.jar", i);
    const size_t size = content.size();
    json lib = {
        {"name", fmt::format("org.bench:lib{}:1.0", i)},
        {"downloads",
         {{"artifact",
           {{"path", path},
            {"url", fmt::format("{}/files/libraries/{}", base, path)},
            {"sha1", put("files/libraries/" + path, "libraries/" + path, std::move(content))},
            {"size", size}}}}}};
    (i % 10 == 9 ? forge_libraries : vanilla_libraries).push_back(std::move(lib));
  }
  game.vanilla["libraries"] = vanilla_libraries;

  json objects = json::object();
  for (uint64_t i = 0; i < assets; ++i) {
    // Asset objects of 1 KiB to 64 KiB, as sounds and textures are.
    std::string content =
        zern::test::pattern_bytes(1024 + (i * 104729) % 64'512, static_cast<uint32_t>(10'000 + i));
    std::string hash = zern::test::sha1_hex(content);
    std::string rel = fmt::format("{}/{}", hash.substr(0, 2), hash);
    const size_t size = content.size();
    put("resources/" + rel, "assets/objects/" + rel, std::move(content));
    objects[fmt::format("minecraft/asset/{}", i)] = {{"hash", hash}, {"size", size}};
  }
  std::string index = json{{"objects", objects}}.dump();
  const size_t index_size = index.size();
  game.vanilla["assetIndex"] = {
      {"id", "5"},
      {"url", base + "/files/index/5.json"},
      {"sha1", put("files/index/5.json", "assets/indexes/5.json", std::move(index))},
      {"size", index_size}};

  std::string id = fmt::format("{}-forge-{}", kMc, kForge);
  game.forge = {{"id", id},
                {"mainClass", "cpw.mods.bootstraplauncher.BootstrapLauncher"},
                {"libraries", forge_libraries}};
  return game;
}

fs::path forge_version_path(const fs::path& runtime) {
  std::string id = fmt::format("{}-forge-{}", kMc, kForge);
  return runtime / "versions" / id / (id + ".json");
}

zern::GameServices services_at(const std::string& base) {
  zern::GameServices services;
  services.mojang_meta_base = base + "/meta";
  services.mojang_resources_base = base + "/resources";
  services.forge_maven_base = services.adoptium_api_base = base + "/none";
  return services;
}

double install_once(const fs::path& runtime, const zern::HttpClient& client,
                    const zern::GameServices& services) {
  zern::UpdateControl control;
  zern::PartFiles parts;
  auto start = Clock::now();
  auto plan = zern::install_minecraft(runtime, "/usr/bin/java", kMc, kForge, std::nullopt, client,
                                      parts, control, services);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!plan) throw std::runtime_error("install_minecraft failed: " + plan.error().display());
  if (control.done.load() != control.total.load())
    throw std::runtime_error(fmt::format("progress does not add up: done {} of {}",
                                         control.done.load(), control.total.load()));
  return ms;
}

double checks_once(const fs::path& runtime, const fs::path& check_dir) {
  std::string command = fmt::format("bash '{}/lib/check_shards.sh' '{}' '{}' sha1", ZERN_BENCH_DIR,
                                    runtime.string(), check_dir.string());
  auto start = Clock::now();
  int status = std::system(command.c_str());
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (status != 0) throw std::runtime_error("the openssl checks failed");
  return ms;
}

double own_checks_once(const fs::path& runtime,
                       const std::vector<zern::bench::CheckedFile>& files) {
  double ms = zern::bench::own_checks_ms(runtime, files, zern::ExpectedHash::sha1);
  if (ms < 0) throw std::runtime_error("the launcher's own check failed a file");
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Flags {
  uint64_t assets = 3000;
  uint64_t libraries = 100;
  int rounds = 5;
};

Flags parse_flags(const std::vector<std::string>& args, size_t from) {
  Flags flags;
  for (size_t i = from; i + 1 < args.size(); i += 2) {
    uint64_t value = std::stoull(args[i + 1]);
    if (args[i] == "--assets") flags.assets = value;
    if (args[i] == "--libraries") flags.libraries = value;
    if (args[i] == "--rounds") flags.rounds = std::max<int>(1, static_cast<int>(value));
  }
  return flags;
}

int warm(const Flags& flags) {
  Scratch scratch;
  const fs::path runtime = scratch.path() / "runtime";
  const std::string dead = "https://127.0.0.1:1";
  std::vector<zern::bench::CheckedFile> files;
  uint64_t bytes = 0;
  Game game = make_game(dead, flags.assets, flags.libraries,
                        [&](const std::string&, const std::string& rel, std::string content) {
                          write(runtime / rel, content);
                          std::string sha1 = zern::test::sha1_hex(content);
                          bytes += content.size();
                          files.push_back({rel, content.size(), sha1});
                          return sha1;
                        });
  write(runtime / "versions" / kMc / (kMc + ".json"), game.vanilla.dump());
  write(forge_version_path(runtime), game.forge.dump());
  const fs::path check_dir = scratch.path() / "check";
  zern::bench::write_check_shards(check_dir, files);
  const fs::path empty_dir = scratch.path() / "check-empty";
  zern::bench::write_empty_check_shards(empty_dir, zern::test::sha1_hex(""));

  zern::HttpClient client(zern::HttpClient::Options{"ZERN-Launcher/bench", std::nullopt, 2, 5});
  const zern::GameServices services = services_at(dead);

  // One untimed pass of each, so both run over a warm page cache.
  install_once(runtime, client, services);
  checks_once(runtime, check_dir);
  std::vector<double> ours, base, start_cost, floor, ratios, floor_ratios;
  for (int r = 0; r < flags.rounds; ++r) {
    // Alternating order, so neither side always runs on the other's leftovers.
    if (r % 2 == 0) {
      ours.push_back(install_once(runtime, client, services));
      base.push_back(checks_once(runtime, check_dir));
      start_cost.push_back(checks_once(empty_dir, empty_dir));
      floor.push_back(own_checks_once(runtime, files));
    } else {
      floor.push_back(own_checks_once(runtime, files));
      start_cost.push_back(checks_once(empty_dir, empty_dir));
      base.push_back(checks_once(runtime, check_dir));
      ours.push_back(install_once(runtime, client, services));
    }
    ratios.push_back(ours.back() / base.back());
    floor_ratios.push_back(ours.back() / floor.back());
  }
  std::printf("files: %zu (%llu asset objects, %llu libraries, client, index), %.1f MiB\n",
              files.size(), static_cast<unsigned long long>(flags.assets),
              static_cast<unsigned long long>(flags.libraries),
              static_cast<double>(bytes) / 1048576.0);
  std::printf("warm install_minecraft:                   %8.1f ms (median of %d)\n", median(ours),
              flags.rounds);
  std::printf("floor: the files through our check, 8 threads: %8.1f ms (median of %d)\n",
              median(floor), flags.rounds);
  std::printf("8 x openssl dgst -sha1 at once (checks):  %8.1f ms (median of %d)\n", median(base),
              flags.rounds);
  std::printf("  the same 8 processes over empty inputs: %8.1f ms (their start cost)\n",
              median(start_cost));
  std::printf("warm ratio (ours / floor, median of pair ratios):  %.2f\n", median(floor_ratios));
  std::printf("warm ratio (ours / checks, median of pair ratios): %.2f\n", median(ratios));
  return 0;
}

int gen_cold(const fs::path& dir, const std::string& base, const Flags& flags) {
  std::ofstream paths(dir / "paths.txt");
  Game game = make_game(base, flags.assets, flags.libraries,
                        [&](const std::string& url_path, const std::string&, std::string content) {
                          write(dir / "www" / url_path, content);
                          paths << url_path << "\n";
                          return zern::test::sha1_hex(content);
                        });
  std::string version = game.vanilla.dump();
  write(dir / "www/meta/v1" / (kMc + ".json"), version);
  json manifest = {{"versions", json::array({{{"id", kMc},
                                              {"url", fmt::format("{}/meta/v1/{}.json", base, kMc)},
                                              {"sha1", zern::test::sha1_hex(version)}}})}};
  write(dir / "www/meta/mc/game/version_manifest_v2.json", manifest.dump());
  paths << "meta/mc/game/version_manifest_v2.json\n" << fmt::format("meta/v1/{}.json\n", kMc);
  write(dir / "forge.json", game.forge.dump());
  return 0;
}

int cold(const fs::path& dir, const std::string& base, const fs::path& ca,
         const fs::path& runtime) {
  fs::create_directories(forge_version_path(runtime).parent_path());
  fs::copy_file(dir / "forge.json", forge_version_path(runtime));
  zern::HttpClient client(zern::HttpClient::Options{"ZERN-Launcher/bench", ca});
  double ms = install_once(fs::canonical(runtime), client, services_at(base));
  std::printf("%.4f\n", ms / 1000);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: install_bench [warm] [--assets N] [--libraries N] [--rounds N]\n"
               "       install_bench gen-cold <dir> <base-url> [--assets N] [--libraries N]\n"
               "       install_bench cold <dir> <base-url> <ca-file> <runtime>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty() || args[0].starts_with("--")) return warm(parse_flags(args, 0));
    if (args[0] == "warm") return warm(parse_flags(args, 1));
    if (args[0] == "gen-cold" && args.size() >= 3)
      return gen_cold(args[1], args[2], parse_flags(args, 3));
    if (args[0] == "cold" && args.size() == 5) return cold(args[1], args[2], args[3], args[4]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "install_bench: %s\n", e.what());
    return 1;
  }
  return usage();
}
