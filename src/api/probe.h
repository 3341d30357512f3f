#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zern {

// One connection attempt: resolves the host (names and IP addresses), tries the addresses in
// order and gives the elapsed time once one connects, all within `limit`. The connection is
// closed at once.
std::optional<std::chrono::nanoseconds> connect_attempt(const std::string& host, uint16_t port,
                                                        std::chrono::milliseconds limit);

// Three attempts one after the other (a success does not end the series); the shortest
// successful time in whole milliseconds, capped at 2^32-1, or none when none connected.
std::optional<uint32_t> best_of_attempts(
    const std::function<std::optional<std::chrono::nanoseconds>()>& attempt);

// Reachability of a game server: none at once unless the server is live; otherwise the best
// of three one-second connection attempts.
std::optional<uint32_t> probe_tcp(const std::string& host, uint16_t port, bool live);

struct ProbeTarget {
  std::string host;
  uint16_t port = 0;
  bool live = false;
};

// Probes every target at the same time and waits for all; results in the targets' order.
std::vector<std::optional<uint32_t>> probe_all(const std::vector<ProbeTarget>& targets);

}  // namespace zern
