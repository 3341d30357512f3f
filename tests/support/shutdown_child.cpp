// The launcher's life without its window, for a test that closes the window while tasks run:
//   zern-shutdown-child SCENARIO PACK_KEY EMAIL PASSWORD
// XDG_DATA_HOME, ZERN_TEST_CA_FILE and the ZERN_TEST_*_BASE variables point it at the fake
// network; settings.json in the data root holds the rest. It starts up as the launcher does,
// signs in and lists the servers, leaves a browser sign-in waiting and then brings about the
// SCENARIO: "update" (a pack update is downloading), "game" (the pack is installed and the
// game runs) or "installer" (a pack update runs the Forge installer, which hangs). Then the
// window closes as in main(): shut_down, and App goes away. "installer-dies" is "installer"
// with the launcher killed instead (SIGKILL, status 137).
//
// Standard output: one line per answered command ("answer NAME ok|rejected VALUE"), one per
// event ("event NAME PAYLOAD"), and "shutdown joined MS" or "shutdown left MS". Exit status 0
// after a clean end, 1 when a task outlived the deadline, 2 on wrong arguments, 3 when the
// scenario could not be brought about.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "auth/secret_store.h"
#include "auth/session.h"
#include "base/shell_services.h"
#include "base/threads.h"
#include "crash/crash_marker.h"

namespace {

using namespace zern;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::mutex g_out;

void print_line(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string text_of(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The window that is not there: events are printed, the rest succeeds and does nothing. The
// browser of a sign-in never answers.
class NoWindow final : public ShellServices {
 public:
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    print_line("event " + event + " " + text_of(payload));
    std::lock_guard lock(mutex_);
    if (event == "game-log" && payload.get<std::string>().starts_with("[ZERN] билет не получен"))
      game_waits_ = true;
  }
  Status allow_asset_dir(const std::filesystem::path&) override { return {}; }
  Status open_path(const std::filesystem::path&) override { return {}; }
  Status open_url(const std::string&) override { return {}; }
  void focus_main_window() override {}
  void set_main_window_visible(bool) override {}

  // The game asked for its ticket, got none and now waits for it.
  bool game_waits() {
    std::lock_guard lock(mutex_);
    return game_waits_;
  }

 private:
  std::mutex mutex_;
  bool game_waits_ = false;
};

bool wait_for(const std::function<bool()>& condition,
              std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool update_downloading(App& app) {
  auto ops = app.running_ops.lock();
  auto it = ops->find(OpKey::update("tfg"));
  return it != ops->end() && it->second->done.load() > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s update|game|installer|installer-dies PACK_KEY EMAIL PASSWORD\n",
                 argv[0]);
    return 2;
  }
  const std::string scenario = argv[1];
  ignore_sigpipe();
  ThreadOwner tasks;
  NoWindow window;
  AppSeams seams;
  seams.secrets = std::make_shared<MemorySecretStore>();
  seams.pack_signing_key = argv[2];
  StartupState state = start_up(std::nullopt, std::move(seams));
  App& app = *state.app;

  auto answer = [](const std::string& name, const CommandOutcome& outcome) {
    print_line(fmt::format("answer {} {} {}", name, outcome.ok ? "ok" : "rejected",
                           text_of(outcome.value)));
    return outcome.ok;
  };
  auto call = [&](const std::string& name, const json& args) {
    return answer(name, run_command(app, window, tasks, name, args));
  };
  // As the command channel runs a task command: on a thread of the owner.
  auto start = [&](const std::string& name, const json& args) {
    tasks.spawn([&, name, args] { answer(name, run_command(app, window, tasks, name, args)); });
  };

  if (!call("login", {{"email", argv[3]}, {"password", argv[4]}})) return 3;
  if (!call("servers", json::object())) return 3;
  start("login_browser", {{"provider", "zern"}});
  if (scenario == "update") {
    start("update_pack", {{"server", "tfg"}});
    if (!wait_for([&] { return update_downloading(app); })) return 3;
  } else if (scenario == "game") {
    if (!call("update_pack", {{"server", "tfg"}})) return 3;
    start("play", {{"server", "tfg"}});
    if (!wait_for([&] { return window.game_waits(); })) return 3;
  } else if (scenario == "installer" || scenario == "installer-dies") {
    // The stand-in writes its process id once it hangs. Java and the game come first.
    const auto pid_file = auth_data_dir(app.auth_state) / "runtime/forge-stand-in/pid";
    start("update_pack", {{"server", "tfg"}});
    if (!wait_for([&] { return std::filesystem::exists(pid_file); }, std::chrono::seconds(180)))
      return 3;
    if (scenario == "installer-dies") ::kill(::getpid(), SIGKILL);
  } else {
    return 2;
  }

  // The window closes.
  const auto closing = Clock::now();
  const bool joined = shut_down(app, tasks);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closing).count();
  print_line(fmt::format("shutdown {} {}", joined ? "joined" : "left", took));
  if (!joined) std::_Exit(1);
  return 0;
}
