/*
 * Drives the error reporter end to end against a fake API server and a manual clock. It checks the
 * posted JSON body, the fingerprint and the five-minute repeat suppression, redaction and cutting,
 * cancellation filtering, server-id narrowing, the log tail in details, and the outcome lines in
 * the launcher log. Each test gets a fresh temp dir, log file and ReporterContext. report() queues
 * a send and waits for it, so posted() afterwards sees every finished request.
 */
#include "report/reporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "fake_network/api_network.h"
#include "log/log.h"
#include "report/auto_report.h"
#include "support/manual_clock.h"
#include "support/test_support.h"

namespace zern {
namespace {

using namespace std::chrono_literals;
using test::ApiNetwork;
using test::CannedReply;
using test::ManualClock;
using test::TempDir;
using test::write_file;

constexpr const char* kClientId = "client-abcdef01";

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_log_state();
    ASSERT_TRUE(open_log_file(dir_.path()).has_value());
    context_ = make_reporter_context(dir_.path(), kClientId, net_.url() + "/");
    context_.clock = clock_;
    // A client per report, as in the launcher: its connections close when the report is done.
    context_.http_factory = [options = net_.http()->options()] {
      return std::make_shared<const HttpClient>(options);
    };
  }
  void TearDown() override {
    // Waiting first lets late reports write their log lines before the secret scan and before log
    // state is reset.
    ASSERT_TRUE(wait_for_pending_reports(20s));
    // Whatever the tests reported, no secret value reached the log.
    std::string log = log_text();
    for (const char* secret : {"hunter2", "s3cr3t-token", "tkt-998877"})
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    reset_log_state();
  }

  void report(std::string_view kind, std::string_view source, std::string_view message,
              std::optional<std::string> extra = std::nullopt,
              std::optional<std::string> server = std::nullopt) {
    // auto_report_error_with returns before the send finishes; waiting here keeps each test's
    // requests and log lines in call order.
    auto_report_error_with(context_, kind, source, message, std::move(extra), std::move(server));
    ASSERT_TRUE(wait_for_pending_reports(20s));
  }

  std::vector<test::RecordedRequest> posted() {
    return net_.server().requests_to("/api/v1/launcher/report");
  }
  std::string log_text() { return test::read_file(dir_ / "logs" / "launcher.log"); }

  TempDir dir_;
  ApiNetwork net_;
  ManualClock clock_;
  ReporterContext context_;
};

TEST_F(ReporterTest, BodyHasTheMembersInWireOrder) {
  report("error", "launcher", "Boom", std::nullopt, std::string("rpg-2"));
  auto requests = posted();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), "");
  EXPECT_EQ(request.body.find("\n"), std::string::npos) << "compact JSON";

  auto body = nlohmann::ordered_json::parse(request.body);
  std::vector<std::string> keys;
  // ordered_json keeps members in arrival order, so this list checks the order on the wire, not
  // just the set of keys.
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "kind", "source", "message", "details",
                                            "app_version", "os", "arch", "server_id", "created_at",
                                            "fingerprint"}));
  EXPECT_EQ(body["client_id"], kClientId);
  EXPECT_EQ(body["kind"], "error");
  EXPECT_EQ(body["source"], "launcher");
  EXPECT_EQ(body["message"], "Boom");
  EXPECT_EQ(body["app_version"], "0.2.9");
  EXPECT_EQ(body["os"], "linux");
  EXPECT_EQ(body["arch"], "x86_64");
  EXPECT_EQ(body["server_id"], "rpg-2");
  EXPECT_EQ(body["fingerprint"],
            "22390727673bce3b4314974c52329eb7fdae37eba1ea00f868689c37fd2410b4");
  std::string created = body["created_at"];
  // 24 characters fits a UTC stamp with milliseconds, YYYY-MM-DDTHH:MM:SS.mmmZ: 'T' at index 10,
  // '.' at 19, 'Z' last.
  ASSERT_EQ(created.size(), 24u);
  EXPECT_EQ(created[10], 'T');
  EXPECT_EQ(created[19], '.');
  EXPECT_EQ(created.back(), 'Z');
  // The base was given with a trailing "/": exactly one "/" before the path.
  EXPECT_NE(log_text().find("autootchet otpravlen: r-1"), std::string::npos);
}

TEST_F(ReporterTest, FingerprintCoversClientSourceMessageAndVersionOnly) {
  // This matches the fingerprint posted above for the same client, source and message, so the kind
  // and server id given to report() do not enter it.
  EXPECT_EQ(report_fingerprint(kClientId, "launcher", "Boom"),
            "22390727673bce3b4314974c52329eb7fdae37eba1ea00f868689c37fd2410b4");
  std::string f = report_fingerprint("c", "s", "m");
  EXPECT_EQ(f.size(), 64u);
  EXPECT_EQ(f, ascii_lower(f));
  EXPECT_NE(f, report_fingerprint("c", "s", "m2"));
  EXPECT_NE(f, report_fingerprint("c", "s2", "m"));
  EXPECT_NE(f, report_fingerprint("c2", "s", "m"));
}

TEST_F(ReporterTest, RepeatsWithinFiveMinutesAreDropped) {
  // Trace: the first report is posted and the second matches its fingerprint. The third has
  // another kind and source but the same message, so a key on the message alone drops it. At 299 s
  // the keys still hold, leaving one request.
  report("error", "launcher", "disk full");
  report("error", "launcher", "disk full");  // same fingerprint
  report("crash", "game", "disk full");      // same message, other source: the "m:" key
  clock_.advance(299s);
  report("error", "launcher", "disk full");
  EXPECT_EQ(posted().size(), 1u);
  EXPECT_NE(log_text().find("autootchet propushchen: analogichnyi uzhe otpravlen (<5 min)"),
            std::string::npos);

  clock_.advance(1s);  // 300 s after the first report: its keys have expired
  report("error", "launcher", "disk full");
  EXPECT_EQ(posted().size(), 2u);

  report("error", "launcher", "another failure");
  EXPECT_EQ(posted().size(), 3u);
}

TEST_F(ReporterTest, KeysAreRecordedEvenWhenTheSendFails) {
  // The first send gets 502, but its keys are still recorded, so the repeat is dropped and only
  // the failed request appears.
  net_.set_report_reply(CannedReply::html(502));
  report("error", "launcher", "flaky");
  net_.set_report_reply(std::nullopt);
  report("error", "launcher", "flaky");
  EXPECT_EQ(posted().size(), 1u);
  EXPECT_NE(log_text().find("autootchet ne otpravlen (endpoint nedostupen?), log ostalsya "
                            "lokalno: Сервер ответил 502 Bad Gateway"),
            std::string::npos);
}

TEST_F(ReporterTest, MessagesThatDifferOnlyAfterTheCutAreTheSameReport) {
  // 4000 bytes of 'x' fill the message limit, so both tails are cut away. The two reports then
  // share one fingerprint, and the single request carries just those 4000 bytes.
  std::string a(4000, 'x');
  report("error", "launcher", a + "tail one");
  report("error", "launcher", a + "tail two");
  auto requests = posted();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["message"], a);
}

TEST_F(ReporterTest, MessageIsRedactedAndCutOnACharacterBoundary) {
  EXPECT_EQ(report_message(std::string(5000, 'a')), std::string(4000, 'a'));
  std::string cyrillic = std::string(3999, 'a') + "Ж";  // the letter spans bytes 3999 and 4000
  // A two-byte letter that would end past byte 4000 is dropped whole rather than split, leaving
  // 3999 bytes; one byte earlier it fits exactly.
  EXPECT_EQ(report_message(cyrillic), std::string(3999, 'a'));
  EXPECT_EQ(report_message(std::string(3998, 'a') + "Ж"), std::string(3998, 'a') + "Ж");
  EXPECT_EQ(report_message("login failed: password=hunter2"), "login failed: password[REDACTED]");

  report("error", "launcher", "refresh failed token=s3cr3t-token");
  auto requests = posted();
  ASSERT_EQ(requests.size(), 1u);
  // The value must be missing from the raw body, not only from the parsed message.
  EXPECT_EQ(requests[0].body.find("s3cr3t-token"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["message"], "refresh failed token[REDACTED]");
}

TEST_F(ReporterTest, CancellationsAreNeverSent) {
  const char* cancellations[] = {
      "Остановлено",         "Вход отменён",        "Download CANCELED by user",
      "operation cancelled", "ОСТАНОВЛЕНО игроком", ""};
  for (const char* message : cancellations) {
    // Each case is checked on the redacted and cut message, as the reporter sees it; upper-case
    // forms and the empty message count as cancellations.
    EXPECT_TRUE(is_cancellation_message(report_message(message))) << message;
    report("error", "launcher", message);
  }
  EXPECT_TRUE(posted().empty());
  EXPECT_NE(log_text().find("autootchet propushchen (polzovatelskaya otmena): Вход отменён"),
            std::string::npos);

  // The session being gone is a real failure, not a cancellation.
  report("error", "launcher", "auth/servers: Нужно войти заново");
  EXPECT_EQ(posted().size(), 1u);
}

TEST_F(ReporterTest, ServerIdIsSentOnlyForTrackedServers) {
  struct Row {
    std::optional<std::string> server;
    std::optional<std::string> sent;
  };
  // TFG, tfg2 and xrpg are refused, so matching is case-sensitive and extra characters around a
  // tracked id do not pass. An untracked or absent id goes out as JSON null.
  Row rows[] = {
      {"tfg", "tfg"},           {"rpg", "rpg"},
      {"rpg-west", "rpg-west"}, {"TFG", std::nullopt},
      {"tfg2", std::nullopt},   {"main", std::nullopt},
      {"xrpg", std::nullopt},   {std::nullopt, std::nullopt},
  };
  for (const Row& row : rows)
    EXPECT_EQ(report_server_id(row.server), row.sent) << row.server.value_or("<none>");

  report("error", "launcher", "tracked", std::nullopt, std::string("tfg"));
  report("error", "launcher", "untracked", std::nullopt, std::string("classic"));
  auto requests = posted();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["server_id"], "tfg");
  EXPECT_TRUE(nlohmann::json::parse(requests[1].body)["server_id"].is_null());
}

TEST_F(ReporterTest, DetailsCarryTheLogTailAndTheRedactedExtraBlock) {
  write_log_line("INFO", "launcher", "a line before the report");
  // Without an extra block, details hold the platform line, the root and the launcher log tail,
  // with the final line end removed.
  std::string plain = report_details("/data/root", std::nullopt);
  const std::string head =
      "os=linux arch=x86_64 launcher=0.2.9\nroot=/data/root\n"
      "--- launcher.log ---\n";
  ASSERT_TRUE(plain.starts_with(head)) << plain;
  EXPECT_TRUE(plain.ends_with("a line before the report")) << "trailing line end removed";
  EXPECT_EQ(plain.find("--- game/system ---"), std::string::npos);

  // The extra block's whitespace-only last line is trimmed. The block follows a blank line and the
  // game/system header, with its value redacted.
  std::string with_extra = report_details("/data/root", "game said ticket=tkt-998877\n \t\n");
  EXPECT_NE(with_extra.find("a line before the report\n\n--- game/system ---\ngame said "
                            "ticket[REDACTED]"),
            std::string::npos)
      << with_extra;
  EXPECT_TRUE(with_extra.ends_with("ticket[REDACTED]"));

  // Over the limit: cut, never inside a character, and still valid text.
  std::string huge;
  for (int i = 0; i < 100000; ++i) huge += "Ж";
  // 100000 two-byte letters give 200000 bytes. Cutting on a character boundary leaves the limit or
  // one byte less, depending on where the limit falls inside a letter.
  std::string cut = report_details("/data/root", huge);
  EXPECT_LE(cut.size(), kReportDetailsLimit);
  EXPECT_GE(cut.size(), kReportDetailsLimit - 1);
  EXPECT_TRUE(is_valid_utf8(cut));
}

TEST_F(ReporterTest, ALinkOrAFifoPlantedAmongTheLogsNeitherLeaksNorHolds) {
  const auto first = dir_ / "logs" / "launcher.1.log";
  write_file(dir_ / "secret.txt", "SECRET CONTENT of another file\n");
  struct Plant {
    const char* name;
    std::function<void()> make;
  } plants[] = {
      {"link", [&] { std::filesystem::create_symlink(dir_ / "secret.txt", first); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(first.c_str(), 0600), 0); }},
  };
  for (const Plant& plant : plants) {
    // This clears the previous plant so create_symlink and mkfifo do not fail on an existing path.
    std::filesystem::remove(first);
    plant.make();
    write_log_line("INFO", "launcher", std::string("before the report, ") + plant.name);
    // The helper fails if the report does not finish while no process holds the other end of the
    // FIFO, which catches an open that waits for a peer.
    ASSERT_TRUE(test::finishes_without_fifo_peer(
        first, [&] { report("error", "launcher", std::string("Boom ") + plant.name); }))
        << plant.name << ": the report waited on the FIFO";
    auto requests = posted();
    ASSERT_FALSE(requests.empty());
    std::string details = nlohmann::json::parse(requests.back().body)["details"];
    EXPECT_EQ(details.find("SECRET CONTENT"), std::string::npos) << plant.name << details;
    EXPECT_EQ(details.find("--- launcher.1.log ---"), std::string::npos) << plant.name;
    EXPECT_NE(details.find(std::string("before the report, ") + plant.name), std::string::npos)
        << plant.name << details;
  }
  // Each plant's message differs, so neither report is dropped as a repeat.
  EXPECT_EQ(posted().size(), 2u);
}

TEST_F(ReporterTest, OutcomeLines) {
  // ok false is logged as an unconfirmed warning, and ok true without an id counts as a failed
  // decode. A problem reply logs its detail text, and all three still reach the server.
  net_.set_report_reply(CannedReply::json({{"ok", false}, {"id", "r-x"}}));
  report("error", "launcher", "first");
  EXPECT_NE(log_text().find("WARN  [report] v0.2.9 linux/x86_64 | autootchet: server ne "
                            "podtverdil priem"),
            std::string::npos);

  net_.set_report_reply(CannedReply::json({{"ok", true}}));
  report("error", "launcher", "second");
  EXPECT_NE(log_text().find("autootchet ne otpravlen (endpoint nedostupen?), log ostalsya "
                            "lokalno: Нет связи: error decoding response body"),
            std::string::npos);

  net_.set_report_reply(CannedReply::problem(500, "Oops", std::string("store is down")));
  report("error", "launcher", "third");
  EXPECT_NE(log_text().find("lokalno: store is down"), std::string::npos);
  EXPECT_EQ(posted().size(), 3u);
}

TEST_F(ReporterTest, ClonesShareTheBaseAndTheSentKeys) {
  // A clone copies root and client id but shares the sent keys and the api_base holder with its
  // source. So the clone's duplicate is dropped, and setting its base changes the original too.
  ReporterContext clone = clone_reporter_context(context_);
  EXPECT_EQ(clone.root, context_.root);
  EXPECT_EQ(clone.client_id, context_.client_id);
  report("error", "launcher", "shared");
  auto_report_error_with(clone, "error", "launcher", "shared");
  ASSERT_TRUE(wait_for_pending_reports(20s));
  EXPECT_EQ(posted().size(), 1u);
  clone.api_base->set("https://127.0.0.1:1");
  EXPECT_EQ(context_.api_base->copy(), "https://127.0.0.1:1");
}

TEST_F(ReporterTest, FrontendKindsAndSourcesAreNarrowed) {
  // Only this test uses the process's own context, which can be set once; a clone of it gives
  // a repeated run a fresh set of sent keys.
  static ReporterContext process_context;
  // Only the first run in a process reports before the context exists; that report is logged as
  // uninitialised instead of sent.
  if (!reporter_context_is_set()) {
    auto_report("error", "frontend", "before the context", std::nullopt);
    EXPECT_NE(log_text().find("autootchet: reporter esche ne initsializovan: before the context"),
              std::string::npos);
    process_context = clone_reporter_context(context_);
    // A clone is installed, so process_context keeps a handle on the same sent keys and can clear
    // them below.
    ASSERT_TRUE(set_reporter_context(clone_reporter_context(process_context)));
  }
  // Clearing the shared keys lets a repeated run post the same messages again.
  process_context.sent->lock()->clear();
  set_reporter_api_base(net_.url());
  // The context can be set once per process; a second attempt returns false.
  EXPECT_FALSE(set_reporter_context(make_reporter_context("/elsewhere", "other-client", "x")));

  struct Row {
    std::string kind, source, sent_kind, sent_source;
  };
  // Unknown kinds such as warning or the upper-case CRASH become error, and an unknown source such
  // as window becomes frontend. crash, game_exit, manual and the sources launcher, game and panic
  // pass unchanged.
  Row rows[] = {
      {"crash", "frontend", "crash", "frontend"}, {"warning", "window", "error", "frontend"},
      {"CRASH", "launcher", "error", "launcher"}, {"game_exit", "game", "game_exit", "game"},
      {"manual", "panic", "manual", "panic"},
  };
  int n = 0;
  for (const Row& row : rows) {
    EXPECT_TRUE(auto_report(row.kind, row.source, "page failure " + std::to_string(n++),
                            std::string("rpg-1"))
                    .is_null());
  }
  ASSERT_TRUE(wait_for_pending_reports(20s));
  auto requests = posted();
  ASSERT_EQ(requests.size(), std::size(rows));
  for (size_t i = 0; i < requests.size(); ++i) {
    auto body = nlohmann::json::parse(requests[i].body);
    // Reports race each other; find the one of this row by its message.
    const Row& row = rows[std::stoi(body["message"].get<std::string>().substr(13))];
    EXPECT_EQ(body["kind"], row.sent_kind);
    EXPECT_EQ(body["source"], row.sent_source);
    EXPECT_EQ(body["server_id"], "rpg-1");
  }

  // A skipped report still answers null.
  EXPECT_TRUE(auto_report("error", "frontend", "Остановлено", std::nullopt).is_null());

  // A new base takes effect for the next report.
  ApiNetwork other;
  set_reporter_api_base(other.url() + "/");
  // The network error is formatted with the source as a prefix, logged as ERROR, and reported with
  // kind error and source launcher.
  log_error_and_report("play/java", LauncherError::net("connection refused"), "tfg");
  ASSERT_TRUE(wait_for_pending_reports(20s));
  auto moved = other.server().requests_to("/api/v1/launcher/report");
  ASSERT_EQ(moved.size(), 1u);
  auto body = nlohmann::json::parse(moved[0].body);
  EXPECT_EQ(body["message"], "play/java: Нет связи: connection refused");
  EXPECT_EQ(body["kind"], "error");
  EXPECT_EQ(body["source"], "launcher");
  EXPECT_EQ(body["server_id"], "tfg");
  EXPECT_NE(log_text().find("ERROR [play/java] v0.2.9 linux/x86_64 | play/java: Нет связи: "
                            "connection refused"),
            std::string::npos);
  // After the base moved, the first server received nothing more.
  EXPECT_EQ(posted().size(), std::size(rows));
}

}  // namespace
}  // namespace zern
