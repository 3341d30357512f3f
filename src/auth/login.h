#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/session.h"
#include "base/error.h"
#include "net/api_client.h"

namespace zern {

// "ZERN Launcher · linux": how the account service lists this device.
std::string device_name();

// The token endpoint's own reply rule: 2xx decodes a TokenResponse (else Net); any other status,
// 401 included, gives Api with the Problem's message, the refusal text for a 401 without one,
// or "Сервер ответил {}".
Result<TokenResponse> token_request(const ApiClient& api, const ApiRequest& request,
                                    std::string_view refusal_text);

// The compact JSON body of the password grant (members in ascending key order).
std::string password_grant_body(std::string_view email, std::string_view password);

// Command `login`: signs in with e-mail and password; the signed-in player.
Result<User> login(AuthState& state, const ApiClient& api, std::string_view email,
                   std::string_view password);

// Command `restore_session`: the stored session brought back, or nullopt when there is none.
Result<std::optional<User>> restore_session(AuthState& state, const ApiClient& api);

// Command `logout`: ends the session on the server as far as possible and always locally.
Status logout(AuthState& state, const ApiClient& api);

}  // namespace zern
