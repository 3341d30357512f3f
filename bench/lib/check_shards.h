#pragma once

// The baselines' check: eight `openssl dgst` processes at once (bench/lib/check_shards.sh),
// each over a share of the files of about equal bytes (largest files first, each to the
// lightest share), so that no process waits on a heavier one.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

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

}  // namespace zern::bench
