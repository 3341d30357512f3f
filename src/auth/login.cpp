/*
 * Handles password sign-in, session restore and logout over the API client and the AuthState's
 * secret store. login and the browser flow share token_request, which turns the token endpoint's
 * reply into a TokenResponse or a user-facing error. Both bind the session to the API base before
 * saving it. logout asks the server to revoke the stored refresh token when it has a bearer token
 * and that refresh token. It then clears the in-memory session and deletes both the current and
 * the legacy key-store entries.
 */
#include "auth/login.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "log/log.h"

namespace zern {

namespace {

using nlohmann::json;

constexpr std::string_view kLogoutPath = "/api/v1/auth/launcher/logout";

// Deletes one key-store entry; an absent entry counts as deleted.
Status delete_entry(AuthState& state, const Result<SecretEntry>& entry) {
  if (!entry) return fail(entry.error());
  auto removed = state.secrets->remove(*entry);
  if (!removed) return fail(removed.error());
  return {};
}

// The logout reply: its body is never read.
Status logout_reply(const Result<ApiReply>& reply) {
  if (!reply) return fail(reply.error());
  // A 401 here maps to need_login rather than to the generic server message.
  if (reply->status == 401) return fail(LauncherError::need_login());
  if (reply->status >= 200 && reply->status <= 299) return {};
  return fail(LauncherError::api(fmt::format("Сервер ответил {}", status_line(reply->status))));
}

}  // namespace

std::string device_name() {
  return "ZERN Launcher · linux";
}

Result<TokenResponse> token_request(const ApiClient& api, const ApiRequest& request,
                                    std::string_view refusal_text) {
  ApiReply reply = TRY(api_exchange(api, request));
  if (reply.status >= 200 && reply.status <= 299) return decode_token_response(reply.body);
  // A problem body wins over the status, so even a 401 that carries a message shows that message.
  if (auto problem = read_problem(reply.body)) return fail(LauncherError::api(problem->message()));
  if (reply.status == 401) return fail(LauncherError::api(std::string(refusal_text)));
  return fail(LauncherError::api(fmt::format("Сервер ответил {}", status_line(reply.status))));
}

std::string password_grant_body(std::string_view email, std::string_view password) {
  return compact_json(json{{"device_name", device_name()},
                           {"email", std::string(trim_unicode_white_space(email))},
                           {"grant_type", "password"},
                           {"password", std::string(password)}});
}

Result<User> login(AuthState& state, const ApiClient& api, std::string_view email,
                   std::string_view password) {
  ApiRequest request;
  request.method = "POST";
  request.url = api.url(kTokenPath);
  request.json_body = password_grant_body(email, password);
  // This refusal text is shown only for a 401 with no problem body.
  TokenResponse response = TRY(token_request(api, request, "Неверный email или пароль"));
  (void)bind_session_to_api_base(state, api.base);
  return save_session(state, api.base, response);
}

Result<std::optional<User>> restore_session(AuthState& state, const ApiClient& api) {
  // A failure is logged and sent through the state's report hook before being passed on; success
  // passes through unchanged.
  auto user = refresh_session(state, api);
  if (!user) {
    std::string message = fmt::format("auth: {}", user.error().display());
    write_log_line("ERROR", "auth", message);
    state.report(message);
    return fail(user.error());
  }
  return user;
}

Status logout(AuthState& state, const ApiClient& api) {
  Result<std::string> token = bearer_token(state, api);

  std::optional<std::string> refresh_token;
  if (auto entry = keyring_entry(state, api.base)) {
    // A read failure or an absent entry leaves the refresh token unset, which skips the server
    // call.
    if (auto secret = state.secrets->get(*entry); secret && *secret) refresh_token = **secret;
  }

  Status server_result;
  if (token && refresh_token && !refresh_token->empty()) {
    ApiRequest request;
    request.method = "POST";
    request.url = api.url(kLogoutPath);
    request.bearer = *token;
    request.json_body = compact_json(json{{"refresh_token", *refresh_token}});
    // max_body 0, since the reply body is never read.
    server_result = logout_reply(api_exchange(api, request, /*max_body=*/0));
  }

  // Local state is cleared whatever the server said, so this device is always signed out.
  clear_session(state);
  Status first = delete_entry(state, keyring_entry(state, api.base));
  Status second = delete_entry(state, legacy_keyring_entry(state));

  // Key-store deletion failures take priority over the server's result; the log line is written
  // only once both entries are deleted or absent.
  if (!first) return first;
  if (!second) return second;
  write_log_line("INFO", "auth", "localniy vykhod vypolnen");
  if (!server_result) return server_result;
  // A bearer-token failure is returned only when it was a network or API error; other kinds still
  // end in success.
  if (!token && (token.error().kind() == ErrorKind::Net || token.error().kind() == ErrorKind::Api))
    return fail(token.error());
  return {};
}

}  // namespace zern
