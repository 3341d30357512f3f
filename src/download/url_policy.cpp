/*
 * Finds a URL's lower-cased scheme through libcurl's URL parser and gates each download address on
 * it: only http and https pass, and a redirect away from https is refused.
 */
#include "download/url_policy.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include "base/utf8.h"

namespace zern {

std::optional<std::string> url_scheme(const std::string& url) {
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<std::string> scheme;
  // The flag lets schemes libcurl cannot fetch still parse, so they fail as unsupported rather
  // than invalid.
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
      scheme = ascii_lower(part);
      curl_free(part);
    }
  }
  curl_url_cleanup(handle);
  return scheme;
}

Status check_download_url(const std::string& url, const std::optional<std::string>& from_scheme) {
  std::optional<std::string> scheme = url_scheme(url);
  if (!scheme) return fail(LauncherError::net(fmt::format("invalid URL: {}", url)));
  if (*scheme != "http" && *scheme != "https")
    return fail(LauncherError::net(fmt::format("unsupported URL scheme: {}", url)));
  // An unset from_scheme never equals "https".
  if (from_scheme == "https" && *scheme != "https")
    return fail(LauncherError::net(fmt::format("redirect from https to {} refused", *scheme)));
  return {};
}

}  // namespace zern
