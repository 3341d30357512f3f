#pragma once

#include <cstdint>
#include <string>

namespace zern {

// The current pack release of one server on one channel.
struct PackLatest {
  std::string server;
  std::string version;
  std::string channel;
  std::string manifest_url;
  std::string manifest_sha256;
  std::string signature;
  uint64_t total_size = 0;
  std::string published_at;

  bool operator==(const PackLatest&) const = default;
};

}  // namespace zern
