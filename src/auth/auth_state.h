#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/secret_store.h"
#include "base/guarded.h"

namespace zern {

struct User {
  std::string id;
  std::string nickname;
  std::string uuid;

  bool operator==(const User&) const = default;
};

// The signed-in player, in memory only.
struct Session {
  std::string access_token;
  User user;
  std::chrono::steady_clock::time_point expiry;
};

// Sends one automatic error report of kind "error", source "launcher", without extra text or
// server: the session's reports.
void report_auth_error(const std::string& message);

struct RefreshFlight;

struct AuthState {
  explicit AuthState(std::filesystem::path data_dir)
      : dir(std::move(data_dir)), secrets(default_secret_store()) {}
  // The effective data directory, where ".api_base" lives.
  Guarded<std::filesystem::path> dir;
  Guarded<std::optional<Session>> session;
  // Where the refresh token lives; tests put an in-memory store here.
  std::shared_ptr<SecretStore> secrets;
  // Where the session's automatic error reports go; tests record them.
  std::function<void(const std::string& message)> report = report_auth_error;

  // The refresh under way, if any: callers that find the token stale at the same moment wait
  // for it instead of starting their own.
  std::mutex refresh_lock;
  std::shared_ptr<RefreshFlight> refresh_flight;
};

}  // namespace zern
