#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zern {

struct App;

// The news feed ("news") or the changelog ("changelog", exactly); the API's reply unchanged.
Result<nlohmann::json> news(App& app, std::string_view kind);

// The signed-in player's friends; the API's reply unchanged.
Result<nlohmann::json> friends(App& app);

// The signed-in player's settlement on a server of the network; the API's reply unchanged.
Result<nlohmann::json> my_settlement(App& app, std::string_view server);

}  // namespace zern
