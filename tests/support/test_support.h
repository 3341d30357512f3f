#pragma once

#include <chrono>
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

// Runs `fn` on a thread of its own and tells whether it returned within `limit` while nothing
// held the other end of `fifo`. The limit is far above any work a call has: one still running
// then is stuck in an open, read or write of the FIFO, and is released so that the test can
// fail instead of hanging. The thread is joined before this returns, whatever happened.
bool finishes_without_fifo_peer(const fs::path& fifo, const std::function<void()>& fn,
                                std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace zern::test
