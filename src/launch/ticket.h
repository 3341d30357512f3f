#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "auth/auth_state.h"
#include "base/error.h"
#include "launch/game_output.h"
#include "net/api_client.h"

namespace zern {

inline constexpr std::string_view kTicketPath = "/api/v1/game/ticket";
// The game's output is not read while the ticket request waits, so it may not wait for long.
inline constexpr std::chrono::milliseconds kTicketTimeLimit = std::chrono::seconds(30);
// The error of a 2xx reply that is not a ticket. Fixed, so no part of the reply (which may hold
// the ticket) ever reaches a log line or a report.
inline constexpr std::string_view kTicketDecodeError =
    "error decoding response body: expected struct GameTicket";

// The reply of the ticket endpoint.
struct GameTicket {
  std::string ticket;
  std::string expires_at;
};

// An object with the texts `ticket` and `expires_at` (other members ignored); Net with
// kTicketDecodeError otherwise.
Result<GameTicket> decode_game_ticket(std::string_view body);

// The token, then POST {"server_id"} to the ticket endpoint of `api`. Every failure is logged
// and reported here and comes back as a Message error holding the logged text.
Result<GameTicket> fetch_game_ticket(AuthState& auth, const ApiClient& api,
                                     const std::string& server,
                                     std::chrono::milliseconds time_limit = kTicketTimeLimit);

// The first line of the ticket, without white space at either end: what the game is given.
std::string ticket_line_value(std::string_view ticket);

// Writes all bytes to the game's standard input; a write that takes nothing is an error. A
// game that closed its end gives Io (EPIPE), never a signal.
Status write_to_game(int fd, std::string_view bytes);

// Answers one ticket request of the game. The first request of a launch (ticket_used false)
// fetches a ticket and writes it as one line to `game_stdin`; later ones only say that it was
// sent. Fails only when the ticket line cannot be written; everything else is shown in the
// game log, logged and reported here.
Status handle_ticket_request(const GameTaskState& state, const ApiClient& api,
                             const std::string& server, int game_stdin, OutputTail& tail,
                             bool& ticket_used,
                             std::chrono::milliseconds time_limit = kTicketTimeLimit);

}  // namespace zern
