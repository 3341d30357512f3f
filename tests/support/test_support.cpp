#include "support/test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zern::test {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "zern-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so they can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

namespace {

// The largest of the three values of a tcp_rmem or tcp_wmem setting; the default when the
// setting cannot be read.
uint64_t largest_tcp_buffer(const char* setting, uint64_t fallback) {
  std::ifstream in(setting);
  uint64_t low = 0, initial = 0, high = 0;
  if (!(in >> low >> initial >> high)) return fallback;
  return std::max({low, initial, high});
}

}  // namespace

uint64_t bytes_in_flight_allowance() {
  return largest_tcp_buffer("/proc/sys/net/ipv4/tcp_rmem", 6u << 20) +
         largest_tcp_buffer("/proc/sys/net/ipv4/tcp_wmem", 4u << 20) + (8u << 20);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool finishes_without_fifo_peer(const fs::path& fifo, const std::function<void()>& fn,
                                std::chrono::milliseconds limit) {
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false;
  std::thread worker([&] {
    fn();
    std::lock_guard lock(mutex);
    done = true;
    returned.notify_all();
  });
  std::unique_lock lock(mutex);
  const bool in_time = returned.wait_for(lock, limit, [&] { return done; });
  // Released so that the test fails instead of hanging: a stuck writer gets a reader (and its
  // bytes are drained), and a stuck open for reading completes while a writer opens and closes
  // at once, so its read then sees the end of the file.
  int reader = -1;
  while (!done) {
    lock.unlock();
    if (reader < 0) reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); writer >= 0)
      ::close(writer);
    char drained[4096];
    while (reader >= 0 && ::read(reader, drained, sizeof drained) > 0) {
    }
    lock.lock();
    returned.wait_for(lock, std::chrono::milliseconds(10), [&] { return done; });
  }
  lock.unlock();
  worker.join();
  if (reader >= 0) ::close(reader);
  return in_time;
}

}  // namespace zern::test
