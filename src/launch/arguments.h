#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "minecraft/launch_plan.h"

namespace zern {

// The facts of one launch that the version files' placeholders refer to.
struct LaunchContext {
  std::filesystem::path runtime_folder;
  std::filesystem::path instance_folder;
  std::string player_name;
  std::string player_uuid;
};

// Placeholder name (without "${" and "}") to value, applied in this order.
using PlaceholderMap = std::vector<std::pair<std::string, std::string>>;

PlaceholderMap build_placeholder_map(const LaunchContext& context, const LaunchPlan& plan);

// The texts of one version-file argument list: plain strings, and the values of rule-guarded
// objects whose rules allow; anything else is skipped.
std::vector<std::string> eval_arguments(const std::vector<nlohmann::json>& list);

// Every "${name}" of a known name replaced by its value; unknown placeholders stay as written.
std::string substitute_placeholders(const PlaceholderMap& table, std::string text);

// The Java process's arguments (without the executable): the launcher's JVM arguments, the
// version files' JVM arguments, the main class, the version files' game arguments, the
// launcher's game arguments. Only the version files' items are substituted; no item is ever
// split or joined.
std::vector<std::string> expand_launch_arguments(
    const LaunchPlan& plan, const LaunchContext& context,
    const std::vector<std::string>& launcher_jvm_arguments,
    const std::vector<std::string>& launcher_game_arguments);

}  // namespace zern
