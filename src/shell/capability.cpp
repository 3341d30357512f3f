#include "shell/capability.h"

#include <algorithm>

namespace zern::shell {

bool is_shell_call(std::string_view name) {
  return name.starts_with("plugin:");
}

bool capability_allows(const Capability& capability, std::string_view name) {
  return std::ranges::find(capability.shell_calls, name) != capability.shell_calls.end();
}

bool opener_url_allowed(const Capability& capability, std::string_view url) {
  if (url.empty()) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  for (std::string_view entry : capability.opener_url_scope) {
    // A scope entry without a host (a site setting that is no URL) must not match anything.
    if (entry.empty() || entry == "*" || entry == "/*") continue;
    if (entry.ends_with('*')) {
      if (url.starts_with(entry.substr(0, entry.size() - 1))) return true;
    } else if (url == entry) {
      return true;
    }
  }
  return false;
}

}  // namespace zern::shell
