// The downloader's side of bench/sync_bench.sh.
//
//   sync_bench gen <dir> <small-count> <large-count> <large-MiB>
//       writes the files (small ones of 4-64 KiB, large ones of the given size), SHA256SUMS
//       (sha256sum's format) and items.txt ("<sha256> <size> <path>" per line)
//   sync_bench serve <dir> <info-file>
//       serves every file under <dir> from the local download host over HTTPS on 127.0.0.1;
//       writes "<port> <ca-file>" to <info-file> once listening; runs until killed
//   sync_bench download <items.txt> <dest-dir> <port> <ca-file>
//       brings every item into <dest-dir> with download_all; prints seconds and peak RSS (KiB)

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "download/digest_validator.h"
#include "download/transfer_job.h"
#include "fake_network/download_host.h"

namespace fs = std::filesystem;
using namespace zern;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: sync_bench gen <dir> <small-count> <large-count> <large-MiB>\n"
               "       sync_bench serve <dir> <info-file>\n"
               "       sync_bench download <items.txt> <dest-dir> <port> <ca-file>\n");
  return 2;
}

// Writes `size` pseudo-random bytes and returns their SHA-256.
std::string write_random_file(const fs::path& path, uint64_t size, std::mt19937_64& rng) {
  fs::create_directories(path.parent_path());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) throw std::runtime_error("cannot write " + path.string());
  StreamingDigest digest(ExpectedHash::Kind::Sha256);
  std::vector<uint64_t> block(1 << 16);
  while (size > 0) {
    for (auto& word : block) word = rng();
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, block.size() * sizeof(uint64_t)));
    if (!write_all(fd.get(), block.data(), n)) throw std::runtime_error("write failed");
    digest.update(block.data(), n);
    size -= n;
  }
  return digest.hex().value();
}

int gen(const fs::path& dir, int small, int large, uint64_t large_mib) {
  fs::create_directories(dir);
  std::mt19937_64 rng(20240601);
  std::uniform_int_distribution<uint64_t> small_size(4 << 10, 64 << 10);
  std::ofstream sums(dir / "SHA256SUMS"), items(dir / "items.txt");
  auto add = [&](const std::string& rel, uint64_t size) {
    std::string digest = write_random_file(dir / "files" / rel, size, rng);
    sums << digest << "  " << rel << "\n";
    items << digest << " " << size << " " << rel << "\n";
  };
  for (int i = 0; i < small; ++i)
    add(fmt::format("mods/{:02}/file-{:04}.jar", i % 50, i), small_size(rng));
  for (int i = 0; i < large; ++i) add(fmt::format("large/blob-{}.bin", i), large_mib << 20);
  return 0;
}

int serve(const fs::path& dir, const fs::path& info) {
  test::DownloadHost host;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    host.add_file_from_disk(entry.path().lexically_relative(dir).generic_string(), entry.path());
  }
  fs::path tmp = info.string() + ".tmp";
  std::ofstream(tmp) << host.port() << " " << test::TestCa::get().ca_cert.string() << "\n";
  fs::rename(tmp, info);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int download(const fs::path& list, const fs::path& dest, int port, const fs::path& ca) {
  std::vector<DownloadItem> items;
  std::ifstream in(list);
  std::string digest, rel;
  uint64_t size = 0;
  while (in >> digest >> size >> rel) {
    items.push_back({ExpectedHash::sha256(digest),
                     fmt::format("https://127.0.0.1:{}/{}", port, rel), dest / rel, size});
  }
  HttpClient client(HttpClient::Options{"ZERN-Bench/1", ca});
  UpdateControl control;
  PartFiles parts;
  auto start = std::chrono::steady_clock::now();
  fs::create_directories(dest);
  Status result = download_all(std::move(items), client, parts, dest, control);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  if (!result) {
    std::fprintf(stderr, "download failed: %s\n", result.error().display().c_str());
    return 1;
  }
  std::printf("%.3f %ld %llu\n", seconds, usage.ru_maxrss,
              static_cast<unsigned long long>(control.done.load()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "gen")
    return gen(args[1], std::stoi(args[2]), std::stoi(args[3]), std::stoull(args[4]));
  if (args.size() == 3 && args[0] == "serve") return serve(args[1], args[2]);
  if (args.size() == 5 && args[0] == "download")
    return download(args[1], args[2], std::stoi(args[3]), args[4]);
  return usage();
}
