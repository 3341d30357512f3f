#include "pack/mods.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/paths.h"
#include "manifest/manifest.h"
#include "pack/install_record.h"

namespace zern {

namespace fs = std::filesystem;

namespace {

// Metadata of the path, following links; false when it cannot be read (above all: missing).
bool exists_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

fs::path twin_of(const fs::path& instance, std::string_view key) {
  return instance / (std::string(key) + ".disabled");
}

bool is_client_file(const FileEntry& entry) {
  return entry.side != "server";
}

}  // namespace

std::string mod_display_name(std::string_view path) {
  while (path.starts_with("mods/")) path.remove_prefix(5);
  while (path.ends_with(".jar")) path.remove_suffix(4);
  return std::string(path);
}

std::vector<std::string> list_disabled_files(const fs::path& instance) {
  return list_disabled_files(instance, read_installed(instance));
}

std::vector<std::string> list_disabled_files(const fs::path& instance, const Installed& record) {
  std::vector<std::string> disabled;
  for (const auto& [path, digest] : record.files) {
    auto key = manifest_path_key(path);
    if (!key) continue;
    // A link is never a switched-off file; anything else there is. One look per file: a pack
    // records tens of thousands.
    struct stat st;
    if (::lstat(twin_of(instance, *key).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    disabled.push_back(std::move(*key));
  }
  // Dropping "." components can reorder keys and make two record paths one file.
  std::sort(disabled.begin(), disabled.end());
  disabled.erase(std::unique(disabled.begin(), disabled.end()), disabled.end());
  return disabled;
}

std::vector<ModInfo> list_mods_in(const fs::path& instance) {
  auto manifest = read_manifest(instance);
  if (!manifest) return {};
  std::vector<std::string> disabled = list_disabled_files(instance);
  std::vector<ModInfo> mods;
  for (const FileEntry& entry : manifest->files) {
    if (!is_client_file(entry)) continue;
    auto key = manifest_path_key(entry.path);
    if (!key || !key->starts_with("mods/")) continue;
    ModInfo info;
    info.name = mod_display_name(*key);
    info.size = entry.size;
    info.optional = entry.optional;
    info.enabled = !std::binary_search(disabled.begin(), disabled.end(), *key);
    info.path = std::move(*key);
    mods.push_back(std::move(info));
  }
  return mods;
}

Status set_mod_enabled_in(const fs::path& instance, std::string_view path, bool enabled) {
  Manifest manifest = TRY(read_manifest(instance));
  auto key = manifest_path_key(path);
  bool switchable = false;
  if (key) {
    switchable = std::any_of(manifest.files.begin(), manifest.files.end(), [&](const FileEntry& e) {
      return is_client_file(e) && e.optional && manifest_path_key(e.path) == key;
    });
  }
  if (!switchable) return fail(LauncherError::message(std::string(kModNotSwitchable)));

  fs::path live = instance / *key;
  fs::path twin = twin_of(instance, *key);
  const fs::path& from = enabled ? twin : live;
  const fs::path& to = enabled ? live : twin;
  // Already in the wanted state, or never installed: nothing to move.
  if (!exists_following_links(from)) return {};
  return rename_guarded(instance, from, to);
}

Result<std::vector<ModInfo>> list_mods(Guarded<Settings>& settings, const ServerId& server) {
  fs::path instance = TRY(current_instance_dir(settings, server.value()));
  return list_mods_in(instance);
}

Status set_mod_enabled(Guarded<Settings>& settings, const ServerId& server, std::string_view path,
                       bool enabled) {
  fs::path instance = TRY(current_instance_dir(settings, server.value()));
  return set_mod_enabled_in(instance, path, enabled);
}

nlohmann::ordered_json mod_infos_to_json(const std::vector<ModInfo>& mods) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ModInfo& mod : mods) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["path"] = mod.path;
    item["name"] = mod.name;
    item["size"] = mod.size;
    item["optional"] = mod.optional;
    item["enabled"] = mod.enabled;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace zern
