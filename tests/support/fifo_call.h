#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace zern::test {

// Runs `call` on a thread of its own and tells whether it returned within `limit` while nothing
// held the other end of `fifo`. The limit is far above any work a call has: one still running
// then is stuck in an open, read or write of the FIFO. It is released, so that the test can
// fail instead of hanging: the FIFO is opened for reading (a stuck writer gets its reader, and
// its bytes are drained) and, again and again until the call has returned, opened for writing
// and closed at once (a stuck open for reading completes and its read then sees the end of the
// file). The thread is joined before this returns, whatever happened.
inline bool returns_without_fifo_peer(const std::filesystem::path& fifo,
                                      const std::function<void()>& call,
                                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false;
  std::thread worker([&] {
    call();
    std::lock_guard lock(mutex);
    done = true;
    returned.notify_all();
  });
  std::unique_lock lock(mutex);
  const bool in_time = returned.wait_for(lock, limit, [&] { return done; });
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
