#pragma once

// The game's output while it runs: the lines kept for the page and for the report of an unclean
// end, and the one way a line gets there. Shared by the game task and its ticket request.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth_state.h"
#include "base/guarded.h"
#include "base/shell_services.h"

namespace zern {

// The newest lines of one launch, for the report of an unclean end.
class OutputTail {
 public:
  static constexpr size_t kMaxLines = 5000;

  // Appends a line, dropping the oldest beyond kMaxLines. The caller holds lock().
  void push_locked(std::string line);
  // The last `count` lines (fewer when fewer are held), oldest first.
  std::vector<std::string> last(size_t count) const;
  size_t size() const;

  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

inline constexpr size_t kGameOutputLines = 5000;

// What the game task uses of the shared state while the game runs (App's fields of the same
// names) and the shell it reports to.
struct GameTaskState {
  Guarded<std::deque<std::string>>& game_output;
  AuthState& auth_state;
  ShellServices& shell;
};

// Sends an event of the game to the page; a failure to send is logged, and is not the game's.
void send_game_event(ShellServices& shell, const std::string& event, const nlohmann::json& payload);

// The text of one output line: lossy UTF-8 without the line ends at its end ("\r", "\n").
std::string game_line_text(std::string_view bytes);

// Stores a line in the game output and in the launch's tail, and sends it as `game-log`.
void emit_game_log(const GameTaskState& state, OutputTail& tail, std::string line);

}  // namespace zern
