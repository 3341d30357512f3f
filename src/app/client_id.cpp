/*
 * Produces a per-installation id of 16 bytes written as 32 lower-case hex digits, and keeps it in
 * ".client_id" under the data directory. The bytes come from getrandom, then from /dev/urandom,
 * and last from the clock and the process id. load_or_create_client_id reuses a stored id that
 * passes the checks; otherwise it makes a new one and stores it.
 */
#include "app/client_id.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fd.h"
#include "base/paths.h"
#include "base/utf8.h"

namespace zern {

namespace {

bool fill_from_getrandom(std::array<uint8_t, 16>& out) {
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the loop advances by what arrived. An
  // interrupted call is retried, and an error or zero bytes gives up with out partly filled.
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool fill_from_urandom(std::array<uint8_t, 16>& out) {
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A read of zero bytes is end of file; without this the loop would never end.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool is_valid_client_id(std::string_view text) {
  if (text.size() < 8 || text.size() > 64) return false;
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

std::string client_id_from_bytes(const std::array<uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) {
    // Example: byte 0xA7 gives 'a' then '7', the high nibble first.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::array<uint8_t, 16> client_id_bytes() {
  std::array<uint8_t, 16> bytes{};
  // Each fill writes from offset 0, so /dev/urandom overwrites whatever a failed getrandom left
  // behind.
  if (fill_from_getrandom(bytes) || fill_from_urandom(bytes)) return bytes;
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return clock_client_id_bytes(since.count(), static_cast<uint32_t>(::getpid()));
}

std::array<uint8_t, 16> clock_client_id_bytes(int64_t nanos_since_epoch, uint32_t pid) {
  // A clock before the epoch counts as 0.
  unsigned __int128 value =
      nanos_since_epoch < 0 ? 0 : static_cast<unsigned __int128>(nanos_since_epoch);
  value ^= pid;
  // Non-negative int64 nanos are below 2^63, and the pid touches only the low 32 bits, so bytes 8
  // to 15 are always 0. Example: nanos 0x0102 and pid 1 give value 0x0103, so the bytes are 03 01
  // 00 and the rest zero.
  std::array<uint8_t, 16> bytes{};
  for (auto& b : bytes) {
    b = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
  return bytes;
}

std::string load_or_create_client_id(const std::filesystem::path& data_dir) {
  // An id is at most 64 bytes; a larger file is unreadable and replaced like a malformed one.
  auto path = data_dir / ".client_id";
  if (auto text = read_guarded(data_dir, path, kSmallRecordReadCeiling);
      text && is_valid_utf8(*text)) {
    std::string_view trimmed = trim_unicode_white_space(*text);
    if (is_valid_client_id(trimmed)) return std::string(trimmed);
  }
  // Invalid UTF-8 and an id that fails the checks after trimming both land here, the same as a
  // missing file.
  std::string id = client_id_from_bytes(client_id_bytes());
  (void)write_guarded(data_dir, path, id, kSmallRecordReadCeiling);
  // The new id is returned even when the write failed, so the next start makes a different one.
  return id;
}

}  // namespace zern
