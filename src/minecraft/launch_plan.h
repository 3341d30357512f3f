#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zern {

// Everything the game's command line needs from the vanilla and the Forge version files.
struct LaunchPlan {
  std::string version_id;
  std::string main_class;
  std::vector<std::filesystem::path> classpath;
  // Entries as the version files give them (texts or rule-guarded objects), vanilla's first.
  std::vector<nlohmann::json> jvm_arguments;
  std::vector<nlohmann::json> game_arguments;
  std::string asset_index;
};

// Copies of the values of two JSON arrays, one after the other; a value that is not an array
// contributes nothing.
std::vector<nlohmann::json> concat_json_arrays(const nlohmann::json& first,
                                               const nlohmann::json& second);

// The key under which a library counts as a duplicate: group:artifact, or
// group:artifact:classifier for four or more coordinates, or the whole name without ":".
std::string classpath_key(std::string_view name);

// Assembles the plan from the parsed vanilla (VF) and Forge (FF) version files. Forge's
// libraries come first and win over a vanilla library with the same key.
LaunchPlan assemble_launch_plan(const std::filesystem::path& runtime_folder,
                                const nlohmann::json& vanilla, const nlohmann::json& forge,
                                std::string version_id, std::string asset_index);

}  // namespace zern
