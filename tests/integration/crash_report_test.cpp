/*
 * Tests the crash report for a previous run. A "signal=" marker is mapped to a signal name and
 * quoted in a message. report_previous_crash then writes one ERROR line to the launcher log and
 * posts one crash report to a fake API network, with a password in the old log tail redacted.
 */
#include "report/crash_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_network/api_network.h"
#include "log/log.h"
#include "report/reporter.h"
#include "support/test_support.h"

namespace zern {
namespace {

using namespace std::chrono_literals;

// The marker must start with exactly "signal=". Repeated prefixes are stripped, and the rest must
// be one of the listed numbers with no leading zero or trailing text. 7 and 10 both give SIGBUS;
// anything else gives "signal".
TEST(CrashReport, SignalNames) {
  struct Row {
    const char* marker;
    const char* name;
  };
  Row rows[] = {
      {"signal=4", "SIGILL"},
      {"signal=6", "SIGABRT"},
      {"signal=7", "SIGBUS"},
      {"signal=8", "SIGFPE"},
      {"signal=10", "SIGBUS"},
      {"signal=11", "SIGSEGV"},
      {"signal=9", "signal"},
      {"signal=?", "signal"},
      {"signal=", "signal"},
      {"", "signal"},
      {"signal=signal=4", "SIGILL"},
      {"signal=signal=signal=11", "SIGSEGV"},
      {"11", "signal"},  // no "signal=" at the start
      {"sig=11", "signal"},
      {"signal=11 ", "signal"},  // no further trimming
      {"signal=011", "signal"},
      {"signal=4signal=", "signal"},
      {"SIGNAL=11", "signal"},
  };
  for (const Row& row : rows) EXPECT_EQ(crash_signal_name(row.marker), row.name) << row.marker;
}

// The message names the signal and then repeats the marker verbatim.
TEST(CrashReport, MessageNamesTheSignalAndQuotesTheMarker) {
  EXPECT_EQ(crash_message("signal=11"),
            "Лаунчер аварийно завершился в прошлый раз (SIGSEGV, signal=11)");
  EXPECT_EQ(crash_message("signal=?"),
            "Лаунчер аварийно завершился в прошлый раз (signal, signal=?)");
  EXPECT_EQ(crash_message("signal=signal=4"),
            "Лаунчер аварийно завершился в прошлый раз (SIGILL, signal=signal=4)");
}

TEST(CrashReport, NoticeWritesOneErrorLineAndSendsOneCrashReport) {
  test::TempDir dir;
  test::ApiNetwork net;
  reset_log_state();
  ASSERT_TRUE(open_log_file(dir.path()).has_value());
  // The process's context can be set once; a clone of it reaches the shared sent keys.
  static ReporterContext process_context;
  if (!reporter_context_is_set()) {
    process_context = make_reporter_context(dir.path(), "client-crash-01", net.url());
    process_context.http_factory = [options = net.http()->options()] {
      return std::make_shared<const HttpClient>(options);
    };
    ASSERT_TRUE(set_reporter_context(clone_reporter_context(process_context)));
  }
  // Clearing the sent keys shared with the installed clone lets this report go out again on a
  // repeated run.
  process_context.sent->lock()->clear();
  // Points the reporter at this run's fake network, since the context may hold an earlier run's
  // URL.
  set_reporter_api_base(net.url());

  const std::string tail = "old line one\nold line two password=hunter2\n";
  report_previous_crash("signal=11", tail);
  // The upload is asynchronous; this waits up to 20 seconds before the server's requests are read.
  ASSERT_TRUE(wait_for_pending_reports(20s));

  std::string log = test::read_file(dir / "logs" / "launcher.log");
  const std::string line =
      "ERROR [crash] v0.2.9 linux/x86_64 | Лаунчер аварийно завершился в прошлый раз (SIGSEGV, "
      "signal=11)";
  auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "exactly one ERROR line";

  auto reports = net.server().requests_to("/api/v1/launcher/report");
  ASSERT_EQ(reports.size(), 1u);
  auto body = nlohmann::json::parse(reports[0].body);
  EXPECT_EQ(body["kind"], "crash");
  EXPECT_EQ(body["source"], "launcher");
  EXPECT_TRUE(body["server_id"].is_null());
  EXPECT_EQ(body["message"], "Лаунчер аварийно завершился в прошлый раз (SIGSEGV, signal=11)");
  std::string details = body["details"];
  EXPECT_NE(details.find("--- launcher.log ---\n"), std::string::npos);
  // The details end with an empty game/system section followed by the old log tail, where
  // "password=" and its value become "password[REDACTED]".
  EXPECT_TRUE(details.ends_with(
      "\n--- game/system ---\n--- previous session log (tail) ---\nold line one\nold line two "
      "password[REDACTED]"))
      << details;
  EXPECT_EQ(reports[0].body.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  // Resetting the log stops later tests from writing into this temporary directory.
  reset_log_state();
}

}  // namespace
}  // namespace zern
