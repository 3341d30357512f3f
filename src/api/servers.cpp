/*
 * Decodes the API's server list and pack release records, checks server ids, and builds the rows
 * of the `servers` command. collect_server_states drives the rest. It takes a bearer token,
 * fetches the list, probes every live server at once, then for each server reads the installed
 * record, fetches its release and picks a state word with server_state. It fills the release cache
 * and the known ids, which validate_server and latest_pack_of consult later.
 */
#include "api/servers.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "api/probe.h"
#include "auth/session.h"
#include "base/data_folders.h"
#include "base/digest.h"
#include "base/json_fields.h"
#include "report/reporter.h"

namespace zern {

using nlohmann::json;

namespace {

Result<ServerInfo> decode_server_info(const JsonWithDuplicates& doc, const json& object,
                                      const std::string& pointer) {
  // Each TRY returns the reader's error at once, so the first missing or mistyped field ends
  // decoding; online, max and pack_version may be absent and stay empty.
  RecordReader r(doc, object, pointer);
  TRY(r.check_object("struct ServerInfo"));
  ServerInfo s;
  s.id = TRY(r.text("id"));
  s.name = TRY(r.text("name"));
  s.host = TRY(r.text("host"));
  s.port = TRY(r.number<uint16_t>("port"));
  s.status = TRY(r.text("status"));
  s.mc_version = TRY(r.text("mc_version"));
  s.loader = TRY(r.text("loader"));
  s.online = TRY(r.optional_number<uint32_t>("online"));
  s.max = TRY(r.optional_number<uint32_t>("max"));
  s.pack_version = TRY(r.optional_text("pack_version"));
  return s;
}

Result<std::vector<ServerInfo>> decode_server_array(const JsonWithDuplicates& doc,
                                                    const json& array, const std::string& pointer) {
  // Every failure here, a non-array or any bad element, becomes the one shape error text, so the
  // field-level reason from decode_server_info is not passed on.
  if (!array.is_array()) return fail(LauncherError::json(std::string(kListShapeError)));
  std::vector<ServerInfo> servers;
  servers.reserve(array.size());
  for (size_t i = 0; i < array.size(); ++i) {
    auto server = decode_server_info(doc, array[i], pointer + "/" + std::to_string(i));
    if (!server) return fail(LauncherError::json(std::string(kListShapeError)));
    servers.push_back(std::move(*server));
  }
  return servers;
}

LauncherError decode_failure(const LauncherError& cause) {
  return LauncherError::net(fmt::format("error decoding response body: {}", cause.text()));
}

}  // namespace

Result<std::vector<ServerInfo>> decode_server_list(std::string_view body) {
  JsonWithDuplicates doc = TRY(parse_json_with_duplicates(body));
  const json& value = doc.value;
  // The wrapped shape first: an object with exactly one "items" member.
  if (value.is_object()) {
    // Duplicate keys are recorded per object pointer, and the empty pointer is the root object, so
    // a root with "items" written twice is refused instead of taking either copy.
    auto dups = doc.duplicates.find("");
    bool items_repeated = dups != doc.duplicates.end() && dups->second.contains("items");
    auto items = value.find("items");
    if (items != value.end() && !items_repeated) {
      if (auto servers = decode_server_array(doc, *items, "/items")) return servers;
    }
    // An object never falls back to the bare-array path: a missing, repeated or undecodable
    // "items" gives the shape error.
    return fail(LauncherError::json(std::string(kListShapeError)));
  }
  return decode_server_array(doc, value, "");
}

Result<PackLatest> decode_pack_latest(std::string_view body) {
  JsonWithDuplicates doc = TRY(parse_json_with_duplicates(body));
  RecordReader r(doc, doc.value, "");
  TRY(r.check_object("struct PackLatest"));
  PackLatest p;
  p.server = TRY(r.text("server"));
  p.version = TRY(r.text("version"));
  p.channel = TRY(r.text("channel"));
  p.manifest_url = TRY(r.text("manifest_url"));
  p.manifest_sha256 = TRY(r.text("manifest_sha256"));
  p.signature = TRY(r.text("signature"));
  p.total_size = TRY(r.number<uint64_t>("total_size"));
  p.published_at = TRY(r.text("published_at"));
  return p;
}

bool is_well_formed_server_id(std::string_view id) {
  // Length counts bytes and each byte is tested as unsigned, so any non-ASCII byte fails; "main-1"
  // passes, while "" and a 65-byte id do not.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

Result<std::vector<ServerInfo>> fetch_servers(const ApiClient& api) {
  ApiRequest request;
  request.url = api.url("/api/v1/servers");
  ApiReply reply = TRY(api_exchange(api, request));
  if (reply.status < 200 || reply.status > 299) {
    TRY(standard_reply(reply));  // the error of a non-2xx status
    return fail(LauncherError::net("unexpected reply"));
  }
  auto servers = decode_server_list(reply.body);
  // Decoding errors are rewrapped as Net errors, with the decoder's text after the prefix "error
  // decoding response body: ".
  if (!servers) return fail(decode_failure(servers.error()));
  return servers;
}

Result<ServerId> ServerDirectory::validate_server(std::string_view server) const {
  if (!is_well_formed_server_id(server))
    return fail(LauncherError::message("Некорректный идентификатор сервера"));
  std::string id(server);
  // Both caches are checked before any network call; each lock is taken inside its own condition
  // only.
  if (known_servers.lock()->contains(id)) return ServerId(std::move(id));
  if (pack_latest.lock()->contains(id)) return ServerId(std::move(id));
  ApiClient api = api_client.copy();
  std::vector<ServerInfo> list = TRY(fetch_servers(api));
  bool listed =
      std::any_of(list.begin(), list.end(), [&](const ServerInfo& s) { return s.id == id; });
  if (!listed) return fail(LauncherError::message("Неизвестный сервер"));
  known_servers.lock()->insert(id);
  return ServerId(std::move(id));
}

PackLatest clone_pack_latest(const PackLatest& release) {
  return release;
}

Result<PackLatest> latest_pack_of(Guarded<PackLatestMap>& cache, const std::string& server) {
  // The lock is held while the entry is found and copied, so the returned release stays whole even
  // if a later list replaces the entry.
  auto latest = cache.lock();
  auto it = latest->find(server);
  if (it == latest->end())
    return fail(
        LauncherError::message("Данные о сборке устарели. Перезапусти лаунчер и попробуй снова."));
  return clone_pack_latest(it->second);
}

nlohmann::ordered_json server_row_to_json(const ServerRow& row) {
  auto optional = [](const auto& value) -> nlohmann::ordered_json {
    if (!value) return nullptr;
    return *value;
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = row.info.id;
  out["name"] = row.info.name;
  out["host"] = row.info.host;
  out["port"] = row.info.port;
  out["status"] = row.info.status;
  out["mc_version"] = row.info.mc_version;
  out["loader"] = row.info.loader;
  out["online"] = optional(row.info.online);
  out["max"] = optional(row.info.max);
  out["pack_version"] = optional(row.info.pack_version);
  out["installed"] = optional(row.installed);
  out["latest"] = optional(row.latest);
  out["latest_size"] = optional(row.latest_size);
  out["ping_ms"] = optional(row.ping_ms);
  out["state"] = row.state;
  return out;
}

std::string server_state(std::string_view status, bool updating,
                         const std::optional<PackLatest>& release,
                         std::string_view installed_sha256,
                         const std::optional<std::string>& installed_version) {
  // The checks run in this order, so "soon" wins over an update in progress and an update wins
  // over any digest. Example: a live server that is not updating, with a release whose digest
  // matches the installed one, is "ready"; with differing digests it is "outdated" when a version
  // is installed and "missing" when none is.
  if (status == "soon") return "soon";
  if (updating) return "updating";
  if (!release) return "missing";
  if (manifest_digest_matches(installed_sha256, release->manifest_sha256)) return "ready";
  if (!installed_version) return "missing";
  return "outdated";
}

namespace {

std::optional<PackLatest> fetch_release(const ApiClient& api, const std::string& bearer,
                                        const std::string& id, const std::string& channel) {
  ApiRequest request;
  request.url = api.url(fmt::format("/api/v1/packs/{}/latest?channel={}", id, channel));
  request.bearer = bearer;
  auto reply = api_exchange(api, request);
  // Any failure in transport, status or decoding yields none rather than an error, so a missing
  // release only makes that row "missing" instead of failing the whole list.
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  auto release = decode_pack_latest(reply->body);
  if (!release) return std::nullopt;
  return std::move(*release);
}

}  // namespace

Result<std::vector<ServerRow>> collect_server_states(const ServerListState& state) {
  const ServerDirectory& directory = state.directory;
  ApiClient api = directory.api_client.copy();
  // The token comes first; its failure is reported and ends the command before the list is
  // fetched.
  auto token = bearer_token(state.auth_state, api);
  if (!token) {
    log_error_and_report("auth/servers", token.error(), std::nullopt);
    return fail(token.error());
  }
  // The channel is read once, so every release of this list is asked for on the same channel.
  std::string channel = state.current_settings.lock()->channel;
  auto listed = fetch_servers(api);
  if (!listed) {
    log_error_and_report("servers", listed.error(), std::nullopt);
    return fail(listed.error());
  }
  std::vector<ServerInfo> list;
  // Ids that fail is_well_formed_server_id are dropped silently and never reach the folder lookup,
  // the caches or the reply.
  for (auto& server : *listed)
    if (is_well_formed_server_id(server.id)) list.push_back(std::move(server));

  std::vector<ProbeTarget> targets;
  targets.reserve(list.size());
  for (const auto& server : list)
    targets.push_back({server.host, server.port, server.status == "live"});
  // All probes run together before the loop and come back in the targets' order, which follows
  // `list`, so pings[i] belongs to list[i]; a server whose status is not "live" gets none without
  // a probe.
  std::vector<std::optional<uint32_t>> pings = probe_all(targets);

  std::vector<ServerRow> rows;
  rows.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const ServerInfo& server = list[i];
    // A failing instance folder ends the whole command with that error, dropping the rows built so
    // far.
    fs::path folder = TRY(current_instance_dir(state.current_settings, server.id));
    directory.known_servers.lock()->insert(server.id);

    InstalledPack record = state.read_installed(folder);
    std::optional<std::string> installed;
    if (!record.version.empty()) installed = record.version;
    bool updating = state.running_ops.lock()->contains(OpKey::update(server.id));

    std::optional<PackLatest> release;
    if (server.status != "soon") release = fetch_release(api, *token, server.id, channel);

    // The record is read again: an update may have finished while the release was fetched.
    InstalledPack now = state.read_installed(folder);
    ServerRow row;
    // The digest comes from the second read, while the installed version shown comes from the
    // first.
    row.state = server_state(server.status, updating, release, now.manifest_sha256, installed);
    if (release) {
      // Only a fetched release replaces the cached one; when the fetch fails, any earlier cache
      // entry for the server stays.
      directory.pack_latest.lock()->insert_or_assign(server.id, clone_pack_latest(*release));
      row.latest = release->version;
      row.latest_size = release->total_size;
    }
    row.info = server;
    row.installed = std::move(installed);
    row.ping_ms = pings[i];
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<nlohmann::ordered_json> servers(const ServerListState& state) {
  std::vector<ServerRow> rows = TRY(collect_server_states(state));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) out.push_back(server_row_to_json(row));
  return out;
}

}  // namespace zern
