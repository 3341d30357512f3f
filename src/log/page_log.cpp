/*
 * Turns a page's log request into one launcher log line. The level name is mapped to one of four
 * levels, the scope is cut to 48 characters and the message to 4000 bytes, and both are escaped so
 * page text cannot start a new line or carry terminal controls. A map behind a mutex, from cut
 * scope and message to the time each was last seen, drops repeats within a second. launcher_log
 * passes the steady clock's current time to launcher_log_at, which takes the time as an argument.
 */
#include "log/page_log.h"

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/utf8.h"
#include "log/log.h"

namespace zern {

namespace {

// The page's text must not forge log lines or carry terminal escapes: control characters
// become visible escapes.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    auto c = static_cast<unsigned char>(ch);
    auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // C1 controls (U+0080..U+009F), among them the terminal's CSI.
      out += fmt::format("\\u{:04x}", next);
      // Steps over the second byte, which the escape already stands for.
      ++i;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      // Other C0 controls and DEL; for example ESC (0x1B) becomes \x1b.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string page_log_level(std::string_view level) {
  std::string lower = ascii_lower(level);
  if (lower == "error") return "ERROR";
  if (lower == "warn" || lower == "warning") return "WARN";
  if (lower == "debug") return "DEBUG";
  return "INFO";
}

void launcher_log_at(std::chrono::steady_clock::time_point now, std::string_view level,
                     std::string_view scope, std::string_view message) {
  static std::mutex lock;
  static std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_seen;
  std::string target = truncate_chars(scope, 48);
  std::string_view body = cut_at_char_boundary(message, 4000);
  // The key is built from the cut texts, so two messages that differ only past 4000 bytes count as
  // the same line.
  std::string key = fmt::format("{}|{}", target, body);

  std::lock_guard guard(lock);
  // Entries at least a second old go first, so an old key is counted as new and the map keeps only
  // keys from the last second.
  std::erase_if(last_seen,
                [&](const auto& entry) { return now - entry.second >= std::chrono::seconds(1); });
  auto [it, inserted] = last_seen.try_emplace(std::move(key), now);
  if (!inserted) {
    // A repeat refreshes its time: a line sent more often than once a second stays dropped until a
    // gap of a full second.
    it->second = now;
    return;
  }
  write_log_line(page_log_level(level), escape_controls(target), escape_controls(body));
}

void launcher_log(std::string_view level, std::string_view scope, std::string_view message) {
  launcher_log_at(std::chrono::steady_clock::now(), level, scope, message);
}

}  // namespace zern
