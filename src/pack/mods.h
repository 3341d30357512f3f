#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/servers.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/settings.h"
#include "pack/install_record.h"

namespace zern {

// One mod of a server's installed pack, as the mods panel shows it.
struct ModInfo {
  std::string path;  // the manifest path, under "mods/"
  std::string name;
  uint64_t size = 0;
  bool optional = false;
  bool enabled = true;

  bool operator==(const ModInfo&) const = default;
};

// The refusal for a path that is not an optional client file of the stored manifest.
inline constexpr std::string_view kModNotSwitchable =
    "Этот мод нельзя отключить — он нужен для сервера";

// The name shown for a manifest path: every leading "mods/" and then every trailing ".jar"
// removed.
std::string mod_display_name(std::string_view path);

// What lies under the ".disabled" twins of manifest paths in an instance folder, answered from
// one listing of each folder asked about: a pack names tens of thousands of files in a few
// dozen folders, and nearly none of them has a twin.
class TwinListing {
 public:
  explicit TwinListing(std::filesystem::path instance);

  enum class Twin { None, Link, Other };
  // What the twin of `key` (a manifest path key) is, not following a link in its last step.
  Twin twin_of(std::string_view key);

 private:
  struct Folder {
    bool listed = false;  // false: the folder could not be read, so each twin is looked up
    std::vector<std::pair<std::string, bool>> twins;  // name without ".disabled", is a link
  };
  const Folder& folder(std::string_view name);

  std::filesystem::path instance_;
  std::map<std::string, Folder, std::less<>> folders_;
};

// The installed paths (keys of the install record) whose ".disabled" twin exists and is not a
// symbolic link, in ascending byte order. Never fails: a missing record gives nothing.
std::vector<std::string> list_disabled_files(const std::filesystem::path& instance);
// The same from a record already read.
std::vector<std::string> list_disabled_files(const std::filesystem::path& instance,
                                             const Installed& record);
// The same, asking `twins` about the record's twins.
std::vector<std::string> list_disabled_files(const Installed& record, TwinListing& twins);

// The mods of the stored manifest of an instance folder, in manifest order; empty when there is
// no usable stored manifest.
std::vector<ModInfo> list_mods_in(const std::filesystem::path& instance);

// Switches an optional client file of the stored manifest on (its twin renamed to the path) or
// off (the path renamed to its twin). A file that is not there to move is left alone.
Status set_mod_enabled_in(const std::filesystem::path& instance, std::string_view path,
                          bool enabled);

// The command bodies, in the server's instance folder of the current settings.
Result<std::vector<ModInfo>> list_mods(Guarded<Settings>& settings, const ServerId& server);
Status set_mod_enabled(Guarded<Settings>& settings, const ServerId& server, std::string_view path,
                       bool enabled);

// The reply of `list_mods`: objects with path, name, size, optional, enabled in this order.
nlohmann::ordered_json mod_infos_to_json(const std::vector<ModInfo>& mods);

}  // namespace zern
