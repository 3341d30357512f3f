#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/pack_latest.h"
#include "base/error.h"
#include "net/api_client.h"

namespace zern {

struct App;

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

// A JSON document together with the keys that some object of it gave more than once (the
// tree itself keeps the last of them). Objects are named by their JSON pointer ("" is the
// top level, "/items/0" the first entry of "items").
struct JsonWithDuplicates {
  nlohmann::json value;
  std::map<std::string, std::set<std::string>> duplicates;
};
// Exactly one JSON value, nothing but white space after it; the error is the reader's text.
Result<JsonWithDuplicates> parse_json_with_duplicates(std::string_view text);

// A list body: {"items": [...]} or a bare array of servers. The body must be exactly one
// JSON value.
Result<std::vector<ServerInfo>> decode_server_list(std::string_view body);
// One release record; the error text says why it does not decode.
Result<PackLatest> decode_pack_latest(std::string_view body);

// 1 to 64 bytes, each an ASCII letter, digit, "_" or "-".
bool is_well_formed_server_id(std::string_view id);

// GET /api/v1/servers without authorisation; an undecodable 2xx body is Net.
Result<std::vector<ServerInfo>> fetch_servers(const ApiClient& api);

// Refuses a malformed id ("Некорректный идентификатор сервера") and an id the network does
// not list ("Неизвестный сервер"); may fetch the list once and remember the id.
Status validate_server(App& app, std::string_view server);

PackLatest clone_pack_latest(const PackLatest& release);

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
// fills App's release cache and the known ids.
Result<std::vector<ServerRow>> collect_server_states(App& app);

// The `servers` command: the rows as a JSON array.
Result<nlohmann::ordered_json> servers(App& app);

}  // namespace zern
