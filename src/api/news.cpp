/*
 * Fetches JSON from the launcher API: the public news or changelog list, and the signed-in
 * player's friends and settlement. Each call builds a path and sends it through get; the two
 * player calls first take a bearer token from bearer_token, while news sends none.
 */
#include "api/news.h"

#include <fmt/format.h>

#include "auth/session.h"

namespace zern {

namespace {

Result<nlohmann::json> get(const ApiClient& api, std::string path,
                           std::optional<std::string> bearer) {
  ApiRequest request;
  request.url = api.url(path);
  request.bearer = std::move(bearer);
  return api_send(api, request);
}

}  // namespace

Result<nlohmann::json> news(const ApiClient& api, std::string_view kind) {
  // Any kind other than "changelog", including an empty one, asks for news; the limit is always
  // 20.
  std::string_view word = kind == "changelog" ? "changelog" : "news";
  return get(api, fmt::format("/api/v1/news?kind={}&limit={}", word, 20), std::nullopt);
}

Result<nlohmann::json> friends(AuthState& auth, const ApiClient& api) {
  std::string token = TRY(bearer_token(auth, api));
  return get(api, "/api/v1/me/friends", std::move(token));
}

Result<nlohmann::json> my_settlement(AuthState& auth, const ApiClient& api,
                                     const ServerId& server) {
  std::string token = TRY(bearer_token(auth, api));
  return get(api, fmt::format("/api/v1/me/settlement?server={}", server.value()), std::move(token));
}

}  // namespace zern
