#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "api/servers.h"
#include "auth/auth_state.h"
#include "base/error.h"
#include "net/api_client.h"

namespace zern {

// The news feed ("news") or the changelog ("changelog", exactly); the API's reply unchanged.
Result<nlohmann::json> news(const ApiClient& api, std::string_view kind);

// The signed-in player's friends; the API's reply unchanged.
Result<nlohmann::json> friends(AuthState& auth, const ApiClient& api);

// The signed-in player's settlement on a server of the network; the API's reply unchanged.
Result<nlohmann::json> my_settlement(AuthState& auth, const ApiClient& api, const ServerId& server);

}  // namespace zern
