/*
 * Carries each line of the game's output to two bounded stores and to the page. emit_game_log
 * appends it to the shared game output, capped at kGameOutputLines, then, under the tail's own
 * lock, to the launch's OutputTail, capped at kMaxLines, and sends it as a game-log event.
 * send_game_event turns a failed emit into a logged warning.
 */
#include "launch/game_output.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "log/log.h"

namespace zern {

void send_game_event(ShellServices& shell, const std::string& event,
                     const nlohmann::json& payload) {
  try {
    shell.emit(event, payload);
  } catch (const std::exception& e) {
    write_log_line("WARN", "game", fmt::format("event {} not sent: {}", event, e.what()));
  }
}

void OutputTail::push_locked(std::string line) {
  lines_.push_back(std::move(line));
  while (lines_.size() > kMaxLines) lines_.pop_front();
}

std::vector<std::string> OutputTail::last(size_t count) const {
  std::lock_guard guard(mutex_);
  // A count of zero gives an empty list; a count above the held lines gives all of them.
  size_t start = lines_.size() > count ? lines_.size() - count : 0;
  return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(start),
                                  lines_.end());
}

size_t OutputTail::size() const {
  std::lock_guard guard(mutex_);
  return lines_.size();
}

std::string game_line_text(std::string_view bytes) {
  std::string text = lossy_utf8(bytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void emit_game_log(const GameTaskState& state, OutputTail& tail, std::string line) {
  auto output = state.game_output.lock();
  output->push_back(line);
  while (output->size() > kGameOutputLines) output->pop_front();
  // Both locks stay held until the event is sent, the game output's first, then the tail's.
  auto tail_lock = tail.lock();
  tail.push_locked(line);
  send_game_event(state.shell, "game-log", nlohmann::json(std::move(line)));
}

}  // namespace zern
