#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <utility>

namespace zern {

// Owns one file descriptor and closes it exactly once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes all bytes, repeating after interrupted or partial writes. False on error.
bool write_all(int fd, const void* data, size_t size);

// Opens `path` with `flags` only when it is a regular file and not a link (O_NOFOLLOW,
// O_NONBLOCK and O_CLOEXEC are added): a FIFO or a device planted where a file belongs must
// neither hold the open until its other end comes nor be read or written. Otherwise an empty fd
// with errno set (ENXIO for a file that is not regular). `info`, when given, receives the
// file's status.
UniqueFd open_regular(const char* path, int flags, mode_t mode = 0, struct stat* info = nullptr);

}  // namespace zern
