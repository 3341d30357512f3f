/*
 * Routes GLib structured logging to standard output, one line per message, with timestamp, level,
 * domain and message text. install_console_sink decides colour once from NO_COLOR into a
 * file-level flag, then registers the writer. The writer reads that flag for every message.
 */
#include "app/console_sink.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.h"
#include "log/log.h"

namespace zern {

namespace {

bool g_colours = true;

const char* level_name(GLogLevelFlags level) {
  // Levels are checked most severe first, so a value with several level bits reports the highest.
  if (level & G_LOG_LEVEL_ERROR) return "ERROR";
  if (level & G_LOG_LEVEL_CRITICAL) return "CRITICAL";
  if (level & G_LOG_LEVEL_WARNING) return "WARN";
  if (level & G_LOG_LEVEL_MESSAGE) return "MESSAGE";
  if (level & G_LOG_LEVEL_INFO) return "INFO";
  return "DEBUG";
}

const char* level_colour(GLogLevelFlags level) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return "\x1b[31m";
  if (level & G_LOG_LEVEL_WARNING) return "\x1b[33m";
  return "\x1b[32m";
}

GLogWriterOutput console_writer(GLogLevelFlags level, const GLogField* fields, gsize count,
                                gpointer) {
  // Debug messages are dropped but still reported as handled, so GLib does not pass them to
  // another writer.
  if ((level & G_LOG_LEVEL_MASK) == G_LOG_LEVEL_DEBUG) return G_LOG_WRITER_HANDLED;
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    std::string_view key = fields[i].key;
    auto value = [&]() -> std::string_view {
      if (!fields[i].value) return {};
      // A negative length marks a NUL-terminated value, following GLib's field convention.
      if (fields[i].length < 0) return static_cast<const char*>(fields[i].value);
      return {static_cast<const char*>(fields[i].value), static_cast<size_t>(fields[i].length)};
    };
    if (key == "GLIB_DOMAIN") domain = value();
    if (key == "MESSAGE") message = value();
  }
  // The level is right-aligned to five columns: "INFO" becomes " INFO", while "CRITICAL" is
  // printed in full.
  std::string line =
      g_colours ? fmt::format("{} {}{:>5}\x1b[0m {}: {}\n", log_timestamp(), level_colour(level),
                              level_name(level), domain.empty() ? "-" : domain, message)
                : fmt::format("{} {:>5} {}: {}\n", log_timestamp(), level_name(level),
                              domain.empty() ? "-" : domain, message);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

bool console_colours_enabled() {
  const char* value = std::getenv("NO_COLOR");
  // NO_COLOR turns colour off only when it is non-empty and valid UTF-8; an unset, empty or
  // non-UTF-8 value keeps colour on.
  return !value || *value == '\0' || !is_valid_utf8(value);
}

void install_console_sink() {
  g_colours = console_colours_enabled();
  g_log_set_writer_func(console_writer, nullptr, nullptr);
}

}  // namespace zern
