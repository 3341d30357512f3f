#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/pack_latest.h"
#include "auth/auth_state.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/settings.h"
#include "base/update_control.h"
#include "net/api_client.h"

namespace zern {

using PackLatestMap = std::unordered_map<std::string, PackLatest>;
using KnownServers = std::unordered_set<std::string>;

// A server id that validate_server accepted: well formed and known to the network.
class ServerId {
 public:
  const std::string& value() const { return value_; }

 private:
  explicit ServerId(std::string value) : value_(std::move(value)) {}
  std::string value_;

  friend struct ServerDirectory;
};

// The shared state that knows the network's servers (App's fields of the same names).
struct ServerDirectory {
  Guarded<ApiClient>& api_client;
  Guarded<PackLatestMap>& pack_latest;
  Guarded<KnownServers>& known_servers;

  // Refuses a malformed id ("Некорректный идентификатор сервера") and an id the network does
  // not list ("Неизвестный сервер"); may fetch the list once and remember the id.
  Result<ServerId> validate_server(std::string_view server) const;
};

// What the server list needs of an installed pack: its version and its manifest digest, both
// empty when nothing is installed.
struct InstalledPack {
  std::string version;
  std::string manifest_sha256;
};
using InstalledPackReader = std::function<InstalledPack(const std::filesystem::path& instance)>;

// What the `servers` command reads and fills of the shared state.
struct ServerListState {
  ServerDirectory directory;
  AuthState& auth_state;
  Guarded<Settings>& current_settings;
  Guarded<RunningOps>& running_ops;
  InstalledPackReader read_installed;
};

// One server of the network as the API lists it.
struct ServerInfo {
  std::string id;
  std::string name;
  std::string host;
  uint16_t port = 0;
  std::string status;
  std::string mc_version;
  std::string loader;
  std::optional<uint32_t> online;
  std::optional<uint32_t> max;
  std::optional<std::string> pack_version;

  bool operator==(const ServerInfo&) const = default;
};

// The decoding failure text of a list body that fits neither accepted shape.
inline constexpr std::string_view kListShapeError =
    "data did not match any variant of untagged enum List";

// A list body: {"items": [...]} or a bare array of servers. The body must be exactly one
// JSON value.
Result<std::vector<ServerInfo>> decode_server_list(std::string_view body);
// One release record; the error text says why it does not decode.
Result<PackLatest> decode_pack_latest(std::string_view body);

// 1 to 64 bytes, each an ASCII letter, digit, "_" or "-".
bool is_well_formed_server_id(std::string_view id);

// GET /api/v1/servers without authorisation; an undecodable 2xx body is Net.
Result<std::vector<ServerInfo>> fetch_servers(const ApiClient& api);

PackLatest clone_pack_latest(const PackLatest& release);

// The release that the last server list gave for `server`, copied; a server the list did not
// hold is stale data, which a new start of the launcher mends.
Result<PackLatest> latest_pack_of(Guarded<PackLatestMap>& cache, const std::string& server);

// One row of the `servers` reply.
struct ServerRow {
  ServerInfo info;
  std::optional<std::string> installed;
  std::optional<std::string> latest;
  std::optional<uint64_t> latest_size;
  std::optional<uint32_t> ping_ms;
  std::string state;

  bool operator==(const ServerRow&) const = default;
};

// The row as the page receives it: every key present, in the reply's order.
nlohmann::ordered_json server_row_to_json(const ServerRow& row);

// The state word of a server that is not "soon": "updating", "missing", "ready" or
// "outdated". A digest counts only when the release's is 64 hexadecimal digits, so an empty
// or malformed release digest never makes a server "ready".
std::string server_state(std::string_view status, bool updating,
                         const std::optional<PackLatest>& release,
                         std::string_view installed_sha256,
                         const std::optional<std::string>& installed_version);

// Lists the servers with their reachability, installed and current pack versions and state;
// fills the release cache and the known ids.
Result<std::vector<ServerRow>> collect_server_states(const ServerListState& state);

// The `servers` command: the rows as a JSON array.
Result<nlohmann::ordered_json> servers(const ServerListState& state);

}  // namespace zern
