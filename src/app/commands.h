#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zern {

struct App;
class ShellServices;
class ThreadOwner;

enum class CommandThread { Main, Task };

// Where a command runs; nullopt for a name that is not a command (names match exactly).
std::optional<CommandThread> command_thread(std::string_view name);

// ok: value is the result. Not ok: value is the rejection payload (a JSON string). Records
// keep their fields in declaration order on the way to the page.
struct CommandOutcome {
  bool ok;
  nlohmann::ordered_json value;
};

// Reads the arguments and runs the body on the calling thread; tasks the body starts (the
// game) belong to `tasks`. An exception that escapes a body is a panic (logged under "panic"
// with a backtrace, reported), and the call is still answered, once: this is the one
// exception boundary of a call.
CommandOutcome run_command(App& app, ShellServices& shell, ThreadOwner& tasks,
                           std::string_view name, const nlohmann::json& args);

// The boundary run_command puts around each body: an escaping exception becomes a panic and a
// rejection.
CommandOutcome answer_guarded(const std::function<CommandOutcome()>& body);

// Every command name, in table order.
const std::vector<std::string_view>& command_names();

}  // namespace zern
