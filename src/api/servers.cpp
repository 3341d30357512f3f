#include "api/servers.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "api/probe.h"
#include "app/app.h"
#include "app/settings.h"
#include "auth/session.h"
#include "base/paths.h"
#include "pack/install_record.h"
#include "report/reporter.h"

namespace zern {

using nlohmann::json;

namespace {

// Builds the tree like the JSON reader's own, and notes every key an object repeats.
class DuplicateNotingReader {
 public:
  bool null() { return place(json(nullptr)); }
  bool boolean(bool value) { return place(json(value)); }
  bool number_integer(json::number_integer_t value) { return place(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return place(json(value)); }
  bool number_float(json::number_float_t value, const std::string&) { return place(json(value)); }
  bool string(std::string& value) { return place(json(std::move(value))); }
  bool binary(json::binary_t& value) { return place(json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    Frame& frame = frames_.back();
    if (!frame.keys.insert(name).second) duplicates_[frame.pointer].insert(name);
    frame.pending_key = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& error) {
    error_ = error.what();
    return false;
  }

  JsonWithDuplicates take() { return {std::move(root_), std::move(duplicates_)}; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    json* node;
    std::string pointer;
    std::set<std::string> keys;
    std::string pending_key;
  };

  static std::string escape_pointer_token(std::string_view token) {
    std::string out;
    for (char c : token) {
      if (c == '~') {
        out += "~0";
      } else if (c == '/') {
        out += "~1";
      } else {
        out += c;
      }
    }
    return out;
  }

  // Stores a value in the open container (or as the whole document) and returns where.
  json* put(json value, std::string* pointer) {
    if (frames_.empty()) {
      root_ = std::move(value);
      *pointer = "";
      return &root_;
    }
    Frame& parent = frames_.back();
    if (parent.node->is_array()) {
      parent.node->push_back(std::move(value));
      *pointer = parent.pointer + "/" + std::to_string(parent.node->size() - 1);
      return &parent.node->back();
    }
    json& slot = (*parent.node)[parent.pending_key];
    slot = std::move(value);
    *pointer = parent.pointer + "/" + escape_pointer_token(parent.pending_key);
    return &slot;
  }
  bool place(json value) {
    std::string pointer;
    put(std::move(value), &pointer);
    return true;
  }
  bool open(json container) {
    std::string pointer;
    json* node = put(std::move(container), &pointer);
    frames_.push_back(Frame{node, std::move(pointer), {}, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  json root_;
  std::vector<Frame> frames_;
  std::map<std::string, std::set<std::string>> duplicates_;
  std::string error_;
};

const char* type_name(const json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number_float()) return "floating point";
  if (value.is_number()) return "integer";
  if (value.is_string()) return "string";
  if (value.is_array()) return "sequence";
  return "map";
}

// Reads the members of one record object, refusing what the record does not allow.
class RecordReader {
 public:
  RecordReader(const JsonWithDuplicates& doc, const json& object, const std::string& pointer)
      : object_(object) {
    if (auto it = doc.duplicates.find(pointer); it != doc.duplicates.end()) dups_ = &it->second;
  }

  Status check_object(std::string_view expected) const {
    if (!object_.is_object())
      return fail(LauncherError::json(
          fmt::format("invalid type: {}, expected {}", type_name(object_), expected)));
    return {};
  }

  Result<std::string> text(const char* key) const {
    const json* v = TRY(member(key, /*required=*/true));
    if (!v->is_string()) return fail(wrong_type(*v, "a string"));
    return v->get<std::string>();
  }

  Result<std::optional<std::string>> optional_text(const char* key) const {
    const json* v = TRY(member(key, /*required=*/false));
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return fail(wrong_type(*v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
  }

  template <typename T>
  Result<T> number(const char* key) const {
    const json* v = TRY(member(key, /*required=*/true));
    return to_number<T>(*v);
  }

  template <typename T>
  Result<std::optional<T>> optional_number(const char* key) const {
    const json* v = TRY(member(key, /*required=*/false));
    if (!v || v->is_null()) return std::optional<T>();
    T value = TRY(to_number<T>(*v));
    return std::optional<T>(value);
  }

 private:
  Result<const json*> member(const char* key, bool required) const {
    if (dups_ && dups_->contains(key))
      return fail(LauncherError::json(fmt::format("duplicate field `{}`", key)));
    auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) return fail(LauncherError::json(fmt::format("missing field `{}`", key)));
      return nullptr;
    }
    return &*it;
  }

  static LauncherError wrong_type(const json& value, std::string_view expected) {
    return LauncherError::json(
        fmt::format("invalid type: {}, expected {}", type_name(value), expected));
  }

  template <typename T>
  static Result<T> to_number(const json& value) {
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (value.is_number_unsigned()) {
      auto n = value.get<uint64_t>();
      if (n > kMax) return fail(LauncherError::json(fmt::format("invalid value: integer `{}`", n)));
      return static_cast<T>(n);
    }
    if (value.is_number_integer()) {
      auto n = value.get<int64_t>();
      if (n < 0 || static_cast<uint64_t>(n) > kMax)
        return fail(LauncherError::json(fmt::format("invalid value: integer `{}`", n)));
      return static_cast<T>(n);
    }
    return fail(wrong_type(value, "an unsigned integer"));
  }

  const json& object_;
  const std::set<std::string>* dups_ = nullptr;
};

Result<ServerInfo> decode_server_info(const JsonWithDuplicates& doc, const json& object,
                                      const std::string& pointer) {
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

Result<JsonWithDuplicates> parse_json_with_duplicates(std::string_view text) {
  DuplicateNotingReader reader;
  bool ok = json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true);
  if (!ok) return fail(LauncherError::json(reader.error()));
  return reader.take();
}

Result<std::vector<ServerInfo>> decode_server_list(std::string_view body) {
  JsonWithDuplicates doc = TRY(parse_json_with_duplicates(body));
  const json& value = doc.value;
  // The wrapped shape first: an object with exactly one "items" member.
  if (value.is_object()) {
    auto dups = doc.duplicates.find("");
    bool items_repeated = dups != doc.duplicates.end() && dups->second.contains("items");
    auto items = value.find("items");
    if (items != value.end() && !items_repeated) {
      if (auto servers = decode_server_array(doc, *items, "/items")) return servers;
    }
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
  if (!servers) return fail(decode_failure(servers.error()));
  return servers;
}

Status validate_server(App& app, std::string_view server) {
  if (!is_well_formed_server_id(server))
    return fail(LauncherError::message("Некорректный идентификатор сервера"));
  std::string id(server);
  if (app.known_servers.lock()->contains(id)) return {};
  if (app.pack_latest.lock()->contains(id)) return {};
  ApiClient api = app.api_client.copy();
  std::vector<ServerInfo> list = TRY(fetch_servers(api));
  bool listed =
      std::any_of(list.begin(), list.end(), [&](const ServerInfo& s) { return s.id == id; });
  if (!listed) return fail(LauncherError::message("Неизвестный сервер"));
  app.known_servers.lock()->insert(std::move(id));
  return {};
}

PackLatest clone_pack_latest(const PackLatest& release) {
  return release;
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
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  auto release = decode_pack_latest(reply->body);
  if (!release) return std::nullopt;
  return std::move(*release);
}

}  // namespace

Result<std::vector<ServerRow>> collect_server_states(App& app) {
  ApiClient api = app.api_client.copy();
  auto token = bearer_token(app.auth_state, api);
  if (!token) {
    log_error_and_report("auth/servers", token.error(), std::nullopt);
    return fail(token.error());
  }
  std::string channel = app.current_settings.lock()->channel;
  auto listed = fetch_servers(api);
  if (!listed) {
    log_error_and_report("servers", listed.error(), std::nullopt);
    return fail(listed.error());
  }
  std::vector<ServerInfo> list;
  for (auto& server : *listed)
    if (is_well_formed_server_id(server.id)) list.push_back(std::move(server));

  std::vector<ProbeTarget> targets;
  targets.reserve(list.size());
  for (const auto& server : list)
    targets.push_back({server.host, server.port, server.status == "live"});
  std::vector<std::optional<uint32_t>> pings = probe_all(targets);

  std::vector<ServerRow> rows;
  rows.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const ServerInfo& server = list[i];
    fs::path folder;
    {
      // Under the settings lock, so a concurrent save cannot move the data directory meanwhile.
      auto settings = app.current_settings.lock();
      folder = TRY(ensure_inside_data_root(effective_data_dir(*settings),
                                           instance_dir(*settings, server.id)));
    }
    app.known_servers.lock()->insert(server.id);

    Installed record = read_installed(folder);
    std::optional<std::string> installed;
    if (!record.version.empty()) installed = record.version;
    bool updating = app.running_ops.lock()->contains(OpKey::update(server.id));

    std::optional<PackLatest> release;
    if (server.status != "soon") release = fetch_release(api, *token, server.id, channel);

    // The record is read again: an update may have finished while the release was fetched.
    Installed now = read_installed(folder);
    ServerRow row;
    row.state = server_state(server.status, updating, release, now.manifest_sha256, installed);
    if (release) {
      app.pack_latest.lock()->insert_or_assign(server.id, clone_pack_latest(*release));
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

Result<nlohmann::ordered_json> servers(App& app) {
  std::vector<ServerRow> rows = TRY(collect_server_states(app));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) out.push_back(server_row_to_json(row));
  return out;
}

}  // namespace zern
