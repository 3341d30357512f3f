/*
 * Turns one JSON message of the page into exactly one answer. handle parses and validates the
 * message. It routes shell calls through the capability to the shell-call handler and other names
 * through the backend. It then either answers at once on the main thread or runs the body on a
 * thread from tasks that posts its outcome back. Reply carries the single answer and rejects the
 * call when it is dropped unanswered.
 */
#include "shell/command_channel.h"

#include <exception>
#include <memory>
#include <system_error>

#include "base/threads.h"
#include "log/log.h"
#include "shell/capability.h"
#include "shell/main_thread.h"

namespace zern::shell {

using nlohmann::json;

std::string not_found_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}
std::string not_allowed_text(std::string_view name) {
  return std::string(name) + " not allowed";
}
std::string invalid_args_text(std::string_view name) {
  return "invalid args for command " + std::string(name) + ": expected an object";
}

// Because a reply may be destroyed on a worker thread, the rejection is posted to the main thread
// rather than sent here.
Reply::~Reply() {
  if (!send_) return;
  CommandOutcome dropped{false, json("command " + name_ + " was not answered")};
  // Normally on the main thread; post_to_main runs it at once there.
  post_to_main([send = std::move(send_), dropped = std::move(dropped)]() mutable {
    send(std::move(dropped));
  });
}

void Reply::send(CommandOutcome outcome) {
  if (!send_) return;
  // The function is taken out before it runs, so a reentrant or later send finds send_ empty and
  // returns.
  auto send = std::move(send_);
  send_ = nullptr;
  send(std::move(outcome));
}

CommandChannel::CommandChannel(Capability capability, CommandBackend backend,
                               ShellCallHandler shell_calls, ThreadOwner& tasks)
    : capability_(std::move(capability)),
      backend_(std::move(backend)),
      shell_calls_(std::move(shell_calls)),
      tasks_(tasks) {}

void CommandChannel::handle(std::string_view message, Reply::Send send) {
  // Parsing without exceptions: malformed text gives a discarded value, which fails is_object like
  // any other non-object.
  json parsed = json::parse(message, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    Reply("?", std::move(send)).send({false, json("invalid command message")});
    return;
  }
  std::string name = parsed["cmd"].get<std::string>();
  Reply reply(name, std::move(send));
  json args = json::object();
  // An absent or null args becomes an empty object; anything else that is not an object is
  // rejected.
  if (auto it = parsed.find("args"); it != parsed.end() && !it->is_null()) {
    if (!it->is_object()) return reply.send({false, json(invalid_args_text(name))});
    args = std::move(*it);
  }

  if (is_shell_call(name)) {
    if (!capability_allows(capability_, name)) {
      return reply.send({false, json(not_allowed_text(name))});
    }
    return shell_calls_(name, args, std::move(reply));
  }

  const auto run_on = backend_.run_on ? backend_.run_on(name) : std::nullopt;
  if (!run_on) return reply.send({false, json(not_found_text(name))});

  if (*run_on == RunOn::MainThread) {
    return reply.send(backend_.run(name, args));
  }
  // A thread per call, never a pool: long bodies (a pack update, the game) must not keep
  // short ones waiting.
  // The reply is shared only so the thread's function can be copied; one side uses it.
  auto shared = std::make_shared<Reply>(std::move(reply));
  try {
    tasks_.spawn([backend = backend_, name, args = std::move(args), shared]() mutable {
      CommandOutcome outcome = backend.run(name, args);
      post_to_main([shared = std::move(shared), outcome = std::move(outcome)]() mutable {
        shared->send(std::move(outcome));
      });
    });
  } catch (const std::system_error& e) {
    write_log_line("ERROR", "launcher", "cannot start command " + name + ": " + e.what());
    // The thread never started, so the shared reply still holds its function and is answered here
    // on the main thread.
    shared->send({false, json("command " + name + " could not start")});
  }
}

}  // namespace zern::shell
