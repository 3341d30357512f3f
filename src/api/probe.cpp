#include "api/probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fd.h"
#include "base/threads.h"

namespace zern {

namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const {
    if (list) freeaddrinfo(list);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// The threads of the name look-ups: a look-up that outlasts its attempt finishes on its own,
// using nothing but what it holds. Never destroyed, so the end of the process does not wait
// for a slow name server; each is joined once it has ended.
ThreadOwner& lookup_threads() {
  static ThreadOwner* owner = new ThreadOwner;
  return *owner;
}

// The outcome of a name look-up, shared with the thread that makes it: a look-up that outlasts
// the attempt finishes on its own and is then dropped.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  AddrList result;
};

AddrList resolve(const std::string& host, uint16_t port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  std::string service = std::to_string(port);

  // A literal address needs no look-up and cannot stall.
  addrinfo numeric_hints = hints;
  numeric_hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &numeric_hints, &list) == 0) return AddrList(list);

  auto lookup = std::make_shared<Lookup>();
  hints.ai_flags = AI_NUMERICSERV;
  try {
    lookup_threads().spawn([lookup, host, service, hints] {
      addrinfo* found = nullptr;
      int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      std::lock_guard lock(lookup->mutex);
      if (rc == 0) lookup->result.reset(found);
      lookup->done = true;
      lookup->done_cv.notify_all();
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) return nullptr;
  return std::move(lookup->result);
}

// Connects to one address before the deadline; true when the connection was established.
bool connect_before(const addrinfo& address, Clock::time_point deadline) {
  UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       address.ai_protocol));
  if (!fd) return false;
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd.get(), POLLOUT, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) continue;  // the loop head decides whether time is up
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
    return error == 0;
  }
}

}  // namespace

std::optional<std::chrono::nanoseconds> connect_attempt(const std::string& host, uint16_t port,
                                                        std::chrono::milliseconds limit) {
  auto start = Clock::now();
  auto deadline = start + limit;
  AddrList addresses = resolve(host, port, deadline);
  for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
    if (Clock::now() >= deadline) break;
    if (connect_before(*a, deadline)) {
      auto elapsed = Clock::now() - start;
      // A connection that completed just at the limit still counts as the time-out it was.
      if (elapsed > limit) return std::nullopt;
      return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> best_of_attempts(
    const std::function<std::optional<std::chrono::nanoseconds>()>& attempt) {
  std::optional<uint32_t> best;
  for (int i = 0; i < 3; ++i) {
    auto elapsed = attempt();
    if (!elapsed) continue;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*elapsed).count();
    uint32_t value = ms < 0 ? 0
                     : static_cast<uint64_t>(ms) > std::numeric_limits<uint32_t>::max()
                         ? std::numeric_limits<uint32_t>::max()
                         : static_cast<uint32_t>(ms);
    best = best ? std::min(*best, value) : value;
  }
  return best;
}

std::optional<uint32_t> probe_tcp(const std::string& host, uint16_t port, bool live) {
  if (!live) return std::nullopt;
  return best_of_attempts(
      [&] { return connect_attempt(host, port, std::chrono::milliseconds(1000)); });
}

std::vector<std::optional<uint32_t>> probe_all(const std::vector<ProbeTarget>& targets) {
  std::vector<std::optional<uint32_t>> results(targets.size());
  std::vector<std::thread> threads;
  threads.reserve(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    const ProbeTarget& t = targets[i];
    if (!t.live) continue;  // nothing to wait for
    try {
      threads.push_back(
          spawn_thread([&results, &t, i] { results[i] = probe_tcp(t.host, t.port, t.live); }));
    } catch (const std::system_error&) {
      // Out of threads: this one is probed here, the rest keep running meanwhile.
      results[i] = probe_tcp(t.host, t.port, t.live);
    }
  }
  for (auto& thread : threads) thread.join();
  return results;
}

}  // namespace zern
