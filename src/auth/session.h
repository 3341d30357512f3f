#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/auth_state.h"
#include "auth/secret_store.h"
#include "base/error.h"
#include "net/api_client.h"

namespace zern {

// The 2xx reply of the token endpoint.
struct TokenResponse {
  std::string access_token;
  uint64_t expires_in = 0;
  std::string refresh_token;
  User user;
};

// Decodes a token-endpoint body; the error text names "struct TokenResponse" or "struct User".
Result<TokenResponse> decode_token_response(std::string_view body);
Result<User> decode_user(const nlohmann::json& value);
// {"id":…,"nickname":…,"uuid":…} in that order.
nlohmann::ordered_json user_to_value(const User& user);

// Surrounding white space removed, then every trailing "/".
std::string trim_trailing_slashes(std::string_view base);

// "refresh_token-" and 16 lower-case hex digits of SHA-256 over the normalised base.
std::string keyring_user_name(std::string_view api_base);
inline constexpr std::string_view kLegacyKeyringUser = "refresh_token";

// The key-store entry of the refresh token for a base.
Result<SecretEntry> keyring_entry(const AuthState& state, std::string_view api_base);
Result<SecretEntry> legacy_keyring_entry(const AuthState& state);
// Deletes the entry when one was given; every failure is ignored.
void delete_keyring_entry(const AuthState& state, const Result<SecretEntry>& entry);

std::filesystem::path auth_data_dir(AuthState& state);

// Binds the stored session to the API base (".api_base" and the key-store entries); true when
// the recorded base differed, in which case the caller clears the session in memory.
bool bind_session_to_api_base(AuthState& state, std::string_view api_base);

// Stores the refresh token, records the base and replaces the session in memory.
Result<User> save_session(AuthState& state, std::string_view api_base,
                          const TokenResponse& response);
void clear_session(AuthState& state);

// The signed-in player, without refreshing.
std::optional<User> current_user(AuthState& state);

// The access token, refreshing the session first when it expires within 30 seconds.
Result<std::string> bearer_token(AuthState& state, const ApiClient& api);

// Trades the stored refresh token for a new session (one retry after a 401). nullopt: no
// stored session, or the token was refused twice.
Result<std::optional<User>> refresh_session(AuthState& state, const ApiClient& api);

// The token endpoint's path.
inline constexpr std::string_view kTokenPath = "/api/v1/auth/launcher/token";

}  // namespace zern
