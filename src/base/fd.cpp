/*
 * Two helpers on raw descriptors. open_regular() opens a path and then checks the opened
 * descriptor with fstat. write_all() repeats write until every byte is out.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zern {

UniqueFd open_regular(const char* path, int flags, mode_t mode, struct stat* info) {
  UniqueFd fd(::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  struct stat st;
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    fd.reset();
    // Set after reset(), because the close inside it may change errno.
    errno = ENXIO;
  }
  if (fd && info) *info = st;
  return fd;
}

bool write_all(int fd, const void* data, size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace zern
