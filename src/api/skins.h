#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "net/api_client.h"

namespace zern {

inline constexpr size_t kMaxSkinBytes = 262144;

// Skin answers (a data URL, or none for a player without a skin) for five minutes. Bounded by
// emptying it whole once it holds more than 200 entries.
class SkinCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Value = std::optional<std::string>;

  explicit SkinCache(Clock clock = &std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // The stored answer when it is younger than 300 seconds.
  std::optional<Value> lookup(const std::string& uuid);
  void store(const std::string& uuid, Value value);
  size_t size();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point fetched;
    Value value;
  };
  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The process's cache, made empty on first use.
SkinCache& process_skin_cache();

// "data:image/png;base64,…" of the bytes.
std::string png_data_url(std::string_view bytes);

// The skin of a player by UUID through the cache: the data URL, or none (404).
Result<std::optional<std::string>> fetch_skin(const ApiClient& api, SkinCache& cache,
                                              std::string_view uuid);

}  // namespace zern
