/*
 * Checks version texts and game ids against a fixed character set, and joins a relative path under
 * a folder only when the result stays inside it.
 */
#include "minecraft/runtime_paths.h"

#include "base/paths.h"

namespace zern {

// An empty text passes here; is_safe_game_id adds the checks against an empty text, "." and "..".
bool is_safe_version_text(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_safe_game_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && is_safe_version_text(id);
}

std::optional<std::filesystem::path> path_under(const std::filesystem::path& folder,
                                                std::string_view relative) {
  if (!is_safe_relative_path(relative)) return std::nullopt;
  std::filesystem::path joined = (folder / std::filesystem::path(relative)).lexically_normal();
  std::filesystem::path base = folder.lexically_normal();
  if (joined == base || !path_is_within(base, joined)) return std::nullopt;
  return joined;
}

}  // namespace zern
