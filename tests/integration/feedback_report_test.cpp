#include "feedback/feedback_report.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/threads.h"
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

// Every entry of a ZIP archive, "name\ncontent\n" after one another: what a reader of it sees.
std::string unzipped(const std::string& zip) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  std::string out;
  EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK);
  archive_entry* entry;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    out += std::string(archive_entry_pathname(entry)) + "\n";
    char buffer[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) out.append(buffer, n);
    out += "\n";
  }
  archive_read_free(a);
  return out;
}

// Runs a program to its end, its output in `log`; its exit status.
int run(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Makes every pread of the calling thread at an offset of `from` or more fail with EIO, as a
// disk with a bad sector there answers; other threads read as before. A seccomp filter holds
// for the thread that installs it and for nothing else.
int fail_reads_from(uint32_t from) {
  const sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pread64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The offset is the fourth argument: its high half, then its low half.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3]) + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, from, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program = {static_cast<unsigned short>(std::size(filter)),
                              const_cast<sock_filter*>(filter)};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program));
}

class FeedbackReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(instance_ / "logs");
    write_file(instance_ / "logs" / "latest.log",
               "game latest\n[mod/INFO] session access_token=from-the-game-log\n");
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

  // The game's output and its own log pass through redaction into the text and the archive.
  EXPECT_EQ(parts[1].content.find("abc123secret"), std::string::npos);
  const std::string entries = unzipped(parts[3].content);
  EXPECT_NE(entries.find("logs/latest.log\ngame latest\n"), std::string::npos) << entries;
  EXPECT_EQ(entries.find("abc123secret"), std::string::npos);
  EXPECT_EQ(entries.find("from-the-game-log"), std::string::npos);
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

// The receiver may read the upload front to back, as Java's ZipInputStream does, or by its
// central directory, as unzip does: either way it finds every entry whole.
TEST_F(FeedbackReportTest, TheUploadReadsFrontToBackAndByItsDirectory) {
  // Game files of several reads each, streamed into their entries.
  std::string log;
  for (int i = 0; log.size() < (600u << 10); ++i)
    log += "[12:00:00] [Server thread/INFO]: line " + std::to_string(i) + "\n";
  write_file(instance_ / "logs" / "latest.log", log);
  write_file(instance_ / "logs" / "debug.log", log + log);
  write_file(instance_ / "crash-reports" / "crash-1.txt", "---- Minecraft Crash Report ----\n");
  auto path = send_feedback_report(report("tok"));
  ASSERT_TRUE(path) << path.error().display();
  const auto parts = feedback_requests().at(0).form_parts;
  ASSERT_EQ(parts.size(), 4u);
  TempDir work;
  const std::string upload = (work / "upload.zip").string();
  write_file(upload, parts[3].content);

  EXPECT_EQ(run({"unzip", "-t", upload}, work / "unzip.log"), 0) << read_file(work / "unzip.log");
  ASSERT_EQ(run({ZERN_TEST_REAL_JAVA, "-jar", ZERN_TEST_ZIP_STREAM_READER_JAR, upload,
                 work.path().string()},
                work / "java.log"),
            0)
      << read_file(work / "java.log");
  // What Java read, in the form unzipped() gives.
  std::istringstream names(read_file(work / "names"));
  std::string read;
  size_t count = 0;
  for (std::string name; std::getline(names, name); ++count)
    read += name + "\n" + read_file(work / std::to_string(count)) + "\n";
  EXPECT_EQ(count, 6u);
  EXPECT_TRUE(read == unzipped(parts[3].content));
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

// A disk that fails in the middle of a file: of a game log while it goes into the archive, or of
// the archive while it is read for the upload. Either way nothing goes up and the report fails.
TEST_F(FeedbackReportTest, AReadErrorInTheMiddleOfAFileUploadsNothing) {
  constexpr uint32_t kBadFrom = 1u << 20;
  const struct {
    const char* what;
    std::string latest_log;
    std::string game_text;
  } cases[] = {
      {"game log", std::string(4u << 20, 'g'), "line"},
      // Random bytes do not compress: the archive is as long as they are.
      {"archive", "game latest\n", random_bytes(4u << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(instance_ / "logs" / "latest.log", c.latest_log);
    FeedbackReport r = report("tok");
    r.game_text = c.game_text;
    net_.server().clear_requests();
    std::optional<Result<fs::path>> sent;
    ASSERT_EQ(run_on_thread_with_stack(size_t{8} << 20,
                                       [&] {
                                         ASSERT_EQ(fail_reads_from(kBadFrom), 0)
                                             << std::strerror(errno);
                                         sent = send_feedback_report(r);
                                       }),
              ThreadRun::Completed);
    ASSERT_TRUE(sent);
    ASSERT_FALSE(*sent);
    EXPECT_EQ(sent->error().kind(), ErrorKind::Io) << sent->error().display();
    EXPECT_TRUE(feedback_requests().empty());
  }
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
