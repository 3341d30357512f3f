#include "shell/content_type.h"

#include <gio/gio.h>

#include <array>
#include <utility>

#include "base/utf8.h"

namespace zern::shell {

std::string content_type_for(std::string_view name, std::string_view head) {
  // The web view is strict about module scripts and fonts, and the system's MIME database may
  // be missing or disagree, so the page's own kinds are fixed here.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kKnown{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
  }};
  const std::string lower = ascii_lower(name);
  for (const auto& [suffix, type] : kKnown) {
    if (lower.ends_with(suffix)) return std::string(type);
  }
  const std::string file_name(name);
  gboolean uncertain = FALSE;
  gchar* guessed = g_content_type_guess(
      file_name.c_str(), reinterpret_cast<const guchar*>(head.data()), head.size(), &uncertain);
  std::string result = "application/octet-stream";
  if (guessed) {
    if (gchar* mime = g_content_type_get_mime_type(guessed)) {
      result = mime;
      g_free(mime);
    }
    g_free(guessed);
  }
  return result;
}

}  // namespace zern::shell
