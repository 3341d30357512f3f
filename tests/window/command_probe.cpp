// Holds the page's command map against the native command table.
//
//   zern-command-probe PAGE_TABLE.json
//
// PAGE_TABLE.json is {command: {key: kind, ...}, ...} with the keys in the order the page
// believes the native side reads them; kind is "text", "text_or_null", "boolean" or "settings".
// The probe asks the native table itself, through the same entry the window uses, in a sandbox
// of its own (temporary data folders, an in-memory key store, an API base nobody answers on):
//   - every page command exists natively and every native command is in the page's map;
//   - each key, in order, is read by the native side with the kind the page gives it: a
//     required key left out, or any key given the wrong type, is refused naming that key while
//     the keys before it are accepted;
//   - with every key given, no argument is refused (the native side reads no key the page
//     does not send).
// It prints one JSON array of problems (empty when the two agree) and exits 0 when it is empty.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/commands.h"
#include "base/settings.h"
#include "base/threads.h"
#include "log/log.h"
#include "net/api_client.h"
#include "support/recording_shell.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using zern::CommandOutcome;

// The shell of the sandbox: nothing opens (a browser sign-in ends at once instead of waiting).
// `sandbox` is the probe's own settings record: saving it points nothing anywhere new.
json valid_value(const std::string& kind, const std::string& key, const json& sandbox) {
  if (kind == "boolean") return true;
  if (kind == "settings") return sandbox;
  if (key == "path") return "mods/probe.jar";
  return "probe";
}

json wrong_value(const std::string& kind) {
  if (kind == "text" || kind == "text_or_null") return 7;
  if (kind == "boolean") return "true";
  return "not settings";
}

// The command layer's own refusal of an argument, as opposed to a body's answer.
bool is_argument_refusal(const CommandOutcome& outcome, const std::string& command,
                         const std::string& key = {}) {
  if (outcome.ok || !outcome.value.is_string()) return false;
  const std::string text = outcome.value.get<std::string>();
  const bool about_arguments = text.find("is missing the argument") != std::string::npos ||
                               text.find("invalid argument") != std::string::npos;
  if (!about_arguments || text.find("`" + command + "`") == std::string::npos) return false;
  return key.empty() || text.find("`" + key + "`") != std::string::npos;
}

std::string describe(const CommandOutcome& outcome) {
  return std::string(outcome.ok ? "resolved " : "rejected ") + outcome.value.dump();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PAGE_TABLE.json\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  const ordered_json page = ordered_json::parse(text.str(), nullptr, false);
  if (!page.is_object()) {
    std::fprintf(stderr, "%s is not a JSON object\n", argv[1]);
    return 2;
  }

  zern::test::TempDir temp;
  zern::test::ScopedEnv xdg{"XDG_DATA_HOME", (temp.path() / "xdg").string()};
  zern::test::ScopedEnv home{"HOME", (temp.path() / "home").string()};
  const auto data_dir = temp.path() / "data";
  // Nothing listens on the API base.
  auto sandbox =
      zern::test::make_test_app(zern::build_http_client("https://127.0.0.1:9"), data_dir);
  zern::App& app = *sandbox;
  const zern::Settings settings = app.current_settings.copy();
  (void)zern::open_log_file(data_dir);
  zern::test::RecordingShell shell;
  shell.on_open_url = [](const std::string&) -> zern::Status {
    return zern::fail(zern::LauncherError::message("no browser in the probe"));
  };
  zern::ThreadOwner tasks;
  const json sandbox_settings = json::parse(zern::settings_to_json(settings).dump());

  std::vector<std::string> problems;
  auto problem = [&problems](std::string text) { problems.push_back(std::move(text)); };

  for (const std::string_view native_name : zern::command_names()) {
    if (!page.contains(std::string(native_name))) {
      problem(fmt::format("`{}` is a native command missing from the page's map", native_name));
    }
  }

  for (const auto& [name, keys] : page.items()) {
    if (!zern::command_thread(name)) {
      problem(fmt::format("`{}` is not a native command", name));
      continue;
    }
    json before = json::object();
    for (const auto& [key, kind_value] : keys.items()) {
      const std::string kind = kind_value.get<std::string>();
      json wrong = before;
      wrong[key] = wrong_value(kind);
      const CommandOutcome mistyped = zern::run_command(app, shell, tasks, name, wrong);
      if (!is_argument_refusal(mistyped, name, key)) {
        problem(fmt::format("`{}`: `{}` given as {} is not refused as a {} ({})", name, key,
                            wrong[key].dump(), kind, describe(mistyped)));
      }
      if (kind != "text_or_null") {
        const CommandOutcome missing = zern::run_command(app, shell, tasks, name, before);
        if (!is_argument_refusal(missing, name, key)) {
          problem(fmt::format("`{}`: leaving out `{}` after {} is not refused for that key ({})",
                              name, key, before.dump(), describe(missing)));
        }
      }
      before[key] = valid_value(kind, key, sandbox_settings);
    }
    const CommandOutcome whole = zern::run_command(app, shell, tasks, name, before);
    if (is_argument_refusal(whole, name)) {
      problem(fmt::format("`{}` refuses the page's whole arguments {}: {}", name, before.dump(),
                          describe(whole)));
    }
  }

  std::printf("%s\n", json(problems).dump(2).c_str());
  return problems.empty() ? 0 : 1;
}
