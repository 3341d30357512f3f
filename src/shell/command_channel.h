#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "base/threads.h"
#include "shell/app_context.h"

namespace zern::shell {

// Answers one call of the page exactly once, on the main thread. Dropping an unanswered reply
// rejects the call, so no path can leave the page's promise pending for good.
class Reply {
 public:
  using Send = std::move_only_function<void(CommandOutcome)>;
  Reply(std::string name, Send send) : name_(std::move(name)), send_(std::move(send)) {}
  Reply(Reply&& other) noexcept
      : name_(std::move(other.name_)), send_(std::exchange(other.send_, nullptr)) {}
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  ~Reply();

  // Main thread only. Later calls are ignored.
  void send(CommandOutcome outcome);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  Send send_;
};

enum class RunOn { MainThread, OwnThread };

// The launcher's own commands, as the channel sees them.
struct CommandBackend {
  // nullopt: no such command.
  std::function<std::optional<RunOn>(std::string_view name)> run_on;
  // Runs the body on the calling thread and answers; never throws.
  std::function<CommandOutcome(std::string_view name, const nlohmann::json& args)> run;
};

// A granted shell call ("plugin:window|minimize"); runs on the main thread and answers through
// the reply, at once or later (dialogs).
using ShellCallHandler =
    std::function<void(const std::string& name, const nlohmann::json& args, Reply reply)>;

// Routes the page's calls: shell calls through the capability, then the launcher's commands by
// exact name, each body on the main thread or on a thread of its own (started by `tasks`) as
// the command says.
class CommandChannel {
 public:
  CommandChannel(Capability capability, CommandBackend backend, ShellCallHandler shell_calls,
                 ThreadOwner& tasks);

  // Main thread. `message` is the JSON the page posted: {"cmd": name, "args": object}.
  void handle(std::string_view message, Reply::Send send);

 private:
  Capability capability_;
  CommandBackend backend_;
  ShellCallHandler shell_calls_;
  ThreadOwner& tasks_;
};

// The shell's own rejection texts.
std::string not_found_text(std::string_view name);
std::string not_allowed_text(std::string_view name);
std::string invalid_args_text(std::string_view name);

}  // namespace zern::shell
