/*
 * Merges the parsed vanilla and Forge version files into one LaunchPlan. The class path takes
 * Forge's libraries before vanilla's and keeps the first jar for each classpath_key. The main
 * class is Forge's when it has one, otherwise vanilla's. The JVM and game arguments are vanilla's
 * followed by Forge's.
 */
#include "minecraft/launch_plan.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/text_split.h"
#include "minecraft/rules.h"
#include "minecraft/runtime_paths.h"

namespace zern {

namespace {

using nlohmann::json;

// The text at downloads.artifact.path, or null.
const std::string* artifact_path(const json& library) {
  // Each level is checked for presence and type, so a malformed entry yields null instead of
  // throwing; the returned pointer refers into `library`.
  auto downloads = library.find("downloads");
  if (downloads == library.end() || !downloads->is_object()) return nullptr;
  auto artifact = downloads->find("artifact");
  if (artifact == downloads->end() || !artifact->is_object()) return nullptr;
  auto path = artifact->find("path");
  if (path == artifact->end() || !path->is_string()) return nullptr;
  return &path->get_ref<const std::string&>();
}

const json& arguments_list(const json& version, const char* kind) {
  return json_member(json_member(version, "arguments"), kind);
}

}  // namespace

std::vector<json> concat_json_arrays(const json& first, const json& second) {
  std::vector<json> out;
  for (const json* list : {&first, &second}) {
    if (!list->is_array()) continue;
    for (const auto& value : *list) out.push_back(value);
  }
  return out;
}

std::string classpath_key(std::string_view name) {
  // Example: "net.minecraftforge:forge:47.2.0:universal@jar" becomes
  // "net.minecraftforge:forge:universal", and "org.ow2.asm:asm:9.5" becomes "org.ow2.asm:asm".
  std::string_view coordinates = name.substr(0, name.find('@'));
  std::vector<std::string_view> parts;
  std::ranges::copy(split_text(coordinates, ':'), std::back_inserter(parts));
  // The version is left out so that Forge's copy of a library replaces vanilla's whatever
  // their versions.
  if (parts.size() >= 4) return fmt::format("{}:{}:{}", parts[0], parts[1], parts[3]);
  if (parts.size() >= 2) return fmt::format("{}:{}", parts[0], parts[1]);
  // A name without ':' is returned whole, including any "@" part.
  return std::string(name);
}

LaunchPlan assemble_launch_plan(const std::filesystem::path& runtime_folder, const json& vanilla,
                                const json& forge, std::string version_id,
                                std::string asset_index) {
  LaunchPlan plan;
  plan.version_id = std::move(version_id);
  plan.asset_index = std::move(asset_index);

  std::filesystem::path libraries = runtime_folder / "libraries";
  std::unordered_set<std::string> seen;
  for (const json* version : {&forge, &vanilla}) {
    const json& list = json_member(*version, "libraries");
    if (!list.is_array()) continue;
    for (const auto& library : list) {
      if (!library.is_object() || !rules_allow(rules_member(library))) continue;
      const std::string* path = artifact_path(library);
      if (path == nullptr) continue;
      // A path that would leave the libraries folder was refused by the installation already;
      // it never reaches the class path either.
      auto jar = path_under(libraries, *path);
      if (!jar) continue;
      auto name = library.find("name");
      std::string key = classpath_key(
          name != library.end() && name->is_string() ? name->get_ref<const std::string&>() : *path);
      if (!seen.insert(std::move(key)).second) continue;
      // Only libraries with a usable artifact path reach the class path, in the order the files
      // list them.
      plan.classpath.push_back(std::move(*jar));
    }
  }

  // The first file with a text mainClass wins; if neither has one, main_class stays empty.
  for (const json* version : {&forge, &vanilla}) {
    const json& main_class = json_member(*version, "mainClass");
    if (main_class.is_string()) {
      plan.main_class = main_class.get<std::string>();
      break;
    }
  }

  // Unlike the class path, the arguments are not de-duplicated.
  plan.jvm_arguments =
      concat_json_arrays(arguments_list(vanilla, "jvm"), arguments_list(forge, "jvm"));
  plan.game_arguments =
      concat_json_arrays(arguments_list(vanilla, "game"), arguments_list(forge, "game"));
  return plan;
}

}  // namespace zern
