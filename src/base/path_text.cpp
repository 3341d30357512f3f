/*
 * Path helpers that work on text only: comparison by components, a containment test, and the check
 * every manifest relative path passes before it is joined to a folder.
 */
#include "base/path_text.h"

#include <vector>

#include "base/text_split.h"
#include "base/utf8.h"

namespace zern {

namespace fs = std::filesystem;

std::string path_display(const fs::path& path) {
  return lossy_utf8(path.native());
}

bool same_path_components(const fs::path& a, const fs::path& b) {
  auto components = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const fs::path& part : p) {
      // "." is skipped only after the first kept component, so "a/./b" equals "a/b" but "./a"
      // still differs from "a".
      if (part.empty() || (part == "." && !out.empty())) continue;
      out.push_back(part);
    }
    return out;
  };
  return components(a) == components(b);
}

bool path_is_within(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o) {
    // A trailing separator yields an empty last component; it does not count.
    if (o->empty()) continue;
    // Whole components are compared, so "/data/ab" is not within "/data/a".
    if (i == inner.end() || *o != *i) return false;
    ++i;
  }
  return true;
}

bool is_safe_relative_path(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  for (char c : text) {
    // Backslashes, colons and control bytes below 0x20 are refused. The pieces between slashes are
    // then checked, where an empty piece catches "a//b" and a trailing "/".
    if (c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  for (std::string_view part : split_text(text, '/'))
    if (part.empty() || part == "..") return false;
  return true;
}

}  // namespace zern
