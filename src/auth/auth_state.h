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

// Sends one automatic error report of the session (kind "error", source "launcher", without
// extra text or server).
using AuthReport = std::function<void(const std::string& message)>;

struct RefreshFlight;

struct AuthState {
  AuthState(std::filesystem::path data_dir, std::shared_ptr<SecretStore> secret_store,
            AuthReport auth_report)
      : dir(std::move(data_dir)),
        secrets(std::move(secret_store)),
        report(std::move(auth_report)) {}
  // The effective data directory, where ".api_base" lives.
  Guarded<std::filesystem::path> dir;
  Guarded<std::optional<Session>> session;
  // Where the refresh token lives: the kernel key store in the launcher.
  std::shared_ptr<SecretStore> secrets;
  // Where the session's automatic error reports go.
  AuthReport report;

  // The refresh under way, if any: callers that find the token stale at the same moment wait
  // for it instead of starting their own.
  std::mutex refresh_lock;
  std::shared_ptr<RefreshFlight> refresh_flight;
};

}  // namespace zern
