/*
 * Dispatches the page's named commands. run_command looks the name up in a fixed table, builds a
 * Call holding the app, the shell, the task owner and an argument reader, and runs the entry's
 * body inside answer_guarded. Bodies read arguments through ARG and unwrap results through
 * OR_REJECT; both return a rejection from the body at the first failure. The answer overloads turn
 * each result into a CommandOutcome. command_thread exposes each entry's thread, so the caller can
 * choose the main thread or a task before calling run_command.
 */
#include "app/commands.h"

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/news.h"
#include "api/servers.h"
#include "api/skins.h"
#include "app/app.h"
#include "app/folders.h"
#include "app/send_report.h"
#include "app/settings_commands.h"
#include "app/user_text.h"
#include "auth/browser_login.h"
#include "auth/login.h"
#include "auth/session.h"
#include "base/error.h"
#include "base/settings.h"
#include "base/shell_services.h"
#include "base/threads.h"
#include "launch/play.h"
#include "log/page_log.h"
#include "pack/mods.h"
#include "pack/update.h"
#include "report/auto_report.h"

namespace zern {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------------------------------------
// Results as the page receives them.

CommandOutcome resolve(ordered_json value) {
  return {true, std::move(value)};
}
CommandOutcome reject(const LauncherError& error) {
  return {false, error_to_user_text(error)};
}

CommandOutcome answer(const Status& status) {
  // A successful Status answers null, so the page still gets a value from commands that return
  // nothing.
  return status ? resolve(nullptr) : reject(status.error());
}
CommandOutcome answer(const Result<json>& result) {
  return result ? resolve(*result) : reject(result.error());
}
CommandOutcome answer(const Result<ordered_json>& result) {
  return result ? resolve(*result) : reject(result.error());
}
CommandOutcome answer(const Result<std::optional<std::string>>& result) {
  if (!result) return reject(result.error());
  // An absent optional resolves to JSON null; only the outer error rejects.
  return resolve(*result ? json(**result) : json(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Arguments. A missing or mistyped argument rejects the call with the command layer's own
// text, naming the command and the key; the body does not run.

struct ArgError {
  std::string text;
};
template <typename T>
using Arg = std::expected<T, ArgError>;

// Reads typed arguments from the call's JSON. It keeps a view of the command name and a reference
// to the arguments, so both must outlive it, which holds within one run_command call.
class Args {
 public:
  Args(std::string_view command, const json& args) : command_(command), args_(args) {}

  // A missing key and a wrongly typed key give different texts. For login with {"email": 5} the
  // text is "invalid argument `email` of command `login`: number, expected a string".
  Arg<std::string> text(std::string_view key) const {
    const json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_string()) return mistyped(key, *v, "a string");
    return v->get<std::string>();
  }

  Arg<std::optional<std::string>> optional_text(std::string_view key) const {
    const json* v = find(key);
    // Absent and null both yield an empty optional, so the page may leave the key out.
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return mistyped(key, *v, "a string or null");
    return std::optional<std::string>(v->get<std::string>());
  }

  Arg<bool> boolean(std::string_view key) const {
    const json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_boolean()) return mistyped(key, *v, "a boolean");
    return v->get<bool>();
  }

  Arg<Settings> settings(std::string_view key) const {
    const json* v = find(key);
    if (!v) return missing(key);
    auto parsed = settings_from_json(*v);
    if (!parsed)
      return std::unexpected(ArgError{fmt::format("invalid argument `{}` of command `{}`: {}", key,
                                                  command_, parsed.error().text())});
    return *parsed;
  }

 private:
  const json* find(std::string_view key) const {
    // When the arguments are not an object (for example null), every key counts as missing.
    // Commands without arguments still run, and the others reject.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  std::unexpected<ArgError> missing(std::string_view key) const {
    return std::unexpected(
        ArgError{fmt::format("command `{}` is missing the argument `{}`", command_, key)});
  }
  std::unexpected<ArgError> mistyped(std::string_view key, const json& v,
                                     std::string_view expected) const {
    return std::unexpected(
        ArgError{fmt::format("invalid argument `{}` of command `{}`: {}, expected {}", key,
                             command_, v.type_name(), expected)});
  }

  std::string_view command_;
  const json& args_;
};

// Yields the argument's value, or answers the call with the argument's rejection.
#define ARG(expr)                                                               \
  ({                                                                            \
    auto&& zern_arg_ = (expr);                                                  \
    if (!zern_arg_) return CommandOutcome{false, json(zern_arg_.error().text)}; \
    std::move(zern_arg_).value();                                               \
  })

// Yields the value of a Result, or answers the call with its error's rejection.
#define OR_REJECT(expr)                                       \
  ({                                                          \
    auto&& zern_checked_ = (expr);                            \
    if (!zern_checked_) return reject(zern_checked_.error()); \
    std::move(zern_checked_).value();                         \
  })

// Holds everything a body may use for one call. It lives on the stack of run_command's guarded
// lambda, so its references are valid only during that call.
struct Call {
  App& app;
  ShellServices& shell;
  ThreadOwner& tasks;
  Args args;

  // The server id checked once, here, for the body that needs it.
  Result<ServerId> server_id(std::string_view server) {
    // Commands that work on files under a server take the id through here, so an unknown server
    // rejects before any path is built.
    return app.server_directory().validate_server(server);
  }
};
// The update commands end their feed request or bundle download when the launcher closes,
// instead of holding its shutdown for as long as the host keeps them waiting.
UpdateEnv update_env(Call& c) {
  UpdateEnv env = c.app.update_env(c.shell);
  env.stop = c.tasks.stop_token();
  return env;
}

CommandOutcome answer(const Result<User>& result) {
  return result ? resolve(user_to_value(*result)) : reject(result.error());
}
CommandOutcome answer(const Result<std::optional<User>>& result) {
  if (!result) return reject(result.error());
  return resolve(*result ? ordered_json(user_to_value(**result)) : ordered_json(nullptr));
}

// ---------------------------------------------------------------------------------------------
// The table: every command, where it runs, and how its arguments are read (in table order).

struct Command {
  std::string_view name;
  CommandThread thread;
  // A plain function pointer: the table's lambdas capture nothing, so each converts to one.
  CommandOutcome (*run)(Call&);
};

constexpr CommandThread kTask = CommandThread::Task;
constexpr CommandThread kMain = CommandThread::Main;

// The size must match the entry count. Lookup scans the entries in this order and stops at the
// first matching name.
const std::array<Command, 26> kCommands = {{
    {"login", kTask,
     [](Call& c) {
       // Arguments are read in order, so when both keys are missing only the email is named.
       auto email = ARG(c.args.text("email"));
       auto password = ARG(c.args.text("password"));
       return answer(login(c.app.auth_state, c.app.api_client.copy(), email, password));
     }},
    {"login_browser", kTask,
     [](Call& c) {
       auto provider = ARG(c.args.text("provider"));
       ShellServices& shell = c.shell;
       // The opener lambda captures the shell by reference, not the Call.
       return answer(
           browser_oauth_flow([&shell](const std::string& url) { return shell.open_url(url); },
                              c.app.auth_state, c.app.api_client.copy(), provider));
     }},
    {"cancel_browser_login", kMain,
     [](Call&) {
       cancel_browser_login();
       return resolve(nullptr);
     }},
    {"restore_session", kTask,
     [](Call& c) { return answer(restore_session(c.app.auth_state, c.app.api_client.copy())); }},
    {"logout", kTask,
     [](Call& c) { return answer(logout(c.app.auth_state, c.app.api_client.copy())); }},
    {"servers", kTask, [](Call& c) { return answer(servers(c.app.server_list_state())); }},
    {"news", kTask,
     [](Call& c) {
       auto kind = ARG(c.args.text("kind"));
       return answer(news(c.app.api_client.copy(), kind));
     }},
    {"friends", kTask,
     [](Call& c) { return answer(friends(c.app.auth_state, c.app.api_client.copy())); }},
    {"my_settlement", kTask,
     [](Call& c) {
       auto server = ARG(c.args.text("server"));
       // OR_REJECT turns an unknown server into a rejection that carries the directory's error.
       ServerId id = OR_REJECT(c.server_id(server));
       return answer(my_settlement(c.app.auth_state, c.app.api_client.copy(), id));
     }},
    {"skin", kTask,
     [](Call& c) {
       auto uuid = ARG(c.args.text("uuid"));
       return answer(fetch_skin(c.app.api_client.copy(), process_skin_cache(), uuid));
     }},
    {"update_pack", kTask,
     [](Call& c) {
       auto server = ARG(c.args.text("server"));
       ServerId id = OR_REJECT(c.server_id(server));
       return answer(update_pack(c.app.pack_update_state(c.shell), id));
     }},
    {"pause_update", kTask,
     [](Call& c) {
       auto server = ARG(c.args.text("server"));
       // The server text goes to the running operations as given, without the server-directory
       // check the other server commands make.
       pause_update(c.app.running_ops, server);
       return resolve(nullptr);
     }},
    {"resume_update", kTask,
     [](Call& c) {
       auto server = ARG(c.args.text("server"));
       resume_update(c.app.running_ops, server);
       return resolve(nullptr);
     }},
    {"cancel_update", kTask,
     [](Call& c) {
       auto server = ARG(c.args.text("server"));
       cancel_update(c.app.running_ops, server);
       return resolve(nullptr);
     }},
    {"list_mods", kTask,
     [](Call& c) {
       auto server = ARG(c.args.text("server"));
       ServerId id = OR_REJECT(c.server_id(server));
       auto mods = OR_REJECT(list_mods(c.app.current_settings, id));
       return resolve(mod_infos_to_json(mods));
     }},
    {"set_mod_enabled", kTask,
     [](Call& c) {
       auto server = ARG(c.args.text("server"));
       auto path = ARG(c.args.text("path"));
       // All three arguments are read before the server is checked, so a missing argument is
       // reported ahead of an unknown server.
       auto enabled = ARG(c.args.boolean("enabled"));
       ServerId id = OR_REJECT(c.server_id(server));
       return answer(set_mod_enabled(c.app.current_settings, id, path, enabled));
     }},
    {"play", kTask,
     [](Call& c) {
       auto server = ARG(c.args.text("server"));
       return answer(play(c.app.play_state(c.shell, c.tasks), server));
     }},
    {"open_folder", kTask,
     [](Call& c) {
       // A missing or null server selects the folder under the data directory instead of an
       // instance folder.
       auto server = ARG(c.args.optional_text("server"));
       auto sub = ARG(c.args.text("sub"));
       return answer(
           open_folder(c.app.server_directory(), c.app.current_settings, c.shell, server, sub));
     }},
    {"list_screenshots", kTask,
     [](Call& c) {
       auto server = ARG(c.args.text("server"));
       ServerId id = OR_REJECT(c.server_id(server));
       auto shots = OR_REJECT(list_screenshots(c.app.current_settings, id));
       return resolve(json(shots));
     }},
    {"get_settings", kTask, [](Call& c) { return resolve(get_settings(c.app)); }},
    {"save_settings", kTask,
     [](Call& c) {
       auto settings = ARG(c.args.settings("settings"));
       // The answer is the settings that save_settings returns, not the ones the page sent.
       auto saved = save_settings(c.app, c.shell, std::move(settings));
       if (!saved) return reject(saved.error());
       return resolve(settings_to_json(*saved));
     }},
    {"launcher_log", kMain,
     [](Call& c) {
       auto level = ARG(c.args.text("level"));
       auto scope = ARG(c.args.text("scope"));
       auto message = ARG(c.args.text("message"));
       launcher_log(level, scope, message);
       return resolve(nullptr);
     }},
    {"send_report", kTask,
     [](Call& c) {
       auto server = ARG(c.args.optional_text("server"));
       auto message = ARG(c.args.text("message"));
       auto path = send_report(c.app, server, message);
       return path ? resolve(*path) : reject(path.error());
     }},
    {"auto_report", kMain,
     [](Call& c) {
       auto kind = ARG(c.args.text("kind"));
       auto source = ARG(c.args.text("source"));
       auto message = ARG(c.args.text("message"));
       auto server_id = ARG(c.args.optional_text("serverId"));
       // Once its arguments are read, this entry answers with auto_report's value and has no
       // rejection of its own.
       return resolve(auto_report(kind, source, message, std::move(server_id)));
     }},
    {"check_update", kTask, [](Call& c) { return answer(check_update(update_env(c))); }},
    {"install_update", kTask,
     [](Call& c) {
       // After a restart was asked for the answer no longer matters: the page goes away with
       // the window.
       auto installed = install_update(update_env(c));
       return installed ? resolve(nullptr) : reject(installed.error());
     }},
}};

#undef ARG
#undef OR_REJECT

const Command* find_command(std::string_view name) {
  // A linear scan over the 26 entries with an exact, case-sensitive match.
  for (const Command& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

}  // namespace

std::optional<CommandThread> command_thread(std::string_view name) {
  const Command* command = find_command(name);
  if (!command) return std::nullopt;
  return command->thread;
}

const std::vector<std::string_view>& command_names() {
  // Built once on first use. The views point into the static table, so they stay valid for the
  // life of the process.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Command& command : kCommands) out.push_back(command.name);
    return out;
  }();
  return names;
}

CommandOutcome answer_guarded(const std::function<CommandOutcome()>& body) {
  try {
    return body();
  } catch (...) {
    report_panic(std::source_location::current(), std::current_exception());
    return reject(LauncherError::message("panic"));
  }
}

CommandOutcome run_command(App& app, ShellServices& shell, ThreadOwner& tasks,
                           std::string_view name, const json& args) {
  const Command* command = find_command(name);
  // An unknown name rejects outside the guard with a text naming it, for example "command foo not
  // found".
  if (!command) return {false, json(fmt::format("command {} not found", name))};
  return answer_guarded([&] {
    // Args keeps the table's own name, which has static storage, rather than the caller's view.
    Call call{app, shell, tasks, Args(command->name, args)};
    return command->run(call);
  });
}

}  // namespace zern
