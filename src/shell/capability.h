#pragma once

#include <string_view>

#include "shell/app_context.h"

namespace zern::shell {

// Shell calls are the page's calls of the shell itself ("plugin:<area>|<name>"), as opposed to
// the launcher's own commands.
bool is_shell_call(std::string_view name);

// Whether the capability grants the page the shell call `name` (exact, case-sensitive).
bool capability_allows(const Capability& capability, std::string_view name);

// Whether the opener may hand `url` to the desktop's browser: the URL equals an exact entry of
// the scope or starts with the part of an entry before its trailing "*". URLs with blanks or
// control characters are refused outright, so the text checked is the text opened.
bool opener_url_allowed(const Capability& capability, std::string_view url);

}  // namespace zern::shell
