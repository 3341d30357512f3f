#include "minecraft/vanilla.h"

#include <vector>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/paths.h"
#include "minecraft/asset_index.h"
#include "minecraft/forge.h"
#include "minecraft/rules.h"
#include "minecraft/runtime_paths.h"
#include "net/api_client.h"
#include "net/remote_json.h"

namespace zern {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<uint64_t> non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  return std::nullopt;
}

LauncherError unsafe_name(std::string_view what) {
  return LauncherError::message(fmt::format("Недопустимый путь в файле версии: {}", what));
}

Result<json> parse_json(const std::string& bytes, const fs::path& path) {
  auto parsed = json::parse(bytes, nullptr, false);
  if (parsed.is_discarded())
    return fail(LauncherError::json(fmt::format("{}: invalid JSON", path_display(path))));
  return parsed;
}

// The vanilla version file: the stored one when it can be read, else fetched through the version
// manifest. A stored file that does not parse is an error, never silently replaced. The
// player's cancel ends both requests at once, whatever the host does.
Result<json> vanilla_version_file(const fs::path& runtime, std::string_view mc,
                                  const HttpClient& client, PartFiles& parts,
                                  const GameServices& services,
                                  const std::atomic<bool>& cancelled) {
  fs::path path = runtime / "versions" / std::string(mc) / fmt::format("{}.json", mc);
  if (auto stored = read_guarded(runtime, path)) return parse_json(*stored, path);

  json manifest = TRY(fetch_remote_json(
      client, services.mojang_meta_base + "/mc/game/version_manifest_v2.json", &cancelled));
  const json* entry = nullptr;
  const json& versions = json_member(manifest, "versions");
  if (versions.is_array()) {
    for (const auto& candidate : versions) {
      const json& id = json_member(candidate, "id");
      if (candidate.is_object() && id.is_string() && id.get_ref<const std::string&>() == mc) {
        entry = &candidate;
        break;
      }
    }
  }
  if (entry == nullptr) return fail(LauncherError::message(fmt::format("Нет версии {}", mc)));

  const json& url = json_member(*entry, "url");
  const json& sha1 = json_member(*entry, "sha1");
  // Without a digest the download can never pass its check: an unverified version file is
  // never used.
  DownloadItem item{ExpectedHash::sha1(sha1.is_string() ? sha1.get<std::string>() : std::string()),
                    url.is_string() ? url.get<std::string>() : std::string(), path, 0};
  item.size_unknown = true;
  item.max_size = kDocumentReplyCap;
  // Its own control: the version file adds nothing to the caller's progress.
  UpdateControl private_control;
  TRY(download_all({std::move(item)}, {}, client, parts, runtime, private_control,
                   DownloadOptions{.cancelled = &cancelled}));
  std::string bytes = TRY(read_guarded(runtime, path));
  return parse_json(bytes, path);
}

}  // namespace

DownloadItem make_download_item(const json& download, const fs::path& dest) {
  DownloadItem item;
  item.dest = dest;
  const json& url = json_member(download, "url");
  const json& sha1 = json_member(download, "sha1");
  if (url.is_string()) item.url = url.get<std::string>();
  item.expected =
      sha1.is_string() ? ExpectedHash::sha1(sha1.get<std::string>()) : ExpectedHash::none();
  const std::optional<uint64_t> size = non_negative_integer(json_member(download, "size"));
  item.size = size.value_or(0);
  item.size_unknown = !size;
  return item;
}

Result<LaunchPlan> install_minecraft(const fs::path& runtime_folder,
                                     const fs::path& java_executable, std::string_view mc,
                                     std::string_view forge,
                                     const std::optional<std::string>& forge_installer_sha256,
                                     const HttpClient& client, PartFiles& parts,
                                     UpdateControl& control, const GameServices& services) {
  // mc and forge name folders and files; they never get to climb out of them.
  if (!is_safe_game_id(mc)) return fail(unsafe_name(mc));
  if (!is_safe_version_text(forge)) return fail(unsafe_name(forge));
  const fs::path& runtime = runtime_folder;

  json vanilla = TRY(vanilla_version_file(runtime, mc, client, parts, services, control.cancelled));

  // Client and libraries.
  std::vector<DownloadItem> items;
  items.push_back(
      make_download_item(json_member(json_member(vanilla, "downloads"), "client"),
                         runtime / "versions" / std::string(mc) / fmt::format("{}.jar", mc)));
  fs::path libraries = runtime / "libraries";
  if (const json& list = json_member(vanilla, "libraries"); list.is_array()) {
    for (const auto& library : list) {
      if (!library.is_object() || !rules_allow(rules_member(library))) continue;
      const json& artifact = json_member(json_member(library, "downloads"), "artifact");
      const json& path = json_member(artifact, "path");
      if (!artifact.is_object() || !path.is_string()) continue;
      auto dest = path_under(libraries, path.get_ref<const std::string&>());
      if (!dest) return fail(unsafe_name(path.get_ref<const std::string&>()));
      items.push_back(make_download_item(artifact, *dest));
    }
  }

  // Asset index: fetched alone first, since the object list depends on it.
  const json& asset_index = json_member(vanilla, "assetIndex");
  const json& index_id_value = json_member(asset_index, "id");
  std::string index_id =
      index_id_value.is_string() ? index_id_value.get<std::string>() : std::string(mc);
  if (!is_safe_game_id(index_id)) return fail(unsafe_name(index_id));
  fs::path index_path = runtime / "assets" / "indexes" / fmt::format("{}.json", index_id);
  TRY(download_all({make_download_item(asset_index, index_path)}, {}, client, parts, runtime,
                   control));

  // Asset objects, in ascending order of their names, each hash once. The index is read while
  // the client and the libraries are already being checked, and every object is offered to be
  // checked as soon as the index has named it.
  const std::string objects = (runtime / "assets" / "objects").native();
  // Plain text joined: the hash is checked hex, and tens of thousands of names are not each
  // split into path components.
  auto object_dest = [&objects](std::string_view hash, std::string& dest) {
    dest.assign(objects).append("/").append(hash.substr(0, 2)).append("/").append(hash);
  };
  auto asset_items = [&](const CheckAhead& ahead) -> Result<ListTail> {
    std::string bytes = TRY(read_guarded(runtime, index_path));
    std::string dest;
    ExpectedHash expected = ExpectedHash::sha1({});
    auto offer = [&](const AssetObject& asset) {
      object_dest(asset.hex(), dest);
      expected.hex.assign(asset.hex());
      ahead(dest, expected);
    };
    std::vector<AssetObject> assets = TRY(read_asset_objects(bytes, index_path, offer));
    ListTail tail{assets.size(), 0, nullptr};
    for (const auto& asset : assets) tail.size_sum += asset.size;
    tail.make = [assets = std::move(assets), object_dest, &base = services.mojang_resources_base](
                    size_t i, DownloadItem& item) {
      const AssetObject& asset = assets[i];
      std::string_view hash = asset.hex();
      item.expected.kind = ExpectedHash::Kind::Sha1;
      item.expected.hex.assign(hash);
      item.url.assign(base).append("/").append(hash.substr(0, 2)).append("/").append(hash);
      object_dest(hash, item.dest);
      item.size = asset.size;
      item.size_unknown = false;
      item.max_size = 0;
    };
    return tail;
  };
  TRY(download_all(std::move(items), asset_items, client, parts, runtime, control));

  json forge_version = TRY(install_forge(runtime, java_executable, mc, forge,
                                         forge_installer_sha256, client, parts, control, services));
  return assemble_launch_plan(runtime, vanilla, forge_version, forge_version_id(mc, forge),
                              std::move(index_id));
}

}  // namespace zern
