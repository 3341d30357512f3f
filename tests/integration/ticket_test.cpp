/*
 * Tests handle_ticket_request, which fetches a login ticket for server "tfg" from the network's
 * ticket endpoint and writes it to a pipe that the game reads as input, and decode_game_ticket,
 * which parses that reply. TicketTest builds an App over an ApiNetwork, captures the log, and
 * records shell events. It keeps one OutputTail and one ticket_used_ flag that every request()
 * call shares, so several calls in a test act as one launch. The tests check what reaches the
 * pipe, the game-log events, the "ticket" log channel and the error reports, and that the ticket
 * value never shows up in any of them.
 */
#include "launch/ticket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/app.h"
#include "auth/secret_store.h"
#include "base/fd.h"
#include "build_config.h"
#include "fake_network/api_network.h"
#include "fake_network/test_reporter.h"
#include "launch/game_process.h"
#include "log/log.h"
#include "report/reporter.h"
#include "support/recording_shell.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ApiNetwork;
using test::CannedReply;
using test::Fault;

// Game-log lines the handler emits. kAsked opens the first request and is followed by kSent or a
// failure line; while ticket_used_ is set, later requests emit only kRepeat; kEmpty replaces kSent
// when the trimmed ticket is empty.
constexpr std::string_view kAsked = "[ZERN] игра запросила билет входа";
constexpr std::string_view kRepeat = "[ZERN] повторный @@zern:need-ticket: билет уже отправлен";
constexpr std::string_view kSent = "[ZERN] билет входа передан игре";
constexpr std::string_view kEmpty = "[ZERN] билет входа пустой — игра не сможет авторизоваться";

// The read and write ends of a pipe that stands in for the game's standard input.
struct GameStdin {
  UniqueFd read_end;
  UniqueFd write_end;
  GameStdin() {
    int fds[2];
    // O_NONBLOCK lets written() drain an empty pipe without blocking, and O_CLOEXEC keeps both
    // ends out of any child process.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  // Everything written so far.
  std::string written() const {
    std::string out;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
};

class TicketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_fake_reporter(net_, dir_.path(), "client-ticket-01");
    app_ = test::make_test_app(net_.client(), dir_ / "data");
  }
  // Fails the test if reports still in flight have not finished within 20 s.
  void TearDown() override { ASSERT_TRUE(wait_for_pending_reports(20s)); }

  // Issues tokens for the default account and stores a session that expires in an hour; the
  // request must then carry "Bearer " plus this access token.
  void sign_in() {
    auto account = ApiNetwork::default_account();
    tokens_ = net_.issue_tokens(account.email);
    app_->auth_state.session.set(Session{tokens_.access_token,
                                         User{account.id, account.nickname, account.uuid},
                                         std::chrono::steady_clock::now() + 1h});
  }

  // A new GameTaskState is built on each call, but tail_ and ticket_used_ are passed by the
  // fixture every time. This is what makes the second call see the first one's state. The time
  // limit defaults to kTicketTimeLimit; the timeout test passes 200 ms.
  Status request(std::chrono::milliseconds limit = kTicketTimeLimit) {
    GameTaskState state{app_->game_output, app_->auth_state, shell_};
    return handle_ticket_request(state, net_.client(), "tfg", stdin_.write_end.get(), tail_,
                                 ticket_used_, limit);
  }

  // Every recorded shell event must be "game-log". Events pile up across calls until
  // shell_.clear_events().
  std::vector<std::string> game_log() {
    std::vector<std::string> out;
    for (const auto& [event, payload] : shell_.events()) {
      EXPECT_EQ(event, "game-log");
      out.push_back(payload.get<std::string>());
    }
    return out;
  }
  std::string all_events_text() {
    std::string out;
    for (const auto& [event, payload] : shell_.events()) out += event + payload.dump() + "\n";
    return out;
  }
  std::vector<json> reports() {
    EXPECT_TRUE(wait_for_pending_reports(20s));
    return net_.reports();
  }
  // Everything a secret must not reach: the log, the reports, the events, the buffers.
  void expect_nowhere(const std::string& secret) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log_.text().find(secret), std::string::npos);
    // reports() first waits for pending reports, so late ones are also searched.
    for (const json& report : reports()) EXPECT_EQ(report.dump().find(secret), std::string::npos);
    EXPECT_EQ(all_events_text().find(secret), std::string::npos);
    for (const auto& line : tail_.last(OutputTail::kMaxLines))
      EXPECT_EQ(line.find(secret), std::string::npos);
  }

  test::LogCapture log_;
  test::TempDir dir_;
  ApiNetwork net_;
  std::unique_ptr<App> app_;
  ApiNetwork::Tokens tokens_;
  GameStdin stdin_;
  OutputTail tail_;
  // The handler sets this once a request has been handled, whether the fetch succeeded or failed.
  // Tests reset it to start a fresh launch.
  bool ticket_used_ = false;
  test::RecordingShell shell_;
};

// One ticket is issued and written with exactly one trailing newline. A successful fetch sends no
// report.
TEST_F(TicketTest, TicketIsWrittenAsOneLineAndNeverLogged) {
  sign_in();
  ASSERT_TRUE(request());

  auto tickets = net_.issued_tickets();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(stdin_.written(), tickets[0] + "\n");
  EXPECT_TRUE(ticket_used_);
  EXPECT_EQ(game_log(), (std::vector<std::string>{std::string(kAsked), std::string(kSent)}));
  EXPECT_EQ(app_->game_output.copy(),
            std::deque<std::string>({std::string(kAsked), std::string(kSent)}));

  auto requests = net_.server().requests_to("/api/v1/game/ticket");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + tokens_.access_token);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(requests[0].body), (json{{"server_id", "tfg"}}));

  // Expected messages go through redact_secrets, so they compare with the text as it was logged.
  EXPECT_EQ(log_.messages("ticket"),
            (std::vector<std::string>{
                redact_secrets("ticket received server=tfg expires=2099-01-01T00:00:00Z"),
                redact_secrets("ticket sent to game (one line, value not logged)")}));
  EXPECT_TRUE(reports().empty());
  expect_nowhere(tickets[0]);
}

// The second and third calls write nothing, make no further server request and add only kRepeat;
// the first call's output was drained at the next line.
TEST_F(TicketTest, ALaterRequestOnlyGetsTheRepeatLine) {
  sign_in();
  ASSERT_TRUE(request());
  std::string first = stdin_.written();
  ASSERT_TRUE(request());
  ASSERT_TRUE(request());
  EXPECT_EQ(stdin_.written(), "");
  EXPECT_EQ(net_.server().requests_to("/api/v1/game/ticket").size(), 1u);
  EXPECT_EQ(game_log(), (std::vector<std::string>{std::string(kAsked), std::string(kSent),
                                                  std::string(kRepeat), std::string(kRepeat)}));
  EXPECT_EQ(first, net_.issued_tickets().at(0) + "\n");
}

struct FailureCase {
  std::string name;
  bool signed_in = true;
  std::optional<CannedReply> reply;
  std::string message;  // the fetch's message; the game log adds the failure prefix
};

// Each failure gives two "ticket" log messages and two reports: the fetch's own message, and the
// game-log line that adds the failure prefix.
TEST_F(TicketTest, FailedFetchesAreShownLoggedAndReportedTwice) {
  // Every malformed 200 reply, whatever its shape, ends in this one network error built from
  // kTicketDecodeError.
  const std::string decode =
      fmt::format("Не удалось получить билет: Нет связи: {}", kTicketDecodeError);
  const std::vector<FailureCase> cases = {
      {"signed out", false, std::nullopt,
       "Не удалось получить билет (авторизация): Нужно войти заново"},
      {"401", true, CannedReply{401, "", "text/plain"},
       "Не удалось получить билет: Нужно войти заново"},
      {"500 problem without detail", true,
       CannedReply{500, R"({"title":"Билеты недоступны","detail":null})"},
       "Не удалось получить билет: Билеты недоступны"},
      {"403 problem with detail", true, CannedReply::problem(403, "Forbidden", "Бан на сервере"),
       "Не удалось получить билет: Бан на сервере"},
      {"502 html", true, CannedReply::html(502),
       "Не удалось получить билет: Сервер ответил 502 Bad Gateway"},
      {"no expires_at", true, CannedReply::json({{"ticket", "secret-ticket-no-expiry"}}), decode},
      {"ticket not a text", true, CannedReply::json({{"ticket", 5}, {"expires_at", "x"}}), decode},
      {"broken JSON around a ticket", true,
       CannedReply{200, R"({"ticket":"secret-ticket-in-broken-json","expires_at":)"}, decode},
      {"not an object", true, CannedReply::json(json::array({"secret-ticket-in-array"})), decode},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Waiting here keeps late reports from the previous case out of this case's count.
    ASSERT_TRUE(wait_for_pending_reports(20s));
    net_.server().clear_requests();
    size_t reports_before = net_.reports().size();
    if (c.signed_in) {
      sign_in();
    } else {
      // With no session, no request may reach the endpoint (checked by the comparison against 0u
      // further down).
      app_->auth_state.session.set(std::nullopt);
    }
    net_.set_ticket_reply(c.reply);
    shell_.clear_events();
    // Cleared so each case is a fresh first request that starts with kAsked.
    ticket_used_ = false;
    size_t errors_before = log_.messages("ticket").size();

    ASSERT_TRUE(request());
    std::string line = "[ZERN] билет не получен: " + c.message;
    EXPECT_EQ(game_log(), (std::vector<std::string>{std::string(kAsked), line}));
    EXPECT_EQ(stdin_.written(), "");
    // A failed fetch still sets the flag.
    EXPECT_TRUE(ticket_used_);

    auto ticket_lines = log_.messages("ticket");
    ASSERT_EQ(ticket_lines.size(), errors_before + 2);
    EXPECT_EQ(ticket_lines[errors_before], redact_secrets(c.message));
    EXPECT_EQ(ticket_lines[errors_before + 1], redact_secrets(line));
    EXPECT_NE(log_.text().find("ERROR [ticket]"), std::string::npos);

    // Reports travel on threads of their own, so they may arrive in either order.
    auto all = reports();
    ASSERT_EQ(all.size(), reports_before + 2);
    std::map<std::string, json> by_message;
    for (size_t i = reports_before; i < all.size(); ++i)
      by_message[all[i]["message"].get<std::string>()] = all[i];
    ASSERT_TRUE(by_message.contains(redact_secrets(c.message)));
    ASSERT_TRUE(by_message.contains(redact_secrets(line)));
    const json& fetch_report = by_message[redact_secrets(c.message)];
    const json& line_report = by_message[redact_secrets(line)];
    for (const json* report : {&fetch_report, &line_report}) {
      EXPECT_EQ((*report)["kind"], "error");
      EXPECT_EQ((*report)["source"], "game");
    }
    // Only the fetch's report carries the server id; the report for the game-log line has a null
    // one.
    EXPECT_EQ(fetch_report["server_id"], "tfg");
    EXPECT_TRUE(line_report["server_id"].is_null());
    EXPECT_EQ(net_.server().requests_to("/api/v1/game/ticket").size(), c.signed_in ? 1u : 0u);

    // A failed request still used up the launch's one request.
    ASSERT_TRUE(request());
    EXPECT_EQ(game_log().back(), kRepeat);
  }
  // These tickets sit inside malformed bodies; decode errors must not echo them anywhere.
  for (const std::string secret :
       {"secret-ticket-no-expiry", "secret-ticket-in-broken-json", "secret-ticket-in-array"})
    expect_nowhere(secret);
}

TEST_F(TicketTest, TheRequestHasATimeLimit) {
  sign_in();
  // The ticket endpoint never answers while the request runs: only the time limit can end it.
  auto held = std::make_shared<test::Gate>();
  // The gate holds the endpoint's reply until held->open(). By then request(200ms) has already
  // returned OK, with a network failure line in the game log.
  net_.server().fault("/api/v1/game/ticket", Fault{.hold = held});
  ASSERT_TRUE(request(200ms));
  held->open();
  auto lines = game_log();
  ASSERT_EQ(lines.size(), 2u);
  // Only the prefix is fixed; the rest of the network error text is not checked.
  EXPECT_TRUE(
      lines[1].starts_with("[ZERN] билет не получен: Не удалось получить билет: Нет связи: "))
      << lines[1];
  EXPECT_EQ(stdin_.written(), "");
}

// The ticket is cut at its first line break and trimmed at both ends, while inner spaces stay. For
// example, "first \r\nsecond" becomes "first", and "\nafter" has an empty first line, so nothing
// is written.
TEST_F(TicketTest, TicketIsCutAtItsFirstLineAndTrimmed) {
  struct Case {
    std::string ticket;
    std::string written;  // empty: nothing is written and the empty-ticket line follows
  };
  const std::vector<Case> cases = {
      {"  abc-123 \t", "abc-123\n"},
      {"\xC2\xA0\xE3\x80\x80wide\xE2\x80\x83", "wide\n"},
      {"first\nsecond", "first\n"},
      {"first \r\nsecond", "first\n"},
      {"in ner", "in ner\n"},
      {"\nafter", ""},
      {"", ""},
      {" \t ", ""},
  };
  sign_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticket);
    shell_.clear_events();
    ticket_used_ = false;
    // expires_at is only required to be a string; "soon" is accepted.
    net_.set_ticket_reply(CannedReply::json({{"ticket", c.ticket}, {"expires_at", "soon"}}));
    ASSERT_TRUE(wait_for_pending_reports(20s));
    size_t reports_before = net_.reports().size();
    ASSERT_TRUE(request());
    EXPECT_EQ(stdin_.written(), c.written);
    // An empty result writes nothing, logs kEmpty and sends one report with a null server id.
    if (c.written.empty()) {
      EXPECT_EQ(game_log(), (std::vector<std::string>{std::string(kAsked), std::string(kEmpty)}));
      auto all = reports();
      ASSERT_EQ(all.size(), reports_before + 1);
      EXPECT_EQ(all.back()["message"], kEmpty);
      EXPECT_TRUE(all.back()["server_id"].is_null());
      EXPECT_EQ(log_.messages("ticket").back(), kEmpty);
    } else {
      EXPECT_EQ(game_log(), (std::vector<std::string>{std::string(kAsked), std::string(kSent)}));
      EXPECT_EQ(reports().size(), reports_before);
    }
  }
}

// Closing the read end makes the write fail with EPIPE. The result is an Io error equal to
// from_errno(EPIPE), kSent never appears, and the ticket already fetched still leaks nowhere.
TEST_F(TicketTest, AGameThatClosedItsInputFailsTheExchangeWithoutASignal) {
  sign_in();
  stdin_.read_end.reset();  // nobody reads any more: the write meets a broken pipe
  Status status = request();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::Io);
  EXPECT_EQ(status.error().display(), LauncherError::from_errno(EPIPE).display());
  EXPECT_EQ(game_log(), std::vector<std::string>{std::string(kAsked)});
  expect_nowhere(net_.issued_tickets().at(0));
}

// A body decodes only if it is a whole JSON object with string "ticket" and "expires_at". An empty
// ticket and extra fields are accepted. Missing or null fields, arrays, trailing text and an empty
// body all give the same kTicketDecodeError.
TEST(DecodeGameTicket, Table) {
  struct Case {
    std::string body;
    std::optional<std::pair<std::string, std::string>> ticket;
  };
  const std::vector<Case> cases = {
      {R"({"ticket":"t","expires_at":"e"})", std::pair<std::string, std::string>{"t", "e"}},
      {R"({"expires_at":"e","extra":[1],"ticket":""})",
       std::pair<std::string, std::string>{"", "e"}},
      {R"({"ticket":"t"})", std::nullopt},
      {R"({"ticket":"t","expires_at":null})", std::nullopt},
      {R"({"ticket":null,"expires_at":"e"})", std::nullopt},
      {R"(["t","e"])", std::nullopt},
      {R"({"ticket":"t","expires_at":"e"} trailing)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = decode_game_ticket(c.body);
    if (c.ticket) {
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->ticket, c.ticket->first);
      EXPECT_EQ(decoded->expires_at, c.ticket->second);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), LauncherError::net(std::string(kTicketDecodeError)));
    }
  }
}

}  // namespace
}  // namespace zern
