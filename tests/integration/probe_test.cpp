/*
 * Tests the TCP reachability probe against real loopback listeners. It covers how three timed
 * attempts fold into one millisecond figure, host-name resolution, refused ports, targets marked
 * not live, and order-keeping over a target list. Listener leaves connections in the kernel
 * backlog, so each test probes first and then counts the connections with accept_all.
 */
#include "api/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/fd.h"

namespace zern {
namespace {

using namespace std::chrono_literals;
using Attempt = std::optional<std::chrono::nanoseconds>;

// A TCP listener on 127.0.0.1 with a port the system chose. Connections complete in the
// kernel's backlog; the test accepts them afterwards to count them.
class Listener {
 public:
  Listener() {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port stays zero from the value-initialised struct, so bind takes a port the system
    // picks, which getsockname reads back below.
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  uint16_t port() const { return port_; }
  void close() { fd_.reset(); }
  // Precondition: make_nonblocking must come first. The loop stops at the first failed accept,
  // which on a nonblocking listener means the backlog is drained; on a blocking one it would wait
  // forever once the queued connections are taken.
  int accept_all() {
    int n = 0;
    for (;;) {
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!c) return n;
      ++n;
    }
  }
  void make_nonblocking() {
    int flags = fcntl(fd_.get(), F_GETFL);
    fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// A port nothing listens on: bound once, then released.
uint16_t closed_port() {
  Listener l;
  uint16_t port = l.port();
  l.close();
  return port;
}

TEST(Probe, BestOfThreeAttempts) {
  struct Row {
    std::vector<Attempt> attempts;
    std::optional<uint32_t> best;
  };
  const Attempt timeout = std::nullopt;
  // Each row gives three attempt results and the expected best in whole milliseconds. 35900 us
  // truncates to 35 and 999 us to 0. 24*60 hours is 5,184,000,000 ms, above 4,294,967,295, so it
  // saturates at UINT32_MAX.
  Row rows[] = {
      {{timeout, 40ms, 35ms}, 35},
      {{timeout, timeout, timeout}, std::nullopt},
      {{10ms, timeout, 20ms}, 10},
      {{5ms, 3ms, 9ms}, 3},
      {{35900us, timeout, timeout}, 35},  // whole milliseconds, rounded down
      {{999us, 2ms, 2ms}, 0},
      {{std::chrono::nanoseconds(std::chrono::hours(24 * 60)), timeout, timeout},
       UINT32_MAX},  // over 2^32-1 ms
  };
  for (const Row& row : rows) {
    size_t calls = 0;
    auto best = best_of_attempts([&]() -> Attempt { return row.attempts.at(calls++); });
    EXPECT_EQ(calls, 3u) << "a success does not end the series";
    EXPECT_EQ(best, row.best);
  }
}

TEST(Probe, ConnectsThreeTimesToAnAcceptingListener) {
  Listener listener;
  listener.make_nonblocking();
  auto ping = probe_tcp("127.0.0.1", listener.port(), /*live=*/true);
  ASSERT_TRUE(ping.has_value());
  EXPECT_LT(*ping, 1000u);
  // Three accepted connections show that every attempt connected, not only the first.
  EXPECT_EQ(listener.accept_all(), 3);
}

TEST(Probe, ResolvesHostNames) {
  Listener listener;
  listener.make_nonblocking();
  // "localhost" may name ::1 first, where nothing listens; the next address is tried.
  EXPECT_TRUE(probe_tcp("localhost", listener.port(), true).has_value());
  EXPECT_EQ(listener.accept_all(), 3);
}

TEST(Probe, ClosedPortGivesNothing) {
  EXPECT_EQ(probe_tcp("127.0.0.1", closed_port(), true), std::nullopt);
  EXPECT_EQ(connect_attempt("127.0.0.1", closed_port(), 1000ms), std::nullopt);
}

TEST(Probe, ServersThatAreNotLiveAreNotContacted) {
  Listener listener;
  listener.make_nonblocking();
  // With live false the probe returns nullopt without connecting, as the zero count below
  // confirms.
  EXPECT_EQ(probe_tcp("127.0.0.1", listener.port(), /*live=*/false), std::nullopt);
  EXPECT_EQ(listener.accept_all(), 0);
}

TEST(Probe, ProbeAllKeepsTheTargetsOrder) {
  Listener a, b;
  a.make_nonblocking();
  b.make_nonblocking();
  // The results stay index-aligned. b counts exactly three connections because the not-live entry
  // never connects and only the fourth target reaches it.
  std::vector<ProbeTarget> targets = {
      {"127.0.0.1", a.port(), true},
      {"127.0.0.1", closed_port(), true},
      {"127.0.0.1", b.port(), false},
      {"127.0.0.1", b.port(), true},
  };
  auto results = probe_all(targets);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0].has_value());
  EXPECT_FALSE(results[1].has_value());
  EXPECT_FALSE(results[2].has_value());
  EXPECT_TRUE(results[3].has_value());
  EXPECT_EQ(a.accept_all(), 3);
  EXPECT_EQ(b.accept_all(), 3);
  EXPECT_TRUE(probe_all({}).empty());
}

}  // namespace
}  // namespace zern
