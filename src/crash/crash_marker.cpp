#include "crash/crash_marker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "log/log.h"

namespace zern {

namespace {

constexpr int kHandledSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSlots = std::size(kHandledSignals);

// Written once before the handlers exist, read only by the handler afterwards.
std::atomic<const char*> g_marker_path{nullptr};
struct sigaction g_saved_actions[kSlots];
std::atomic<bool> g_saved_present[kSlots];

std::string trim_lossy(std::string_view bytes) {
  std::string text = lossy_utf8(bytes);
  return std::string(trim_unicode_white_space(text));
}

size_t slot_of(int signal_number) {
  for (size_t i = 0; i < kSlots; ++i)
    if (kHandledSignals[i] == signal_number) return i;
  return 0;
}

// The most a marker may hold and still be read: the handler writes at most 11 bytes.
constexpr size_t kMarkerReadLimit = 64;

// The marker's bytes, or nullopt when there is none to take: missing, not a regular file, longer
// than a marker can be, or a file that has another name besides (a hard link planted at the
// marker's place, whose content is not the handler's and must not go into the log or a report).
std::optional<std::string> read_marker(const std::filesystem::path& path) {
  struct stat st;
  Result<std::string> bytes = read_regular_file(path, kMarkerReadLimit, &st);
  if (!bytes || st.st_nlink != 1) return std::nullopt;
  return std::move(*bytes);
}

// Only async-signal-safe calls from here on: lstat, unlink, open, write, close, sigaction, raise.
void on_signal(int n, siginfo_t* info, void* context) {
  int saved_errno = errno;
  if (const char* path = g_marker_path.load(std::memory_order_acquire)) {
    // The marker is made anew, so the line never goes into a file that has another name too (a
    // hard link planted at the marker's place). Anything there but a regular file is left alone
    // and nothing is written: a FIFO would hold the crashing process in the open until a reader
    // came, and a reader would get the signal. O_EXCL neither follows a link nor opens a FIFO
    // that appears meanwhile.
    struct stat st;
    bool clear =
        ::lstat(path, &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode) && ::unlink(path) == 0;
    UniqueFd fd;
    if (clear) fd.reset(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd) {
      char line[16] = "signal=";
      size_t len = 7;
      int value = n < 0 ? 0 : (n > 999 ? 999 : n);
      char digits[3];
      size_t count = 0;
      do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
      } while (value > 0);
      while (count > 0) line[len++] = digits[--count];
      line[len++] = '\n';
      ssize_t ignored = ::write(fd.get(), line, len);
      (void)ignored;
    }
  }

  size_t slot = slot_of(n);
  if (g_saved_present[slot].load(std::memory_order_acquire)) {
    const struct sigaction& saved = g_saved_actions[slot];
    bool has_function = (saved.sa_flags & SA_SIGINFO)
                            ? saved.sa_sigaction != nullptr
                            : (saved.sa_handler != SIG_DFL && saved.sa_handler != SIG_IGN);
    if (has_function) {
      ::sigaction(n, &saved, nullptr);
      if (saved.sa_flags & SA_SIGINFO) {
        saved.sa_sigaction(n, info, context);
      } else {
        saved.sa_handler(n);
      }
      errno = saved_errno;
      return;
    }
  }

  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(n, &dfl, nullptr);
  // A fault repeats by itself once the handler returns; a signal sent by another process
  // (kill) does not, so send it again: it stays blocked until this handler returns and then
  // ends the process under the default action.
  ::raise(n);
  errno = saved_errno;
}

}  // namespace

std::optional<PendingCrash> take_previous_crash(const std::filesystem::path& data_root,
                                                const std::filesystem::path& data_dir) {
  auto marker_path = data_root / kCrashMarkerName;
  // A marker that cannot be taken is unreadable: no crash, and it stays where it is.
  auto marker = read_marker(marker_path);
  if (!marker) return std::nullopt;
  ::unlink(marker_path.c_str());

  PendingCrash crash;
  crash.marker_text = trim_lossy(*marker);
  if (crash.marker_text.empty()) crash.marker_text = "signal=?";
  if (auto tail = read_regular_file_tail(data_dir / "logs" / "launcher.log", kPreviousLogTailBytes))
    crash.previous_log_tail = lossy_utf8(*tail);
  return crash;
}

bool set_marker_path(const char* path) {
  if (!path) return false;
  char* owned = ::strdup(path);
  if (!owned) return false;
  const char* expected = nullptr;
  if (!g_marker_path.compare_exchange_strong(expected, owned, std::memory_order_acq_rel)) {
    std::free(owned);
    return false;
  }
  return true;
}

const char* crash_marker_path() {
  return g_marker_path.load(std::memory_order_acquire);
}

bool install_fatal_signal_handlers(const std::filesystem::path& data_root) {
  std::filesystem::path path = data_root / kCrashMarkerName;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path().empty() ? "." : path.parent_path(), ec);
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) return false;
  if (!set_marker_path(native.c_str())) return false;

  for (size_t i = 0; i < kSlots; ++i) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    struct sigaction previous;
    std::memset(&previous, 0, sizeof previous);
    if (::sigaction(kHandledSignals[i], &action, &previous) == 0) {
      g_saved_actions[i] = previous;
      g_saved_present[i].store(true, std::memory_order_release);
    }
  }
  return true;
}

void ignore_sigpipe() {
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace zern
