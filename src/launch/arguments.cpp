/*
 * Turns a version's launch plan and the player's launch facts into the Java process's argument
 * list. build_placeholder_map makes the name-to-value table, eval_arguments picks the texts of a
 * version-file list by their rules, and substitute_placeholders fills each picked text from the
 * table. expand_launch_arguments calls them in that order and places the launcher's own arguments
 * before and after the result, leaving those unsubstituted.
 */
#include "launch/arguments.h"

#include "base/paths.h"
#include "build_config.h"
#include "minecraft/rules.h"

namespace zern {

using nlohmann::json;

PlaceholderMap build_placeholder_map(const LaunchContext& context, const LaunchPlan& plan) {
  // The UUID goes in without its hyphens, so "12ab-34cd" becomes "12ab34cd".
  std::string uuid;
  for (char c : context.player_uuid)
    if (c != '-') uuid.push_back(c);
  std::string classpath;
  // Entries are joined with ':' and no trailing separator; an empty classpath gives an empty
  // string.
  for (size_t i = 0; i < plan.classpath.size(); ++i) {
    if (i > 0) classpath += ':';
    classpath += path_display(plan.classpath[i]);
  }
  const auto& runtime = context.runtime_folder;
  return {
      {"auth_player_name", context.player_name},
      {"version_name", plan.version_id},
      {"game_directory", path_display(context.instance_folder)},
      {"assets_root", path_display(runtime / "assets")},
      {"assets_index_name", plan.asset_index},
      {"auth_uuid", std::move(uuid)},
      // The game never sees the player's token; it signs in with a ticket it asks for.
      {"auth_access_token", "0"},
      {"clientid", "zern"},
      {"auth_xuid", "0"},
      {"user_type", "legacy"},
      {"version_type", "ZERN"},
      {"natives_directory", path_display(runtime / "natives" / plan.version_id)},
      {"launcher_name", "zern-launcher"},
      {"launcher_version", ZERN_VERSION},
      {"classpath", std::move(classpath)},
      {"classpath_separator", ":"},
      {"library_directory", path_display(runtime / "libraries")},
      {"user_properties", "{}"},
  };
}

std::vector<std::string> eval_arguments(const std::vector<json>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (item.is_string()) {
      out.push_back(item.get<std::string>());
      continue;
    }
    // Any item that is neither a string nor an object whose rules allow is dropped, as is an
    // allowed object without "value".
    if (!item.is_object() || !rules_allow(rules_member(item))) continue;
    auto value = item.find("value");
    if (value == item.end()) continue;
    if (value->is_string()) {
      out.push_back(value->get<std::string>());
    } else if (value->is_array()) {
      for (const auto& element : *value)
        if (element.is_string()) out.push_back(element.get<std::string>());
    }
  }
  return out;
}

std::string substitute_placeholders(const PlaceholderMap& table, std::string text) {
  // Entries run in table order over the whole text, so a value inserted by an earlier entry that
  // contains "${name}" of a later entry is replaced by that later entry.
  for (const auto& [name, value] : table) {
    std::string needle = "${" + name + "}";
    size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
      text.replace(pos, needle.size(), value);
      // Continue after the inserted value, so it is not scanned again for this entry.
      pos += value.size();
    }
  }
  return text;
}

std::vector<std::string> expand_launch_arguments(
    const LaunchPlan& plan, const LaunchContext& context,
    const std::vector<std::string>& launcher_jvm_arguments,
    const std::vector<std::string>& launcher_game_arguments) {
  PlaceholderMap table = build_placeholder_map(context, plan);
  std::vector<std::string> out = launcher_jvm_arguments;
  // Substitution is per argument, so a value with spaces stays inside one argument.
  for (auto& text : eval_arguments(plan.jvm_arguments))
    out.push_back(substitute_placeholders(table, std::move(text)));
  out.push_back(plan.main_class);
  for (auto& text : eval_arguments(plan.game_arguments))
    out.push_back(substitute_placeholders(table, std::move(text)));
  out.insert(out.end(), launcher_game_arguments.begin(), launcher_game_arguments.end());
  return out;
}

}  // namespace zern
