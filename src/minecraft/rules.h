#pragma once

#include <nlohmann/json.hpp>

namespace zern {

// Decides whether a rule-guarded library or argument of a version file applies on this
// launcher's one platform (linux, x86_64). `rules` is the value of the member `rules`, or null
// when the member is absent. Rules that name features never apply: no feature is supported.
bool rules_allow(const nlohmann::json* rules);

// The member `rules` of an object, or null.
const nlohmann::json* rules_member(const nlohmann::json& object);

}  // namespace zern
