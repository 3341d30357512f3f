/*
 * Parses and orders semantic versions. parse_semver validates and strips the build metadata, then
 * the pre-release, then requires exactly three numeric core parts. compare_semver orders by the
 * core numbers, then by the pre-release identifiers.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "base/text_split.h"

namespace zern {

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<uint64_t> number(std::string_view text) {
  // Leading zeros are refused ("01"), and from_chars refuses a value beyond uint64_t, so a number
  // that is too large fails as well.
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  // Build metadata is cut off first, so a '-' inside it is not taken as the start of a
  // pre-release. An empty part fails is_identifier.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view part : split_text(text.substr(plus + 1), '.'))
      if (!is_identifier(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemVer version;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view part : split_text(text.substr(dash + 1), '.')) {
      // A numeric identifier must also be a valid number: "alpha.01" is refused, while "alpha-01"
      // is kept as text.
      if (!is_identifier(part) || (all_digits(part) && !number(part))) return std::nullopt;
      version.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> core;
  std::ranges::copy(split_text(text, '.'), std::back_inserter(core));
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A pre-release orders before its release.
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
  for (size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool x_num = all_digits(x), y_num = all_digits(y);
    if (x_num && y_num) {
      // Without leading zeros, the shorter numeric identifier is the smaller one: "2" against "10"
      // gives -1, where a text comparison would give 1.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (x_num != y_num) {
      // Numeric identifiers order before alphanumeric ones.
      return x_num ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  // When all shared identifiers are equal, more identifiers rank higher, so 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace zern
