// The pack sync's side of bench/sync_pack_bench.sh: a whole sync_pack (signed manifest fetched
// and checked, plan, downloads, records) against the local fake download host.
//
//   sync_pack_bench serve <files-dir> <items.txt> <info-file>
//       serves every file under <files-dir> over HTTPS on 127.0.0.1 together with a manifest of
//       the items (signed with a key made now); writes one line to <info-file> once listening:
//       "<port> <ca-file> <manifest-url> <manifest-sha256> <signature> <public-key>"; runs until
//       killed
//   sync_pack_bench sync <info-file> <instance-dir>
//       runs sync_pack into <instance-dir>; prints seconds, peak RSS (KiB) and bytes counted

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "fake_network/download_host.h"
#include "pack/sync.h"
#include "support/recording_shell.h"
#include "support/signed_pack.h"

namespace fs = std::filesystem;
using namespace zern;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: sync_pack_bench serve <files-dir> <items.txt> <info-file>\n"
               "       sync_pack_bench sync <info-file> <instance-dir>\n");
  return 2;
}

int serve(const fs::path& files, const fs::path& items_list, const fs::path& info) {
  test::DownloadHost host;
  for (const auto& entry : fs::recursive_directory_iterator(files)) {
    if (!entry.is_regular_file()) continue;
    host.add_file_from_disk(entry.path().lexically_relative(files).generic_string(), entry.path());
  }

  nlohmann::json list = nlohmann::json::array();
  std::ifstream in(items_list);
  std::string digest, rel;
  uint64_t size = 0;
  while (in >> digest >> size >> rel) {
    list.push_back({{"path", rel},
                    {"sha256", digest},
                    {"size", size},
                    {"url", host.url(rel)},
                    {"side", "client"},
                    {"optional", false}});
  }
  nlohmann::json manifest = {{"server", "bench"},       {"version", "1.0.0"},
                             {"mc", "1.20.1"},          {"loader", "forge-47.2.0"},
                             {"java", {{"major", 17}}}, {"files", std::move(list)}};
  const test::PackKey key = test::PackKey::generate();
  std::string body = manifest.dump();
  host.add_file("bench-manifest.json", body);

  fs::path tmp = info.string() + ".tmp";
  std::ofstream(tmp) << fmt::format(
      "{} {} {} {} {} {}\n", host.port(), test::TestCa::get().ca_cert.string(),
      host.url("bench-manifest.json"), sha256_hex(body), key.sign(manifest), key.public_base64());
  fs::rename(tmp, info);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int sync(const fs::path& info, const fs::path& instance_dir) {
  std::ifstream in(info);
  int port = 0;
  std::string ca, url, digest, signature, key;
  if (!(in >> port >> ca >> url >> digest >> signature >> key)) return usage();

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
  if (args.size() == 4 && args[0] == "serve") return serve(args[1], args[2], args[3]);
  if (args.size() == 3 && args[0] == "sync") return sync(args[1], args[2]);
  return usage();
}
