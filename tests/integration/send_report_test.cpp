/*
 * Tests the "send_report" command end to end against a fake API network and a real log file in a
 * temporary data folder. SetUp opens the log, lists the sample servers plus a copy of the first
 * one renamed "tfg", and builds the app on that network. Each test runs the command through
 * run_command as the page would, then looks at the command's outcome, the files it left and the
 * requests that reached the feedback path. The tests cover which server ids are refused before
 * anything is sent, a report from nobody signed in, and a signed-in report whose game output is
 * redacted and whose archive is uploaded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/commands.h"
#include "fake_network/api_network.h"
#include "feedback/feedback_upload.h"
#include "log/log.h"
#include "support/recording_shell.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ApiNetwork;
using test::read_file;
using test::TempDir;

class SendReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paired with TearDown, so the log state opened here does not carry over into other tests.
    reset_log_state();
    // The log file must exist: the plain report ends with its "--- launcher.log ---" section, and
    // the signed-in test looks in it for the "manual report saved" line.
    ASSERT_TRUE(open_log_file(data_dir()));
    json servers = ApiNetwork::sample_servers();
    // A report given no server refers to "tfg", so this copy of the first sample server under that
    // id gives it a server to name.
    json tfg = servers[0];
    tfg["id"] = "tfg";
    servers.push_back(tfg);
    net_.set_servers(servers);
    app_ = test::make_test_app(net_.client(), data_dir());
  }
  void TearDown() override { reset_log_state(); }

  fs::path data_dir() const { return temp_ / "data"; }
  CommandOutcome call(const json& args) {
    return run_command(*app_, shell_, tasks_, "send_report", args);
  }
  // Only requests to kFeedbackPath count as a sent report.
  std::vector<test::RecordedRequest> feedback() {
    return net_.server().requests_to(std::string(kFeedbackPath));
  }

  TempDir temp_;
  ApiNetwork net_;
  test::RecordingShell shell_;
  ThreadOwner tasks_;
  std::unique_ptr<App> app_;
};

TEST_F(SendReportTest, ServerIdsAreCheckedFirst) {
  // An empty id is refused as malformed, while "nope" is well formed but not in the list.
  EXPECT_EQ(call({{"server", ""}, {"message", "m"}}).value, "Некорректный идентификатор сервера");
  EXPECT_EQ(call({{"server", "nope"}, {"message", "m"}}).value, "Неизвестный сервер");
  net_.set_servers(ApiNetwork::sample_servers());
  // The app is built again on a network that has no "tfg".
  app_ = test::make_test_app(net_.client(), data_dir());
  // Without a server the logs of "tfg" are meant, which this network does not list.
  EXPECT_EQ(call({{"message", "m"}}).value, "Неизвестный сервер");
  // None of the three refusals reached the feedback endpoint.
  EXPECT_TRUE(feedback().empty());
}

TEST_F(SendReportTest, NobodySignedInSendsThePlainFormAndKeepsTheArchive) {
  // A null server is treated like a missing one, so the report is about "tfg".
  const CommandOutcome outcome = call({{"server", nullptr}, {"message", "всё сломалось"}});
  ASSERT_TRUE(outcome.ok) << outcome.value;
  // On success the outcome's value is the path of the saved archive.
  const fs::path archive = outcome.value.get<std::string>();
  EXPECT_EQ(archive.parent_path(), data_dir() / "reports");
  EXPECT_TRUE(fs::is_regular_file(archive));
  EXPECT_TRUE(fs::is_directory(data_dir() / "instances" / "tfg")) << "made, empty";
  auto requests = feedback();
  ASSERT_EQ(requests.size(), 1u);
  // With nobody signed in, the request has no Authorization header and the body's contact is null.
  EXPECT_EQ(requests[0].header("Authorization"), "");
  const json body = json::parse(requests[0].body);
  EXPECT_TRUE(body["contact"].is_null());
  EXPECT_TRUE(body["text"].get<std::string>().starts_with(
      "[launcher 0.2.9 · linux] всё сломалось\n\n\n--- launcher.log ---\n"));
}

TEST_F(SendReportTest, SignedInSendsTheGameOutputRedactedWithTheArchive) {
  ASSERT_TRUE(run_command(*app_, shell_, tasks_, "login",
                          {{"email", "player@zern.test"}, {"password", "correct horse"}})
                  .ok);
  {
    // The scope ends the lock on game_output before the command reads those lines.
    auto lines = app_->game_output.lock();
    lines->push_back("[main/INFO] loading");
    lines->push_back("java.lang.RuntimeException: mod said access_token=leaked-value-1");
  }
  const CommandOutcome outcome = call({{"server", "main"}, {"message", "crash"}});
  ASSERT_TRUE(outcome.ok) << outcome.value;
  auto requests = feedback();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].header("Authorization").starts_with("Bearer "));
  const auto& parts = requests[0].form_parts;
  // The parts are checked by index: part 1 holds the game output, part 2 the signed-in account,
  // part 3 the archive.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2].content, "Steve (0f3c6a1e-2b4d-4e8f-9a7b-1c2d3e4f5a6b)");
  EXPECT_NE(parts[1].content.find("[main/INFO] loading\njava.lang.RuntimeException: mod said"),
            std::string::npos);
  // The value after "access_token=" must not reach the upload.
  EXPECT_EQ(parts[1].content.find("leaked-value-1"), std::string::npos);
  EXPECT_EQ(parts[3].filename, fs::path(outcome.value.get<std::string>()).filename().string());
  // The uploaded archive is byte for byte the file kept on disk.
  EXPECT_EQ(read_file(outcome.value.get<std::string>()), parts[3].content);
  EXPECT_NE(read_file(data_dir() / "logs" / "launcher.log")
                .find("manual report saved: " + outcome.value.get<std::string>()),
            std::string::npos);
}

}  // namespace
}  // namespace zern
