#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "build_config.h"

namespace zern {

namespace {

constexpr size_t kMaxMessageBytes = 8192;
constexpr size_t kMaxPending = 200;
constexpr off_t kRotateBytes = 2097152;

struct LogState {
  std::mutex lock;
  std::deque<std::string> pending;
  std::optional<std::filesystem::path> folder;
  UniqueFd file;
  // Serialises opening and rotation, so two writers that both find a full file rotate it once.
  std::mutex rotate_lock;
};

LogState& state() {
  // Never destroyed: threads the launcher does not own may still log during exit.
  static LogState* s = new LogState;
  return *s;
}

off_t log_file_size(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

// The log at `path`, opened for appending; made anew when the file there has another name too.
// Such a file is not the launcher's own (a hard link planted at the log's name, to a key, say):
// it must neither get the log's lines nor go into a report as the log. Unlinking the name leaves
// the other one alone.
Result<UniqueFd> open_own_log(const std::filesystem::path& path) {
  // Without O_NONBLOCK a FIFO planted as the log would hold the start-up until a reader came.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), kFlags, 0666));
  struct stat st;
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    fd.reset();
    if (::unlink(path.c_str()) != 0) return fail(LauncherError::from_errno(errno));
    // Created, never opened over what appeared since.
    fd.reset(::open(path.c_str(), kFlags | O_EXCL, 0666));
  }
  if (!fd || ::fstat(fd.get(), &st) != 0) return fail(LauncherError::from_errno(errno));
  if (!S_ISREG(st.st_mode))
    return fail(LauncherError::io(fmt::format("not a regular file: {}", path_display(path))));
  return fd;
}

// The caller holds rotate_lock.
Status open_log_file_locked(const std::filesystem::path& data_dir) {
  std::filesystem::path folder = TRY(ensure_inside_data_root(data_dir, data_dir / "logs"));
  auto current = folder / "launcher.log";
  auto first = folder / "launcher.1.log";
  auto second = folder / "launcher.2.log";
  std::error_code ec;
  std::filesystem::remove(second, ec);
  std::filesystem::rename(first, second, ec);
  // The size is read through a link, so a full file behind a link planted as launcher.log
  // moves the link itself out of the way rather than leaving the log stuck on a refusal.
  if (log_file_size(current) >= kRotateBytes) {
    std::filesystem::remove(first, ec);
    std::filesystem::rename(current, first, ec);
  }
  TRY(refuse_symlink(current));
  UniqueFd fd = TRY(open_own_log(current));
  std::string header = fmt::format("# ZERN launcher v{} os=linux arch=x86_64 started={}\n",
                                   ZERN_VERSION, log_timestamp());
  (void)write_all(fd.get(), header.data(), header.size());

  LogState& s = state();
  std::lock_guard guard(s.lock);
  s.file = std::move(fd);
  s.folder = folder;
  for (const std::string& line : s.pending) (void)write_all(s.file.get(), line.data(), line.size());
  s.pending.clear();
  return {};
}

// Rotates the log the writer saw as full, unless another writer already did, or the log has
// meanwhile moved to another folder (the settings changed the data directory).
void rotate_if_still_full(const std::filesystem::path& seen_folder) {
  LogState& s = state();
  std::lock_guard rotating(s.rotate_lock);
  {
    std::lock_guard guard(s.lock);
    if (s.folder != seen_folder) return;
  }
  if (log_file_size(seen_folder / "launcher.log") < kRotateBytes) return;
  std::filesystem::path data_dir = seen_folder.parent_path();
  std::error_code ec;
  if (!std::filesystem::exists(data_dir, ec)) return;
  (void)open_log_file_locked(data_dir);
}

bool is_separator(char c) {
  return c == '\t' || c == ' ' || c == '"' || c == '\'' || c == '(' || c == ':' || c == '=';
}

bool is_terminator(char c) {
  static constexpr std::string_view kTerminators = "\t\n\r \"&'),;=[]{}";
  return kTerminators.find(c) != std::string_view::npos;
}

constexpr std::string_view kSecretKeys[] = {
    "access_token", "refresh_token", "server_token", "token", "ticket", "authorization",
    "bearer",       "password",      "passwd",       "pwd",   "secret"};
constexpr std::string_view kSchemes[] = {"bearer", "basic"};

template <size_t N>
constexpr size_t longest(const std::string_view (&words)[N]) {
  size_t most = 0;
  for (std::string_view word : words) most = std::max(most, word.size());
  return most;
}
constexpr size_t kLongestKey = longest(kSecretKeys);
constexpr size_t kLongestScheme = longest(kSchemes);

// For every byte, the keys that can begin with it in either case (bit k: kSecretKeys[k]); the
// bytes no key begins with are copied without a look.
constexpr auto kKeysStartingWith = [] {
  std::array<uint16_t, 256> table{};
  for (size_t k = 0; k < std::size(kSecretKeys); ++k) {
    const char first = kSecretKeys[k][0];
    table[static_cast<unsigned char>(first)] |= static_cast<uint16_t>(1u << k);
    table[static_cast<unsigned char>(first - 'a' + 'A')] |= static_cast<uint16_t>(1u << k);
  }
  return table;
}();

bool starts_with_word(std::string_view text, std::string_view lower_word) {
  if (text.size() < lower_word.size()) return false;
  for (size_t k = 0; k < lower_word.size(); ++k) {
    char c = text[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[k]) return false;
  }
  return true;
}

}  // namespace

// Keys and scheme words are ASCII, so they can never begin inside a multi-byte character: the
// text is worked byte by byte and every byte that is not part of a value is copied as it was.
size_t SecretRedactor::run(std::string_view text, bool at_end, std::string& out) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    switch (state_) {
      case State::Scan: {
        const size_t copied_from = i;
        std::string_view key;
        for (; i < n; ++i) {
          uint16_t keys = kKeysStartingWith[static_cast<unsigned char>(text[i])];
          if (keys == 0) continue;
          // A key cut by the end of this piece is decided with the next one.
          if (!at_end && n - i < kLongestKey) {
            out.append(text.substr(copied_from, i - copied_from));
            return i;
          }
          for (size_t k = 0; keys != 0; ++k, keys >>= 1) {
            if ((keys & 1) && starts_with_word(text.substr(i), kSecretKeys[k])) {
              key = kSecretKeys[k];
              break;
            }
          }
          if (!key.empty()) break;
        }
        out.append(text.substr(copied_from, i - copied_from));
        if (key.empty()) break;
        out.append(text.substr(i, key.size()));
        i += key.size();
        state_ = State::AfterKey;
        break;
      }
      case State::AfterKey:
      case State::AfterScheme: {
        while (i < n && is_separator(text[i])) ++i;
        if (i == n) break;
        if (state_ == State::AfterKey) {
          if (!at_end && n - i < kLongestScheme) return i;
          state_ = State::AfterScheme;
          bool scheme = false;
          for (std::string_view word : kSchemes) {
            if (starts_with_word(text.substr(i), word)) {
              out.append(text.substr(i, word.size()));
              i += word.size();
              scheme = true;
              break;
            }
          }
          if (scheme) break;
        }
        if (is_terminator(text[i])) {
          state_ = State::Scan;
        } else {
          out.append("[REDACTED]");
          state_ = State::Value;
        }
        break;
      }
      case State::Value:
        while (i < n && !is_terminator(text[i])) ++i;
        if (i < n) state_ = State::Scan;
        break;
    }
  }
  return n;
}

void SecretRedactor::feed(std::string_view piece, std::string& out) {
  if (held_.empty()) {
    held_ = piece.substr(run(piece, false, out));
    return;
  }
  std::string text = std::move(held_);
  text.append(piece);
  held_ = std::string_view(text).substr(run(text, false, out));
}

void SecretRedactor::finish(std::string& out) {
  run(held_, true, out);
  held_.clear();
  state_ = State::Scan;
}

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  SecretRedactor redactor;
  redactor.feed(text, out);
  redactor.finish(out);
  return out;
}

std::string log_timestamp() {
  using namespace std::chrono;
  auto since_epoch = system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) since_epoch = system_clock::duration::zero();
  auto secs = duration_cast<seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

void write_log_line(std::string_view level, std::string_view target, std::string_view message) {
  std::string redacted = redact_secrets(message);
  std::string line =
      fmt::format("{} {:<5} [{}] v{} linux/x86_64 | {}\n", log_timestamp(), level, target,
                  ZERN_VERSION, cut_at_char_boundary(redacted, kMaxMessageBytes));
  LogState& s = state();
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard guard(s.lock);
    folder = s.folder;
  }
  if (folder && log_file_size(*folder / "launcher.log") >= kRotateBytes)
    rotate_if_still_full(*folder);

  std::lock_guard guard(s.lock);
  if (!s.file) {
    if (s.pending.size() >= kMaxPending) s.pending.pop_front();
    s.pending.push_back(std::move(line));
    return;
  }
  (void)write_all(s.file.get(), line.data(), line.size());
}

Status open_log_file(const std::filesystem::path& data_dir) {
  std::lock_guard rotating(state().rotate_lock);
  return open_log_file_locked(data_dir);
}

std::optional<std::string> read_regular_file_tail(const std::filesystem::path& path, size_t limit) {
  struct stat st;
  UniqueFd fd = open_regular(path.c_str(), O_RDONLY, 0, &st);
  if (!fd || st.st_nlink != 1) return std::nullopt;
  auto size = static_cast<size_t>(st.st_size);
  size_t start = size > limit ? size - limit : 0;
  std::string bytes(size - start, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n =
        ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::string read_log_tail(size_t limit) {
  // The files are read without the log lock: a slow disk must not hold every writer.
  std::optional<std::filesystem::path> folder = current_log_folder();
  if (!folder) return {};
  // The budget goes to the newest file first, so the current log always ends the text.
  std::string parts[3];
  static constexpr const char* kNames[] = {"launcher.log", "launcher.1.log", "launcher.2.log"};
  size_t collected = 0;
  for (size_t k = 0; k < 3 && collected < limit; ++k) {
    size_t budget = limit - collected;
    std::optional<std::string> bytes = read_regular_file_tail(*folder / kNames[k], budget);
    if (!bytes || bytes->empty()) continue;
    std::string part = fmt::format("--- {} ---\n", kNames[k]) + *bytes;
    if (part.size() > budget) part.erase(0, part.size() - budget);
    collected += part.size();
    parts[k] = std::move(part);
  }
  return redact_secrets(lossy_utf8(parts[2] + parts[1] + parts[0]));
}

std::optional<std::filesystem::path> current_log_folder() {
  std::lock_guard guard(state().lock);
  return state().folder;
}

void reset_log_state() {
  LogState& s = state();
  std::lock_guard rotating(s.rotate_lock);
  std::lock_guard guard(s.lock);
  s.file.reset();
  s.folder.reset();
  s.pending.clear();
}

}  // namespace zern
