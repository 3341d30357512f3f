/*
 * Tests launch plan assembly from a vanilla and a forge version file. classpath_key reduces a
 * library name to a duplicate key, and table cases check it. Other cases check how
 * assemble_launch_plan orders and filters the forge and vanilla libraries on the class path under
 * the runtime's libraries folder. MainClassAndArguments checks the chosen main class and the
 * joined argument lists, and a last test checks how concat_json_arrays treats non-arrays.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "minecraft/launch_plan.h"

namespace zern {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Builds a library entry with downloads.artifact.path and a url. An empty name leaves the name
// field out, so the path serves as the key.
json library(const std::string& name, const std::string& path) {
  json lib = {{"downloads", {{"artifact", {{"path", path}, {"url", "https://x/" + path}}}}}};
  if (!name.empty()) lib["name"] = name;
  return lib;
}

struct KeyCase {
  const char* name;
  const char* key;
};

class ClasspathKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ClasspathKey, Forms) {
  // Each table row pairs a library name with the key expected back.
  EXPECT_EQ(classpath_key(GetParam().name), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClasspathKey,
    ::testing::Values(KeyCase{"org.example:alpha:9.5", "org.example:alpha"},
                      KeyCase{"org.example:beta:1.0:extra", "org.example:beta:extra"},
                      KeyCase{"a:b:c:d:e", "a:b:d"}, KeyCase{"group:artifact", "group:artifact"},
                      KeyCase{"group:artifact:1.0@zip", "group:artifact"},
                      KeyCase{"g:a:1:natives@jar", "g:a:natives"},
                      KeyCase{"some/path/lib-1.0.jar", "some/path/lib-1.0.jar"},
                      KeyCase{"plain@zip", "plain@zip"}, KeyCase{"", ""}));

// Which libraries reach the class path, in which order, when Forge and vanilla overlap.
struct DedupCase {
  const char* name;
  std::vector<json> forge;
  std::vector<json> vanilla;
  std::vector<std::string> classpath;  // relative to runtime/libraries
};

class ClasspathDedup : public ::testing::TestWithParam<DedupCase> {};

TEST_P(ClasspathDedup, Assembles) {
  const auto& c = GetParam();
  json vf = {{"libraries", c.vanilla}};
  json ff = {{"libraries", c.forge}};
  // The runtime root /rt, with dummy version and asset index, since only the class path is checked
  // here.
  LaunchPlan plan = assemble_launch_plan("/rt", vf, ff, "v", "i");
  std::vector<std::string> got;
  for (const auto& p : plan.classpath)
    got.push_back(p.lexically_relative("/rt/libraries").string());
  EXPECT_EQ(got, c.classpath);
}

// Rules that allow a library only on one OS name. The refused_rules case expects the linux entry,
// so it holds only where the linux rule is accepted.
const json kLinuxOnly = json::parse(R"([{"action":"allow","os":{"name":"linux"}}])");
const json kOsxOnly = json::parse(R"([{"action":"allow","os":{"name":"osx"}}])");

json with_rules(json lib, const json& rules) {
  lib["rules"] = rules;
  return lib;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClasspathDedup,
    ::testing::Values(
        DedupCase{"forge_version_wins_and_comes_first",
                  {library("org.example:alpha:9.5", "alpha-9.5.jar")},
                  {library("org.example:gamma:1", "gamma-1.jar"),
                   library("org.example:alpha:9.3", "alpha-9.3.jar")},
                  {"alpha-9.5.jar", "gamma-1.jar"}},
        DedupCase{"classifier_keeps_both",
                  {},
                  {library("org.example:beta:1.0", "beta-1.0.jar"),
                   library("org.example:beta:1.0:extra", "beta-1.0-extra.jar")},
                  {"beta-1.0.jar", "beta-1.0-extra.jar"}},
        DedupCase{"at_suffix_cut_before_split",
                  {library("group:artifact:2.0@zip", "artifact-2.0.zip")},
                  {library("group:artifact:1.0", "artifact-1.0.jar")},
                  {"artifact-2.0.zip"}},
        DedupCase{"no_name_uses_path_as_key",
                  {library("", "x/y.jar")},
                  {library("", "x/y.jar"), library("", "x/z.jar")},
                  {"x/y.jar", "x/z.jar"}},
        DedupCase{"first_duplicate_inside_one_file_wins",
                  {},
                  {library("g:a:1", "a-1.jar"), library("g:a:2", "a-2.jar")},
                  {"a-1.jar"}},
        DedupCase{"refused_rules_never_on_classpath_nor_reserve_key",
                  {with_rules(library("g:lwjgl:3", "lwjgl-osx.jar"), kOsxOnly)},
                  {with_rules(library("g:lwjgl:3", "lwjgl-linux.jar"), kLinuxOnly)},
                  {"lwjgl-linux.jar"}},
        DedupCase{"no_artifact_path_skipped",
                  {},
                  {json{{"name", "g:natives:1"},
                        {"downloads", {{"classifiers", {{"natives-linux", {}}}}}}},
                   json("not an object"), library("g:b:1", "b.jar")},
                  {"b.jar"}},
        DedupCase{
            "forge_library_without_url_still_listed",
            {json{{"name", "net.minecraftforge:forge:47:client"},
                  {"downloads", {{"artifact", {{"path", "forge-client.jar"}, {"url", ""}}}}}}},
            {},
            {"forge-client.jar"}},
        DedupCase{"path_leaving_libraries_folder_skipped",
                  {library("g:evil:1", "../../evil.jar"), library("g:abs:1", "/etc/passwd")},
                  {library("g:ok:1", "ok.jar")},
                  {"ok.jar"}}),
    [](const ::testing::TestParamInfo<DedupCase>& info) { return std::string(info.param.name); });

TEST(AssembleLaunchPlan, MainClassAndArguments) {
  json vf = json::parse(R"({"mainClass":"net.minecraft.client.main.Main",
    "arguments":{"game":["--username","${auth_player_name}"],"jvm":["-cp","${classpath}"]}})");
  json ff = json::parse(R"({"mainClass":"cpw.Boot","arguments":{"game":["--fml.forgeVersion","47"],
    "jvm":[{"rules":[{"action":"allow"}],"value":"-Dforge"}]}})");
  // Forge's main class wins. Both argument lists are vanilla then forge, with rule objects and
  // ${…} placeholders kept as they are.
  LaunchPlan plan = assemble_launch_plan("/rt", vf, ff, "1.20.1-forge-47", "5");
  EXPECT_EQ(plan.version_id, "1.20.1-forge-47");
  EXPECT_EQ(plan.asset_index, "5");
  EXPECT_EQ(plan.main_class, "cpw.Boot");
  EXPECT_EQ(
      json(plan.jvm_arguments),
      json::parse(R"(["-cp","${classpath}",{"rules":[{"action":"allow"}],"value":"-Dforge"}])"));
  EXPECT_EQ(json(plan.game_arguments),
            json::parse(R"(["--username","${auth_player_name}","--fml.forgeVersion","47"])"));

  // Forge without a main class falls back to vanilla's; neither gives the empty text.
  EXPECT_EQ(assemble_launch_plan("/rt", vf, json::object(), "v", "i").main_class,
            "net.minecraft.client.main.Main");
  // A non-string mainClass counts as absent, and with no vanilla main class either, the result is
  // the empty text.
  EXPECT_EQ(
      assemble_launch_plan("/rt", json::object(), json{{"mainClass", 5}}, "v", "i").main_class, "");
  // A vanilla file without arguments contributes nothing.
  LaunchPlan only_forge = assemble_launch_plan("/rt", json::object(), ff, "v", "i");
  EXPECT_EQ(json(only_forge.game_arguments), json::parse(R"(["--fml.forgeVersion","47"])"));
}

// An object or a null json counts as an empty array, so only the other argument's elements remain.
TEST(ConcatJsonArrays, NonArraysCountAsEmpty) {
  EXPECT_EQ(json(concat_json_arrays(json::parse("[1,2]"), json::parse("{}"))),
            json::parse("[1,2]"));
  EXPECT_EQ(json(concat_json_arrays(json(), json::parse(R"(["a"])"))), json::parse(R"(["a"])"));
}

}  // namespace
}  // namespace zern
