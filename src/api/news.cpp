#include "api/news.h"

#include <fmt/format.h>

#include "api/servers.h"
#include "app/app.h"
#include "auth/session.h"
#include "net/api_client.h"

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

Result<nlohmann::json> news(App& app, std::string_view kind) {
  std::string_view word = kind == "changelog" ? "changelog" : "news";
  ApiClient api = app.api_client.copy();
  return get(api, fmt::format("/api/v1/news?kind={}&limit={}", word, 20), std::nullopt);
}

Result<nlohmann::json> friends(App& app) {
  ApiClient api = app.api_client.copy();
  std::string token = TRY(bearer_token(app.auth_state, api));
  return get(api, "/api/v1/me/friends", std::move(token));
}

Result<nlohmann::json> my_settlement(App& app, std::string_view server) {
  TRY(validate_server(app, server));
  ApiClient api = app.api_client.copy();
  std::string token = TRY(bearer_token(app.auth_state, api));
  return get(api, fmt::format("/api/v1/me/settlement?server={}", server), std::move(token));
}

}  // namespace zern
