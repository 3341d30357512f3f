/*
 * Gets a login ticket for a server when the running game asks for one, and writes it to the game's
 * standard input. handle_ticket_request marks the launch's one ticket as used and calls
 * fetch_game_ticket. That takes a bearer token, posts the server id through request_ticket, and
 * decodes a 2xx reply with decode_game_ticket. The ticket's first line, trimmed, then goes out
 * through write_to_game, which holds SIGPIPE back with SigpipeHeld for the length of the write.
 * Failures before the write are shown in the game log, logged and reported; only a failed write
 * comes back as an error.
 */
#include "launch/ticket.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "auth/session.h"
#include "base/json_fields.h"
#include "base/utf8.h"
#include "log/log.h"
#include "report/reporter.h"

namespace zern {

namespace {

// The ERROR line and its report; `server` only for the reports of the fetch.
void log_and_report(const std::string& message, const std::optional<std::string>& server) {
  write_log_line("ERROR", "ticket", message);
  auto_report_error("error", "game", message, std::nullopt, server);
}

// The request itself with the standard reply handling. Nothing of a 2xx body reaches the error.
Result<GameTicket> request_ticket(const ApiClient& api, const std::string& token,
                                  const std::string& server, std::chrono::milliseconds limit) {
  ApiRequest request;
  request.method = "POST";
  request.url = api.url(kTicketPath);
  request.json_body = compact_json(nlohmann::json{{"server_id", server}});
  request.bearer = token;
  request.time_limit = limit;
  // TRY returns transport failures here, before the status is looked at.
  ApiReply reply = TRY(api_exchange(api, request));
  // Outside 2xx the standard rule always gives an error.
  if (reply.status < 200 || reply.status > 299) return fail(standard_reply(reply).error());
  // A 2xx body that is not a ticket gives only the fixed kTicketDecodeError, so the body never
  // reaches a log or report.
  return decode_game_ticket(reply.body);
}

// While a write to a closed pipe runs, SIGPIPE is held back for this thread, and one it caused
// is taken off the thread again, so the process never depends on how SIGPIPE is set up.
class SigpipeHeld {
 public:
  // The pending set is read before blocking, so a SIGPIPE that was already waiting is never taken
  // by the destructor.
  SigpipeHeld() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask_);
  }
  ~SigpipeHeld() {
    // Only when this write hit EPIPE and no SIGPIPE was pending before is the pending signal
    // surely the write's own.
    if (raised_ && !was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      // A zero timeout makes sigtimedwait take a pending SIGPIPE without waiting; the loop repeats
      // only on EINTR.
      timespec now{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    // The old mask comes back only after the signal is taken, so unblocking never delivers it.
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t old_mask_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

Result<GameTicket> decode_game_ticket(std::string_view body) {
  // With exceptions off, a malformed body gives a discarded value instead of a throw, and the
  // check below catches it.
  auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  RecordReader r(value);
  if (value.is_discarded() || !r.check_object("struct GameTicket"))
    return fail(LauncherError::net(std::string(kTicketDecodeError)));
  auto ticket = r.text("ticket");
  auto expires = r.text("expires_at");
  // The reader's own text could quote the reply: the error is always the fixed one.
  if (!ticket || !expires) return fail(LauncherError::net(std::string(kTicketDecodeError)));
  return GameTicket{std::move(*ticket), std::move(*expires)};
}

Result<GameTicket> fetch_game_ticket(AuthState& auth, const ApiClient& api,
                                     const std::string& server,
                                     std::chrono::milliseconds time_limit) {
  auto token = bearer_token(auth, api);
  if (!token) {
    std::string message =
        fmt::format("Не удалось получить билет (авторизация): {}", token.error().display());
    log_and_report(message, server);
    return fail(LauncherError::message(std::move(message)));
  }
  auto ticket = request_ticket(api, *token, server, time_limit);
  if (!ticket) {
    std::string message = fmt::format("Не удалось получить билет: {}", ticket.error().display());
    log_and_report(message, server);
    return fail(LauncherError::message(std::move(message)));
  }
  write_log_line("INFO", "ticket",
                 fmt::format("ticket received server={} expires={}", server, ticket->expires_at));
  return ticket;
}

// Example: "abc  \nrest" gives "abc". A ticket of white space only gives "", which
// handle_ticket_request refuses.
std::string ticket_line_value(std::string_view ticket) {
  size_t newline = ticket.find('\n');
  if (newline != std::string_view::npos) ticket = ticket.substr(0, newline);
  return std::string(trim_unicode_white_space(ticket));
}

Status write_to_game(int fd, std::string_view bytes) {
  SigpipeHeld held;
  while (!bytes.empty()) {
    // A short write is not an error: if 10 bytes are asked and 4 are taken, remove_prefix(4)
    // leaves 6 for the next round.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      // Tells the guard that the SIGPIPE now pending came from this write, so it is taken off
      // before the mask is restored.
      if (error == EPIPE) held.raised();
      return fail(LauncherError::from_errno(error));
    }
    if (n == 0) return fail(LauncherError::io("write to the game's standard input took no byte"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status handle_ticket_request(const GameTaskState& state, const ApiClient& api,
                             const std::string& server, int game_stdin, OutputTail& tail,
                             bool& ticket_used, std::chrono::milliseconds time_limit) {
  if (ticket_used) {
    emit_game_log(state, tail, "[ZERN] повторный @@zern:need-ticket: билет уже отправлен");
    return {};
  }
  // Set before the fetch, so a failed fetch or an empty ticket still uses up the launch's one
  // request, and repeats only log.
  ticket_used = true;
  emit_game_log(state, tail, "[ZERN] игра запросила билет входа");

  auto fetched = fetch_game_ticket(state.auth_state, api, server, time_limit);
  if (!fetched) {
    std::string line = fmt::format("[ZERN] билет не получен: {}", fetched.error().display());
    emit_game_log(state, tail, line);
    // fetch_game_ticket already reported this with the server; this report goes without it.
    log_and_report(line, std::nullopt);
    return {};
  }

  std::string value = ticket_line_value(fetched->ticket);
  if (value.empty()) {
    std::string line = "[ZERN] билет входа пустой — игра не сможет авторизоваться";
    emit_game_log(state, tail, line);
    log_and_report(line, std::nullopt);
    return {};
  }
  // ticket_line_value already cut everything after the first newline, so the game gets exactly one
  // line.
  value.push_back('\n');
  if (Status written = write_to_game(game_stdin, value); !written) return written;
  emit_game_log(state, tail, "[ZERN] билет входа передан игре");
  write_log_line("INFO", "ticket", "ticket sent to game (one line, value not logged)");
  return {};
}

}  // namespace zern
