// The pack sync's side of bench/sync_pack_bench.sh: a whole sync_pack (signed manifest fetched
// and checked, plan, downloads, records) against a local HTTPS server.
//
//   sync_pack_bench prepare <files-dir> <items.txt> <port> <ca-file> <info> <empty-info>
//       writes two manifests into <files-dir>, signed with a key made now: one of the items
//       (served from https://127.0.0.1:<port>/) and one without files; writes one line for each
//       to <info> and <empty-info>:
//       "<ca-file> <manifest-url> <manifest-sha256> <signature> <public-key>"
//   sync_pack_bench sync <info> <instance-dir>
//       runs sync_pack into <instance-dir>; prints seconds, peak RSS (KiB) and bytes counted

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "pack/sync.h"
#include "support/recording_shell.h"
#include "support/signed_pack.h"

namespace fs = std::filesystem;
using namespace zern;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: sync_pack_bench prepare <files-dir> <items.txt> <port> <ca-file> <info>"
               " <empty-info>\n"
               "       sync_pack_bench sync <info> <instance-dir>\n");
  return 2;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int prepare(const fs::path& files, const fs::path& items_list, int port, const std::string& ca,
            const fs::path& info, const fs::path& empty_info) {
  nlohmann::json list = nlohmann::json::array();
  std::ifstream in(items_list);
  std::string digest, rel;
  uint64_t size = 0;
  while (in >> digest >> size >> rel) {
    list.push_back({{"path", rel},
                    {"sha256", digest},
                    {"size", size},
                    {"url", fmt::format("https://127.0.0.1:{}/{}", port, rel)},
                    {"side", "client"},
                    {"optional", false}});
  }
  const test::PackKey key = test::PackKey::generate();
  auto publish = [&](const std::string& name, nlohmann::json file_list, const fs::path& out) {
    nlohmann::json manifest = {{"server", "bench"},       {"version", "1.0.0"},
                               {"mc", "1.20.1"},          {"loader", "forge-47.2.0"},
                               {"java", {{"major", 17}}}, {"files", std::move(file_list)}};
    std::string body = manifest.dump();
    write_file(files / name, body);
    write_file(out, fmt::format("{} https://127.0.0.1:{}/{} {} {} {}\n", ca, port, name,
                                sha256_hex(body), key.sign(manifest), key.public_base64()));
  };
  publish("bench-manifest.json", std::move(list), info);
  publish("bench-empty.json", nlohmann::json::array(), empty_info);
  return 0;
}

int sync(const fs::path& info, const fs::path& instance_dir) {
  std::ifstream in(info);
  std::string ca, url, digest, signature, key;
  if (!(in >> ca >> url >> digest >> signature >> key)) return usage();

  auto client =
      std::make_shared<const HttpClient>(HttpClient::Options{"ZERN-Bench/1", fs::path(ca)});
  fs::create_directories(instance_dir);
  fs::path instance = fs::canonical(instance_dir);
  // The Java and game steps are not part of what is measured.
  RuntimeSteps steps{
      .ensure_java = [](const SyncInputs&, uint32_t) -> Result<fs::path> {
        return fs::path("/usr/bin/java");
      },
      .install_game = [](const SyncInputs&, const fs::path&, const Manifest&,
                         const std::string&) -> Status { return {}; },
  };

  SyncInputs inputs;
  inputs.server = "bench";
  inputs.instance = instance;
  inputs.client = client;
  inputs.release.server = "bench";
  inputs.release.version = "1.0.0";
  inputs.release.manifest_url = url;
  inputs.release.manifest_sha256 = digest;
  inputs.release.signature = signature;
  inputs.control = std::make_shared<UpdateControl>();
  inputs.runtime = instance.parent_path();
  inputs.signing_key = key;
  test::RecordingShell shell;

  auto start = std::chrono::steady_clock::now();
  Status result = sync_pack(inputs, steps, shell);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  if (!result) {
    std::fprintf(stderr, "sync failed: %s\n", result.error().display().c_str());
    return 1;
  }
  std::printf("%.3f %ld %llu\n", seconds, usage.ru_maxrss,
              static_cast<unsigned long long>(inputs.control->done.load()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 7 && args[0] == "prepare")
    return prepare(args[1], args[2], std::stoi(args[3]), args[4], args[5], args[6]);
  if (args.size() == 3 && args[0] == "sync") return sync(args[1], args[2]);
  return usage();
}
