/*
 * Checks how launch arguments are built. expand_launch_arguments puts the launcher's JVM arguments
 * first, then the plan's JVM list, the main class, the plan's game list and last the launcher's
 * game arguments. eval_arguments decides which list entries survive their rules.
 * build_placeholder_map fills exactly eighteen names from the context and the plan.
 * substitute_placeholders replaces ${name} forms one table entry at a time. The helpers give every
 * test the same fixed context and plan.
 */
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "launch/arguments.h"

namespace zern {
namespace {

using nlohmann::json;

// Parses the text and takes it as an array; nlohmann's get throws if the text is not an array.
std::vector<json> list(const char* text) {
  return json::parse(text).get<std::vector<json>>();
}

// The instance folder holds a space, so any splitting of an argument on blanks would show in the
// results.
LaunchContext context() {
  return LaunchContext{"/data/ZERN/runtime", "/data/ZERN/instances/my server", "Steve",
                       "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"};
}

LaunchPlan plan() {
  LaunchPlan p;
  p.version_id = "1.20.1-forge-47.2.0";
  p.main_class = "cpw.mods.bootstraplauncher.BootstrapLauncher";
  p.classpath = {"/data/ZERN/runtime/libraries/a/a.jar", "/data/ZERN/runtime/libraries/b/b.jar"};
  p.asset_index = "5";
  return p;
}

// Every placeholder the launcher knows, each in an argument of its own, in the version files'
// argument lists; the expected vector is written out whole.
TEST(ExpandLaunchArguments, GoldenWithAllPlaceholders) {
  LaunchPlan p = plan();
  p.jvm_arguments = list(R"([
    "-Djava.library.path=${natives_directory}",
    "-Dminecraft.launcher.brand=${launcher_name}",
    "-Dminecraft.launcher.version=${launcher_version}",
    "-cp", "${classpath}",
    "-DlibraryDirectory=${library_directory}",
    "-Dsep=${classpath_separator}",
    {"rules":[{"action":"allow","os":{"name":"osx"}}],"value":["-XstartOnFirstThread"]},
    {"rules":[{"action":"allow","os":{"name":"linux"}}],"value":"-Dlinux=${version_name}"}
  ])");
  p.game_arguments = list(R"([
    "--username", "${auth_player_name}",
    "--version", "${version_name}",
    "--gameDir", "${game_directory}",
    "--assetsDir", "${assets_root}",
    "--assetIndex", "${assets_index_name}",
    "--uuid", "${auth_uuid}",
    "--accessToken", "${auth_access_token}",
    "--clientId", "${clientid}",
    "--xuid", "${auth_xuid}",
    "--userType", "${user_type}",
    "--versionType", "${version_type}",
    "--userProperties", "${user_properties}",
    {"rules":[{"action":"allow","features":{"has_custom_resolution":true}}],
     "value":["--width","${resolution_width}"]},
    "--demo=${resolution_width}"
  ])");
  // The launcher's own arguments are passed as finished text: "-Dx=${classpath}" must come back
  // unchanged.
  std::vector<std::string> got =
      expand_launch_arguments(p, context(), {"-Xmx4096m", "-Dx=${classpath}"},
                              {"--quickPlayMultiplayer", "play.example:25565"});
  // Traced from the lists above: the osx-only entry and the custom-resolution entry are dropped,
  // and the linux entry is kept. The classpath is joined with ':', and the uuid loses its dashes.
  // The natives folder is runtime/natives/<version id>. "${resolution_width}" stays as written
  // because that name is not in the table.
  std::vector<std::string> want = {
      "-Xmx4096m",
      "-Dx=${classpath}",
      "-Djava.library.path=/data/ZERN/runtime/natives/1.20.1-forge-47.2.0",
      "-Dminecraft.launcher.brand=zern-launcher",
      "-Dminecraft.launcher.version=0.2.9",
      "-cp",
      "/data/ZERN/runtime/libraries/a/a.jar:/data/ZERN/runtime/libraries/b/b.jar",
      "-DlibraryDirectory=/data/ZERN/runtime/libraries",
      "-Dsep=:",
      "-Dlinux=1.20.1-forge-47.2.0",
      "cpw.mods.bootstraplauncher.BootstrapLauncher",
      "--username",
      "Steve",
      "--version",
      "1.20.1-forge-47.2.0",
      "--gameDir",
      "/data/ZERN/instances/my server",
      "--assetsDir",
      "/data/ZERN/runtime/assets",
      "--assetIndex",
      "5",
      "--uuid",
      "0a1b2c3d4e5f60718293a4b5c6d7e8f9",
      "--accessToken",
      "0",
      "--clientId",
      "zern",
      "--xuid",
      "0",
      "--userType",
      "legacy",
      "--versionType",
      "ZERN",
      "--userProperties",
      "{}",
      "--demo=${resolution_width}",
      "--quickPlayMultiplayer",
      "play.example:25565",
  };
  EXPECT_EQ(got, want);
}

// Eighteen entries matching eighteen distinct names also shows that no name appears twice.
TEST(BuildPlaceholderMap, HasExactlyTheEighteenNames) {
  PlaceholderMap table = build_placeholder_map(context(), plan());
  std::set<std::string> names;
  for (const auto& [name, value] : table) names.insert(name);
  EXPECT_EQ(table.size(), 18u);
  EXPECT_EQ(names, (std::set<std::string>{"auth_player_name", "version_name", "game_directory",
                                          "assets_root", "assets_index_name", "auth_uuid",
                                          "auth_access_token", "clientid", "auth_xuid", "user_type",
                                          "version_type", "natives_directory", "launcher_name",
                                          "launcher_version", "classpath", "classpath_separator",
                                          "library_directory", "user_properties"}));
}

// With no JVM or game list in the plan, only the launcher's arguments surround the main class.
TEST(ExpandLaunchArguments, EmptyListsGiveLauncherArgumentsAndMainClass) {
  LaunchPlan p = plan();
  EXPECT_EQ(
      expand_launch_arguments(p, context(), {"-Xmx2048m", "-Xms1024m"}, {"--width", "854"}),
      (std::vector<std::string>{"-Xmx2048m", "-Xms1024m",
                                "cpw.mods.bootstraplauncher.BootstrapLauncher", "--width", "854"}));
}

// With the classpath cleared, "${classpath}" becomes an empty string that still stays an argument
// of its own. "--name ${auth_player_name}" stays one argument even though its value would read as
// two words.
TEST(ExpandLaunchArguments, NeverSplitsOrJoinsItems) {
  LaunchPlan p = plan();
  p.classpath.clear();
  p.game_arguments = list(R"(["--name", "${auth_player_name}", "--name ${auth_player_name}",
                              "--gameDir=${game_directory}", "${classpath}"])");
  auto got = expand_launch_arguments(p, context(), {}, {});
  EXPECT_EQ(got, (std::vector<std::string>{"cpw.mods.bootstraplauncher.BootstrapLauncher", "--name",
                                           "Steve", "--name Steve",
                                           "--gameDir=/data/ZERN/instances/my server", ""}));
}

// The name becomes the suffix of the test's name through the lambda at the end of the suite, so it
// may hold only letters, digits and underscores.
struct EvalCase {
  const char* name;
  const char* list;
  std::vector<std::string> texts;
};

class EvalArguments : public ::testing::TestWithParam<EvalCase> {};

TEST_P(EvalArguments, Evaluates) {
  EXPECT_EQ(eval_arguments(list(GetParam().list)), GetParam().texts);
}

// An empty rules array yields nothing, unlike a missing one. Non-string items inside a value array
// are skipped, and top-level numbers, booleans, nulls and nested arrays are all dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, EvalArguments,
    ::testing::Values(
        EvalCase{"strings", R"(["a","b"])", {"a", "b"}},
        EvalCase{"array_value_skips_non_strings", R"([{"value":["x",3,"y"]}])", {"x", "y"}},
        EvalCase{"empty_rules_give_nothing", R"([{"rules":[],"value":"x"}])", {}},
        EvalCase{"no_rules_give_value", R"([{"value":"x"}])", {"x"}},
        EvalCase{"refused_rules",
                 R"([{"rules":[{"action":"allow","os":{"name":"windows"}}],
                                       "value":"x"}])",
                 {}},
        EvalCase{"value_of_other_type", R"([{"value":5},{"value":{"a":"b"}},{}])", {}},
        EvalCase{"other_json_values", R"([1, true, null, ["a"], "k"])", {"k"}}),
    [](const ::testing::TestParamInfo<EvalCase>& info) { return std::string(info.param.name); });

TEST(SubstitutePlaceholders, LeavesUnknownNamesAndDoesNotRescanAValue) {
  PlaceholderMap table{{"a", "${a}${b}"}, {"b", "B"}};
  // The value of "a" is not scanned again for "a", but a later entry fills what it inserted.
  EXPECT_EQ(substitute_placeholders(table, "${a}-${c}-${A}"), "${a}B-${c}-${A}");
  EXPECT_EQ(substitute_placeholders(table, "${a}${a}"), "${a}B${a}B");
  // Only the complete "${name}" form is replaced; "$a", "{b}" and an unclosed "${b" stay as they
  // are.
  EXPECT_EQ(substitute_placeholders(table, "$a {b} ${b"), "$a {b} ${b");
}

// The byte 0xFF is not valid UTF-8, so the path text carries U+FFFD, encoded as EF BF BD, in its
// place.
TEST(BuildPlaceholderMap, PathsAreTextEvenWhenNotUtf8) {
  LaunchContext c = context();
  c.instance_folder = std::string("/data/\xff/inst");
  PlaceholderMap table = build_placeholder_map(c, plan());
  for (const auto& [name, value] : table)
    if (name == "game_directory") {
      EXPECT_EQ(value, "/data/\xEF\xBF\xBD/inst");
    }
}

}  // namespace
}  // namespace zern
