#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth_state.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/shell_services.h"
#include "base/threads.h"
#include "base/update_control.h"
#include "launch/game_output.h"
#include "net/api_client.h"

namespace zern {

// The line that asks the launcher for the game's login ticket.
inline constexpr std::string_view kTicketMarker = "@@zern:need-ticket";

// Holds the launch slot: stores false into `game_running` when it goes away, unless disarmed.
class GameRunningGuard {
 public:
  explicit GameRunningGuard(std::shared_ptr<AppFlags> flags) : flags_(std::move(flags)) {}
  GameRunningGuard(GameRunningGuard&& other) noexcept : flags_(std::move(other.flags_)) {}
  GameRunningGuard& operator=(GameRunningGuard&&) = delete;
  GameRunningGuard(const GameRunningGuard&) = delete;
  GameRunningGuard& operator=(const GameRunningGuard&) = delete;
  ~GameRunningGuard() { release(); }

  void disarm() { flags_.reset(); }
  // Frees the slot now (at most once).
  void release() {
    if (auto flags = std::exchange(flags_, nullptr)) flags->game_running.store(false);
  }

 private:
  std::shared_ptr<AppFlags> flags_;
};

// Everything the game task owns from the hand-over on.
struct GameLaunch {
  ApiClient api;  // used only for the ticket request
  std::filesystem::path java;
  std::vector<std::string> arguments;  // after the program name
  std::filesystem::path working_folder;
  std::string pack_sha256;
  std::string server;
  std::shared_ptr<OutputTail> tail = std::make_shared<OutputTail>();
  GameRunningGuard running;
  bool close_on_launch = false;
};

// The `game-exit` payload: {"code", "error", "server"} with code and error possibly null.
nlohmann::json game_exit_payload(std::string_view server, std::optional<int> code,
                                 const std::optional<std::string>& error);

// The game task: starts the game, pumps its output, answers its ticket request, waits for its
// end, then shows the window again (close_on_launch), logs and reports an unclean end, sends
// exactly one `game-exit` and frees the launch slot, in that order. Blocks until all of that
// is done; an exception inside still ends with `game-exit` and the slot freed. When `stop` is
// asked (the launcher is closing) it stops reading the game's output, closes its pipes and
// ends at once; the game itself runs on and is not reported.
void launch_game_task(const GameTaskState& state, GameLaunch launch, std::stop_token stop = {});

// Runs launch_game_task on a thread of the owner, which asks it to stop at shutdown. When the
// thread cannot be made the launch is dropped (and with it the slot) and the error returned.
Status spawn_game_task(ThreadOwner& tasks, const GameTaskState& state, GameLaunch launch);

}  // namespace zern
