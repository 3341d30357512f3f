#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zern {

// A semantic version: MAJOR.MINOR.PATCH with an optional pre-release; build metadata is read
// and ignored.
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;
};

// Nothing for a text that is not a semantic version (a leading "v", leading zeros, empty parts).
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence as semantic versioning defines it: negative, zero or positive.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace zern
