#include "feedback/feedback_report.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_network/api_network.h"
#include "feedback/feedback_upload.h"
#include "feedback/report_text.h"
#include "log/log.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using test::ApiNetwork;
using test::CannedReply;
using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string random_bytes(size_t n) {
  std::string bytes(n, '\0');
  randombytes_buf(bytes.data(), n);
  return bytes;
}

class FeedbackReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(instance_ / "logs");
    write_file(instance_ / "logs" / "latest.log", "game latest\n");
    write_log_line("INFO", "launcher", "a launcher line");
  }

  FeedbackReport report(std::optional<std::string> token) {
    FeedbackReport r;
    r.data_directory = data_.path();
    r.instance_folder = instance_;
    r.game_text = "line 1\njava.lang.IllegalStateException: boom\naccess_token=abc123secret";
    r.message = "  не запускается  ";
    r.api = net_.client();
    r.contact = "Steve (uuid-1)";
    r.bearer = [token]() -> Result<std::string> {
      if (token) return *token;
      return fail(LauncherError::need_login());
    };
    return r;
  }

  std::vector<test::RecordedRequest> feedback_requests() {
    return net_.server().requests_to(std::string(kFeedbackPath));
  }

  LogCapture log_;
  ApiNetwork net_;
  TempDir data_;
  TempDir game_;
  fs::path instance_ = game_.path() / "tfg";
};

TEST_F(FeedbackReportTest, SignedInSendsTheArchiveAsAFormInOrder) {
  FeedbackReport r = report("access-tok");
  r.contact = std::string(250, 'c');
  auto path = send_feedback_report(r);
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_TRUE(fs::is_regular_file(*path));  // the archive stays

  auto requests = feedback_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer access-tok");
  auto parts = requests[0].form_parts;
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "kind");
  EXPECT_EQ(parts[0].content, "bug");
  EXPECT_EQ(parts[1].name, "text");
  EXPECT_TRUE(parts[1].content.starts_with("[launcher 0.2.9 · linux] не запускается\n\n"))
      << parts[1].content;
  EXPECT_NE(parts[1].content.find("java.lang.IllegalStateException: boom\n\u2026\n"),
            std::string::npos);
  EXPECT_EQ(parts[2].name, "contact");
  EXPECT_EQ(parts[2].content, std::string(200, 'c'));
  EXPECT_EQ(parts[3].name, "logs");
  EXPECT_EQ(parts[3].filename, path->filename().string());
  EXPECT_EQ(parts[3].content_type, "application/zip");
  EXPECT_EQ(parts[3].content, read_file(*path));

  // The game's output passes through redaction into the text and the archive.
  EXPECT_EQ(parts[1].content.find("abc123secret"), std::string::npos);
  EXPECT_EQ(parts[3].content.find("abc123secret"), std::string::npos);
  EXPECT_NE(log_.text().find("manual report saved: " + path->string()), std::string::npos);
}

TEST_F(FeedbackReportTest, WithoutASessionThePlainJsonGoesWithoutAuthorization) {
  FeedbackReport r = report(std::nullopt);
  r.contact = std::string(250, 'c');
  const std::string text = compose_report_text(
      r.message, report_output_text(r.game_text, read_log_tail(kFeedbackLogTailBytes)));
  auto path = send_feedback_report(r);
  ASSERT_TRUE(path) << path.error().display();
  auto requests = feedback_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Byte for byte: contact (not cut), kind, text, compact.
  EXPECT_EQ(requests[0].body, "{\"contact\":\"" + std::string(250, 'c') +
                                  "\",\"kind\":\"bug\",\"text\":" + nlohmann::json(text).dump() +
                                  "}");

  r.contact.reset();
  net_.server().clear_requests();
  ASSERT_TRUE(send_feedback_report(r));
  EXPECT_TRUE(feedback_requests().at(0).body.starts_with("{\"contact\":null,\"kind\":\"bug\""));
}

TEST_F(FeedbackReportTest, ALargeDebugLogFallsBackToSmallerLevels) {
  // Random bytes do not compress: 12 MiB of debug.log alone passes the limit.
  write_file(instance_ / "logs" / "debug.log", random_bytes(12u << 20));
  auto path = send_feedback_report(report("tok"));
  ASSERT_TRUE(path) << path.error().display();
  auto parts = feedback_requests().at(0).form_parts;
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_LT(parts[3].content.size(), kFeedbackArchiveLimit);
  EXPECT_EQ(parts[3].content.find("logs/debug.log"), std::string::npos);
  EXPECT_NE(parts[3].content.find("logs/latest.log"), std::string::npos);
  // Only the kept archive is left.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(data_.path() / "reports"), fs::directory_iterator()), 1);

  // latest.log too large as well: the capped level, still uploaded with the logs.
  write_file(instance_ / "logs" / "latest.log", random_bytes(12u << 20));
  net_.server().clear_requests();
  path = send_feedback_report(report("tok"));
  ASSERT_TRUE(path);
  parts = feedback_requests().at(0).form_parts;
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_LT(parts[3].content.size(), 3u << 20);
}

TEST_F(FeedbackReportTest, RepliesDecideTheResult) {
  const struct {
    CannedReply reply;
    ErrorKind kind;
  } cases[] = {
      {CannedReply::problem(401, "Unauthorized"), ErrorKind::NeedLogin},
      {CannedReply::problem(413, "Too big", "Слишком большой отчёт"), ErrorKind::Api},
      {CannedReply::html(200), ErrorKind::Net},
  };
  for (const auto& c : cases) {
    net_.set_feedback_reply(c.reply);
    auto path = send_feedback_report(report("tok"));
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().kind(), c.kind);
  }
  // The archives stay on disk after a failure.
  EXPECT_FALSE(fs::is_empty(data_.path() / "reports"));
}

TEST_F(FeedbackReportTest, AnUploadThatStallsFails) {
  HttpClient::Options options = net_.http()->options();
  options.stall_timeout_seconds = 1;
  FeedbackReport r = report("tok");
  r.api = net_.client();
  r.api.http = std::make_shared<const HttpClient>(options);
  // The client's speed window is a few seconds long: the stall is noticed a little later than
  // its limit.
  net_.server().fault(std::string(kFeedbackPath), test::Fault{.stall = std::chrono::seconds(10)});
  const auto start = std::chrono::steady_clock::now();
  auto path = send_feedback_report(r);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind(), ErrorKind::Net);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
}

}  // namespace
}  // namespace zern
