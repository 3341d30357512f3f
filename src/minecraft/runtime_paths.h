#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zern {

// A version, asset index or Forge id that names a file or folder: letters, digits and ._+-,
// not empty and not "." or "..".
bool is_safe_game_id(std::string_view id);

// A version text that only ever becomes part of a longer name: the same characters, possibly
// empty.
bool is_safe_version_text(std::string_view text);

// `relative` (a path from a remote version file) joined to `folder`, or nothing when it is
// absolute, holds "..", or would not lie below `folder`.
std::optional<std::filesystem::path> path_under(const std::filesystem::path& folder,
                                                std::string_view relative);

}  // namespace zern
