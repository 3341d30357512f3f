// install_bench: how much a repeated install_minecraft over a complete runtime costs compared
// with hashing the same files once with sha1sum.
//
//   install_bench [--assets N] [--libraries N] [--rounds N]
//
// It builds a synthetic runtime in a temporary folder (version files, client jar, libraries and
// asset objects, all with correct digests, Forge already installed), then times the warm
// install (every file re-hashed, no request) and `sha1sum` over exactly the same files, and
// prints both times and their ratio (lower is better). No network is used: the services point
// at a closed local port, so any request would fail the run.
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "minecraft/vanilla.h"

#include "support/bytes.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<long>(bytes.size()));
}

struct Runtime {
  fs::path root;
  std::vector<fs::path> hashed_files;  // what the warm install re-hashes
  uint64_t bytes = 0;
};

Runtime build_runtime(const fs::path& root, int assets, int libraries) {
  Runtime rt{root / "runtime", {}, 0};
  const std::string mc = "1.20.1";
  const std::string forge = "47.2.0";
  const std::string dead = "https://127.0.0.1:1";
  auto add = [&](const fs::path& path, const std::string& content) {
    write(path, content);
    rt.hashed_files.push_back(path);
    rt.bytes += content.size();
    return zern::test::sha1_hex(content);
  };

  std::string client = zern::test::pattern_bytes(20 << 20, 1);
  json vanilla = {{"id", mc}, {"mainClass", "net.minecraft.client.main.Main"}};
  vanilla["downloads"]["client"] = {
      {"url", dead + "/client.jar"},
      {"sha1", add(rt.root / "versions" / mc / (mc + ".jar"), client)},
      {"size", client.size()}};
  json vanilla_libraries = json::array();
  json forge_libraries = json::array();
  for (int i = 0; i < libraries; ++i) {
    // Library jars of 20 KiB to about 1.3 MiB.
    std::string content =
        zern::test::pattern_bytes(20'000 + static_cast<size_t>((i * 7919) % 1'300'000), 100 + i);
    std::string path = fmt::format("org/bench/lib{0}/1.0/lib{0}-1.0.jar", i);
    json lib = {{"name", fmt::format("org.bench:lib{}:1.0", i)},
                {"downloads",
                 {{"artifact",
                   {{"path", path},
                    {"url", fmt::format("{}/{}", dead, path)},
                    {"sha1", add(rt.root / "libraries" / path, content)},
                    {"size", content.size()}}}}}};
    (i % 10 == 9 ? forge_libraries : vanilla_libraries).push_back(std::move(lib));
  }
  vanilla["libraries"] = vanilla_libraries;

  json objects = json::object();
  for (int i = 0; i < assets; ++i) {
    // Asset objects of 1 KiB to 64 KiB, as sounds and textures are.
    std::string content =
        zern::test::pattern_bytes(1024 + static_cast<size_t>((i * 104729) % 64'512), 10'000 + i);
    std::string hash = zern::test::sha1_hex(content);
    add(rt.root / "assets" / "objects" / hash.substr(0, 2) / hash, content);
    objects[fmt::format("minecraft/asset/{}", i)] = {{"hash", hash}, {"size", content.size()}};
  }
  std::string index = json{{"objects", objects}}.dump();
  vanilla["assetIndex"] = {{"id", "5"},
                           {"url", dead + "/index.json"},
                           {"sha1", add(rt.root / "assets" / "indexes" / "5.json", index)},
                           {"size", index.size()}};
  write(rt.root / "versions" / mc / (mc + ".json"), vanilla.dump());

  std::string id = fmt::format("{}-forge-{}", mc, forge);
  json forge_version = {{"id", id},
                        {"mainClass", "cpw.mods.bootstraplauncher.BootstrapLauncher"},
                        {"libraries", forge_libraries}};
  write(rt.root / "versions" / id / (id + ".json"), forge_version.dump());
  return rt;
}

double install_once(const Runtime& rt, const zern::HttpClient& client,
                    const zern::GameServices& services) {
  zern::UpdateControl control;
  zern::PartFiles parts;
  auto start = Clock::now();
  auto plan = zern::install_minecraft(rt.root, "/usr/bin/java", "1.20.1", "47.2.0", std::nullopt,
                                      client, parts, control, services);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!plan) {
    std::fprintf(stderr, "install_minecraft failed: %s\n", plan.error().display().c_str());
    std::exit(1);
  }
  if (control.done.load() != control.total.load()) {
    std::fprintf(stderr, "progress does not add up: done %llu of %llu\n",
                 static_cast<unsigned long long>(control.done.load()),
                 static_cast<unsigned long long>(control.total.load()));
    std::exit(1);
  }
  return ms;
}

double sha1sum_once(const fs::path& list) {
  std::string command = fmt::format("xargs -0 sha1sum < '{}' > /dev/null", list.string());
  auto start = Clock::now();
  int status = std::system(command.c_str());
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (status != 0) {
    std::fprintf(stderr, "sha1sum failed\n");
    std::exit(1);
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int assets = 3000, libraries = 100, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--assets") assets = value;
    if (flag == "--libraries") libraries = value;
    if (flag == "--rounds") rounds = std::max(1, value);
  }

  std::string pattern = (fs::temp_directory_path() / "zern-install-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  fs::path root = pattern;
  Runtime rt = build_runtime(root, assets, libraries);
  fs::path list = root / "files.list";
  {
    std::ofstream out(list, std::ios::binary);
    for (const auto& f : rt.hashed_files) out << f.string() << '\0';
  }

  zern::HttpClient client(zern::HttpClient::Options{"ZERN-Launcher/bench", std::nullopt, 2, 5});
  zern::GameServices services;
  services.mojang_meta_base = services.mojang_resources_base = services.forge_maven_base =
      services.adoptium_api_base = "https://127.0.0.1:1";

  // One untimed pass of each, so both run over a warm page cache.
  install_once(rt, client, services);
  sha1sum_once(list);
  std::vector<double> install_ms, sha1sum_ms;
  for (int r = 0; r < rounds; ++r) {
    install_ms.push_back(install_once(rt, client, services));
    sha1sum_ms.push_back(sha1sum_once(list));
  }
  double install = median(install_ms), baseline = median(sha1sum_ms);
  std::printf("files: %zu (%d asset objects, %d libraries, client, index), %.1f MiB\n",
              rt.hashed_files.size(), assets, libraries, static_cast<double>(rt.bytes) / 1048576.0);
  std::printf("warm install_minecraft: %.1f ms (median of %d)\n", install, rounds);
  std::printf("sha1sum baseline:       %.1f ms (median of %d)\n", baseline, rounds);
  std::printf("ratio install/sha1sum:  %.2f\n", install / baseline);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
