/*
 * Checks rules_allow against a table of JSON rule lists and rules_member against a few JSON
 * values. Anything that is not an array allows, and an empty array refuses. Going by the table, a
 * rule applies unless it has features, or its os object names a name or arch that differs from
 * linux and x86_64. The last rule that applies decides, and only the exact action "allow" allows.
 * A non-object entry refuses until a later allowing rule.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "minecraft/rules.h"

namespace zern {
namespace {

using nlohmann::json;

// One table row; the name becomes the test's name, so each name must be unique and made of
// letters, digits and underscores.
struct RuleCase {
  const char* name;
  const char* rules;  // JSON text of the member; null: the member is absent
  bool allowed;
};

class RulesAllow : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RulesAllow, Decides) {
  const RuleCase& c = GetParam();
  // Passing nullptr means there is no member at all, which differs from the "null" row, where a
  // parsed JSON null is passed; both must allow.
  if (c.rules == nullptr) {
    EXPECT_EQ(rules_allow(nullptr), c.allowed);
    return;
  }
  json rules = json::parse(c.rules);
  EXPECT_EQ(rules_allow(&rules), c.allowed) << c.rules;
}

// The last argument names each instance after its row, so a failure points at the case by name
// rather than by index.
INSTANTIATE_TEST_SUITE_P(
    Table, RulesAllow,
    ::testing::Values(
        RuleCase{"absent", nullptr, true}, RuleCase{"string", R"("allow")", true},
        RuleCase{"number", "3", true}, RuleCase{"object", R"({"action":"disallow"})", true},
        RuleCase{"null", "null", true}, RuleCase{"empty_array", "[]", false},
        RuleCase{"plain_allow", R"([{"action":"allow"}])", true},
        RuleCase{"disallow_osx_does_not_apply",
                 R"([{"action":"allow"},{"action":"disallow","os":{"name":"osx"}}])", true},
        RuleCase{"disallow_linux_applies",
                 R"([{"action":"allow"},{"action":"disallow","os":{"name":"linux"}}])", false},
        RuleCase{"allow_windows_only", R"([{"action":"allow","os":{"name":"windows"}}])", false},
        RuleCase{"features_never_apply", R"([{"action":"allow","features":{"is_demo_user":true}}])",
                 false},
        RuleCase{"features_false_still_left_aside",
                 R"([{"action":"allow"},{"action":"disallow","features":{}}])", true},
        RuleCase{"linux_x86", R"([{"action":"allow","os":{"name":"linux","arch":"x86"}}])", false},
        RuleCase{"linux_x86_64", R"([{"action":"allow","os":{"name":"linux","arch":"x86_64"}}])",
                 true},
        RuleCase{"arch_only_other", R"([{"action":"allow","os":{"arch":"arm64"}}])", false},
        RuleCase{"os_version_never_tested", R"([{"action":"allow","os":{"version":"^10\\."}}])",
                 true},
        RuleCase{"os_is_a_string", R"([{"action":"allow","os":"linux"}])", true},
        RuleCase{"os_name_is_a_number", R"([{"action":"allow","os":{"name":5}}])", true},
        RuleCase{"name_case_matters", R"([{"action":"allow","os":{"name":"Linux"}}])", false},
        RuleCase{"action_case_matters", R"([{"action":"Allow"}])", false},
        RuleCase{"action_missing", R"([{"os":{"name":"linux"}}])", false},
        RuleCase{"action_not_a_string", R"([{"action":true}])", false},
        RuleCase{"non_object_resets", R"([{"action":"allow"},7])", false},
        RuleCase{"non_object_then_allow", R"([7,{"action":"allow"}])", true},
        RuleCase{"empty_object", R"([{}])", false},
        RuleCase{"last_applying_rule_wins",
                 R"([{"action":"disallow"},{"action":"allow","os":{"name":"linux"}}])", true}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// rules_member gives a pointer into the object it is handed, null when "rules" is missing or the
// value is not an object.
TEST(RulesMember, FindsOnlyTheMemberOfAnObject) {
  json with = json::parse(R"({"rules":[],"value":"x"})");
  json without = json::parse(R"({"value":"x"})");
  ASSERT_NE(rules_member(with), nullptr);
  EXPECT_TRUE(rules_member(with)->is_array());
  EXPECT_EQ(rules_member(without), nullptr);
  EXPECT_EQ(rules_member(json("text")), nullptr);
}

}  // namespace
}  // namespace zern
