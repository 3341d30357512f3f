#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/guarded.h"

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

struct AuthState {
  explicit AuthState(std::filesystem::path data_dir) : dir(std::move(data_dir)) {}
  // The effective data directory, where ".api_base" lives.
  Guarded<std::filesystem::path> dir;
  Guarded<std::optional<Session>> session;
};

}  // namespace zern
