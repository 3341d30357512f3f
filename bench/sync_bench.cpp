// The downloader's side of bench/sync_bench.sh.
//
//   sync_bench gen <dir> <small-count> <large-count> <large-MiB> [<small-min-KiB> <small-max-KiB>]
//       writes the files under <dir>/files (small ones of 4-64 KiB unless given, large ones of
//       the given size), items.txt ("<sha256> <size> <path>" per line) and the baseline's work:
//       check/shard-K.list (NUL-separated paths) and check/shard-K.sums (what
//       `openssl dgst -sha256 -r` prints for them), eight shards of about equal bytes, and
//       check-empty/, the same eight shards of one empty file each
//   sync_bench floor <items.txt> <dir>
//       reads and hashes every item under <dir> with the launcher's own check on eight threads,
//       nothing else (the floor of a warm pass); prints milliseconds, fails on a wrong file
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
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "download/digest_validator.h"
#include "download/transfer_job.h"
#include "lib/check_shards.h"

namespace fs = std::filesystem;
using namespace zern;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: sync_bench gen <dir> <small-count> <large-count> <large-MiB>"
               " [<small-min-KiB> <small-max-KiB>]\n"
               "       sync_bench floor <items.txt> <dir>\n"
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

int gen(const fs::path& dir, int small, int large, uint64_t large_mib, uint64_t small_min_kib,
        uint64_t small_max_kib) {
  fs::create_directories(dir / "files");
  std::mt19937_64 rng(20240601);
  std::uniform_int_distribution<uint64_t> small_size(small_min_kib << 10, small_max_kib << 10);
  std::ofstream items(dir / "items.txt");
  std::vector<bench::CheckedFile> files;
  auto add = [&](const std::string& rel, uint64_t size) {
    std::string digest = write_random_file(dir / "files" / rel, size, rng);
    items << digest << " " << size << " " << rel << "\n";
    files.push_back({rel, size, std::move(digest)});
  };
  for (int i = 0; i < small; ++i)
    add(fmt::format("mods/{:02}/file-{:05}.jar", i % 50, i), small_size(rng));
  for (int i = 0; i < large; ++i) add(fmt::format("large/blob-{}.bin", i), large_mib << 20);
  bench::write_check_shards(dir / "check", files);
  StreamingDigest empty(ExpectedHash::Kind::Sha256);
  bench::write_empty_check_shards(dir / "check-empty", empty.hex().value());
  return 0;
}

int check_floor(const fs::path& list, const fs::path& dir) {
  std::vector<bench::CheckedFile> files;
  std::ifstream in(list);
  std::string digest, rel;
  uint64_t size = 0;
  while (in >> digest >> size >> rel) files.push_back({rel, size, digest});
  double ms = bench::own_checks_ms(dir, files, ExpectedHash::sha256);
  if (ms < 0) {
    std::fprintf(stderr, "a file under %s does not match\n", dir.c_str());
    return 1;
  }
  std::printf("%.1f\n", ms);
  return 0;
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
  Status result = download_all(std::move(items), {}, client, parts, dest, control);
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
  if ((args.size() == 5 || args.size() == 7) && args[0] == "gen")
    return gen(args[1], std::stoi(args[2]), std::stoi(args[3]), std::stoull(args[4]),
               args.size() == 7 ? std::stoull(args[5]) : 4,
               args.size() == 7 ? std::stoull(args[6]) : 64);
  if (args.size() == 3 && args[0] == "floor") return check_floor(args[1], args[2]);
  if (args.size() == 5 && args[0] == "download")
    return download(args[1], args[2], std::stoi(args[3]), args[4]);
  return usage();
}
