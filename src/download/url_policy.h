#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace zern {

// The scheme of an absolute URL, lower-cased; nothing when it does not parse.
std::optional<std::string> url_scheme(const std::string& url);

// Which addresses a download fetches: only plain web addresses (http, https), and a redirect
// (`from_scheme` set) never leaves https once there. Net naming the refusal otherwise.
Status check_download_url(const std::string& url, const std::optional<std::string>& from_scheme);

}  // namespace zern
