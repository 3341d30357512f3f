#include "minecraft/rules.h"

namespace zern {

namespace {

constexpr const char* kOsName = "linux";
constexpr const char* kArch = "x86_64";

// A condition that is present as a text and differs from ours keeps the rule from applying;
// an absent or mistyped condition is not tested.
bool condition_excludes(const nlohmann::json& os, const char* key, const char* ours) {
  auto it = os.find(key);
  return it != os.end() && it->is_string() && it->get_ref<const std::string&>() != ours;
}

}  // namespace

const nlohmann::json* rules_member(const nlohmann::json& object) {
  if (!object.is_object()) return nullptr;
  auto it = object.find("rules");
  return it == object.end() ? nullptr : &*it;
}

bool rules_allow(const nlohmann::json* rules) {
  if (rules == nullptr || !rules->is_array()) return true;
  // The last rule that applies decides; none applying means no.
  bool result = false;
  for (const auto& rule : *rules) {
    if (!rule.is_object()) {
      result = false;
      continue;
    }
    if (rule.contains("features")) continue;
    if (auto os = rule.find("os"); os != rule.end() && os->is_object()) {
      if (condition_excludes(*os, "name", kOsName)) continue;
      if (condition_excludes(*os, "arch", kArch)) continue;
    }
    auto action = rule.find("action");
    result = action != rule.end() && action->is_string() &&
             action->get_ref<const std::string&>() == "allow";
  }
  return result;
}

}  // namespace zern
