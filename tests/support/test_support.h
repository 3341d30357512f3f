#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zern::test {

namespace fs = std::filesystem;

// AddressSanitizer owns the fatal signals and gives every thread an alternate signal stack of
// its own; tests of our signal handling run in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// A fresh folder under the system's temp dir, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view part) const { return path_ / part; }

 private:
  fs::path path_;
};

// Sets (or unsets, with nullopt) an environment variable and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view bytes);

// How far a loopback sender can get ahead of a reader that stopped: the largest send and
// receive buffers the kernel's autotuning may give a TCP socket (tcp_wmem, tcp_rmem), plus room
// for what TLS and the HTTP client hold. A test that checks how much a host sent past a cap adds
// this, so that its bound holds whatever the machine's buffer settings.
uint64_t bytes_in_flight_allowance();

// Runs `fn` on a thread of its own and tells whether it returned within `limit` while nothing
// held the other end of `fifo`. The limit is far above any work a call has: one still running
// then is stuck in an open, read or write of the FIFO, and is released so that the test can
// fail instead of hanging. The thread is joined before this returns, whatever happened.
bool finishes_without_fifo_peer(const fs::path& fifo, const std::function<void()>& fn,
                                std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace zern::test
