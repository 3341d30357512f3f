/*
 * Lists the mods of an instance's stored manifest with whether each is switched on, and switches
 * optional client files by renaming a file to or from its ".disabled" twin. Whether a file is
 * switched off is read from the install record's paths: a twin that exists and is not a symbolic
 * link marks it off. TwinListing answers those questions from one cached, sorted listing per
 * folder, and falls back to an lstat of each twin when a folder cannot be read. Every switch first
 * checks that the stored manifest names the path as an optional client file.
 */
#include "pack/mods.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/data_folders.h"
#include "base/paths.h"
#include "manifest/manifest.h"
#include "pack/install_record.h"

namespace zern {

namespace fs = std::filesystem;

namespace {

// Metadata of the path, following links; false when it cannot be read (above all: missing).
bool exists_following_links(const fs::path& path) {
  struct stat st;
  // A dangling link fails stat, so it counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

fs::path twin_of(const fs::path& instance, std::string_view key) {
  // For example, the key "mods/a.jar" gives "<instance>/mods/a.jar.disabled".
  return instance / (std::string(key) + ".disabled");
}

bool is_client_file(const FileEntry& entry) {
  // Any side other than "server", the empty one included, counts as a client file.
  return entry.side != "server";
}

}  // namespace

// For example, "mods/mods/a.jar.jar" gives "a", and "config/b.jar" gives "config/b".
std::string mod_display_name(std::string_view path) {
  while (path.starts_with("mods/")) path.remove_prefix(5);
  while (path.ends_with(".jar")) path.remove_suffix(4);
  return std::string(path);
}

std::vector<std::string> list_disabled_files(const fs::path& instance) {
  return list_disabled_files(instance, read_installed(instance));
}

TwinListing::TwinListing(fs::path instance) : instance_(std::move(instance)) {}

TwinListing::Twin TwinListing::twin_of(std::string_view key) {
  // For example, "mods/a.jar" gives folder "mods" and name "a.jar"; "b.txt" gives the empty
  // folder, that is the instance folder itself.
  size_t slash = key.rfind('/');
  std::string_view folder_name = slash == std::string_view::npos ? "" : key.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const Folder& f = folder(folder_name);
  if (!f.listed) {
    struct stat st;
    // lstat does not follow a link in the last step, so a link twin is reported as Link even when
    // it dangles.
    if (::lstat(zern::twin_of(instance_, key).c_str(), &st) != 0) return Twin::None;
    return S_ISLNK(st.st_mode) ? Twin::Link : Twin::Other;
  }
  // The twins were sorted by name in folder(), so a binary search finds the name.
  auto it = std::lower_bound(f.twins.begin(), f.twins.end(), name,
                             [](const auto& twin, std::string_view n) { return twin.first < n; });
  if (it == f.twins.end() || it->first != name) return Twin::None;
  return it->second ? Twin::Link : Twin::Other;
}

const TwinListing::Folder& TwinListing::folder(std::string_view name) {
  if (auto it = folders_.find(name); it != folders_.end()) return it->second;
  // The entry is made before the folder is opened, so a failed open is remembered too and each
  // folder is opened at most once per listing; std::map keeps the returned reference valid as
  // other folders are added.
  Folder& f = folders_[std::string(name)];
  std::string path = instance_.native();
  if (!name.empty()) path.append("/").append(name);
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    // A folder that is not there, or is not a folder, holds no twin; any other failure (say
    // one that may be searched but not read) leaves the answer to a look at each twin.
    f.listed = errno == ENOENT || errno == ENOTDIR;
    return f;
  }
  constexpr std::string_view kSuffix = ".disabled";
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view entry_name = entry->d_name;
    if (!entry_name.ends_with(kSuffix)) continue;
    bool link = entry->d_type == DT_LNK;
    // Some file systems report no type in the entry; the entry is then looked at without following
    // a link.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      // An entry that vanished between readdir and fstatat is left out.
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      link = S_ISLNK(st.st_mode);
    }
    entry_name.remove_suffix(kSuffix.size());
    f.twins.emplace_back(entry_name, link);
  }
  ::closedir(dir);
  // twin_of's lower_bound depends on this order.
  std::sort(f.twins.begin(), f.twins.end());
  f.listed = true;
  return f;
}

std::vector<std::string> list_disabled_files(const fs::path& instance, const Installed& record) {
  TwinListing twins(instance);
  return list_disabled_files(record, twins);
}

std::vector<std::string> list_disabled_files(const Installed& record, TwinListing& twins) {
  std::vector<std::string> disabled;
  for (const auto& [path, digest] : record.files) {
    auto key = manifest_path_key(path);
    // A record path that manifest_path_key rejects is never reported.
    if (!key) continue;
    // A link is never a switched-off file; anything else there is.
    if (twins.twin_of(*key) != TwinListing::Twin::Other) continue;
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
    // binary_search relies on list_disabled_files returning its keys sorted.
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
    // Both sides go through manifest_path_key, so "mods/./a.jar" and "mods/a.jar" name the same
    // entry.
    switchable = std::any_of(manifest.files.begin(), manifest.files.end(), [&](const FileEntry& e) {
      return is_client_file(e) && e.optional && manifest_path_key(e.path) == key;
    });
  }
  // A path that manifest_path_key rejects is refused here too.
  if (!switchable) return fail(LauncherError::message(std::string(kModNotSwitchable)));

  fs::path live = instance / *key;
  fs::path twin = twin_of(instance, *key);
  // For example, enabled=true moves "mods/a.jar.disabled" to "mods/a.jar"; enabled=false moves it
  // back.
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
