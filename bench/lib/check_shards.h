#pragma once

// The baselines' check: eight `openssl dgst` processes at once (bench/lib/check_shards.sh),
// each over a share of the files of about equal bytes (largest files first, each to the
// lightest share), so that no process waits on a heavier one. And the floor of any warm pass:
// the same files through the launcher's own check on eight threads, nothing else.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/threads.h"
#include "download/digest_validator.h"

namespace zern::bench {

struct CheckedFile {
  std::string path;  // relative to the folder the check runs in
  uint64_t size = 0;
  std::string digest;  // lower-case hex
};

inline constexpr int kCheckShards = 8;

// Writes <dir>/shard-K.list (NUL-separated paths) and <dir>/shard-K.sums (what
// `openssl dgst -r` prints for them) for K = 0..7.
inline void write_check_shards(const std::filesystem::path& dir,
                               const std::vector<CheckedFile>& files) {
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return files[a].size > files[b].size; });
  std::vector<uint64_t> load(kCheckShards, 0);
  std::vector<std::vector<size_t>> shards(kCheckShards);
  for (size_t i : order) {
    auto k = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    load[k] += files[i].size;
    shards[k].push_back(i);
  }
  std::filesystem::create_directories(dir);
  for (int k = 0; k < kCheckShards; ++k) {
    std::ofstream list(dir / fmt::format("shard-{}.list", k), std::ios::binary);
    std::ofstream sums(dir / fmt::format("shard-{}.sums", k), std::ios::binary);
    for (size_t i : shards[static_cast<size_t>(k)]) {
      list << files[i].path << '\0';
      sums << files[i].digest << " *" << files[i].path << "\n";
    }
  }
}

// Eight shards of one empty file each (<dir>/empty, whose digest is `empty_digest`): the
// same eight processes with nothing to read, which is what the machine charges for starting
// them.
inline void write_empty_check_shards(const std::filesystem::path& dir,
                                     const std::string& empty_digest) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "empty", std::ios::binary | std::ios::trunc);
  for (int k = 0; k < kCheckShards; ++k) {
    std::ofstream(dir / fmt::format("shard-{}.list", k), std::ios::binary) << "empty" << '\0';
    std::ofstream(dir / fmt::format("shard-{}.sums", k), std::ios::binary)
        << empty_digest << " *empty\n";
  }
}

// Eight threads take the files in turn and check each, as the download lanes do when every
// file is in place: what is left of a warm pass once the manifest, the plan and the records
// are free. Returns the milliseconds taken, or a negative number when a file does not match.
inline double own_checks_ms(const std::filesystem::path& root,
                            const std::vector<CheckedFile>& files,
                            zern::ExpectedHash (*expected)(std::string)) {
  std::vector<std::string> paths;
  std::vector<zern::ExpectedHash> hashes;
  paths.reserve(files.size());
  hashes.reserve(files.size());
  for (const auto& file : files) {
    paths.push_back((root / file.path).string());
    hashes.push_back(expected(file.digest));
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> all_match{true};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kCheckShards; ++t) {
    threads.push_back(zern::spawn_thread([&] {
      zern::FileDigestCheck check;
      for (size_t i = next++; i < files.size(); i = next++) {
        if (!check.matches(paths[i], hashes[i])) all_match = false;
      }
    }));
  }
  for (auto& thread : threads) thread.join();
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (!all_match) return -1;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

}  // namespace zern::bench
