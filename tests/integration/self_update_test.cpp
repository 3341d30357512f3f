#include "update/self_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/commands.h"
#include "base/threads.h"
#include "fake_network/api_network.h"
#include "fake_network/download_host.h"
#include "fake_network/update_releases.h"
#include "net/api_client.h"
#include "support/conditions.h"
#include "support/manual_clock.h"
#include "support/recording_shell.h"
#include "support/scoped_worker.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::LogCapture;
using test::ManualClock;
using test::read_file;
using test::TempDir;
using test::write_file;

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(exe_, "OLD");
    ::chmod(exe_.c_str(), 0755);
    const std::string bundle = test::make_bundle("NEW EXECUTABLE");
    feed_ = test::publish_release(host_, "0.3.0", bundle,
                                  signer_.sign(bundle, test::release_comment("0.3.0")));
  }

  UpdateEnv env() {
    HttpClient::Options options;
    options.user_agent = "ZERN-Launcher/0.2.9";
    options.extra_ca_file = test::TestCa::get().ca_cert;
    auto http = std::make_shared<const HttpClient>(options);
    UpdateEnv env;
    env.flags = flags_;
    env.running_ops = &ops_;
    env.plugins = json{{"updater", {{"pubkey", pubkey_}}}};
    env.build_updater = [this, http] {
      return Updater::build({feed_, pubkey_, "0.2.9", exe_, http, pace_, feed_time_limit_});
    };
    env.restart = [this] { ++restarts_; };
    env.report_failure = [this](const std::string& message) {
      std::lock_guard guard(mutex_);
      // The report comes while the attempt still holds the self-update.
      reports_.push_back(message + (flags_->self_update_running.load() ? " [held]" : " [free]"));
    };
    return env;
  }

  std::vector<std::string> lines() { return log_.messages("updater"); }
  std::vector<std::string> reports() {
    std::lock_guard guard(mutex_);
    return reports_;
  }
  void register_pack_update() {
    ops_.lock()->emplace(OpKey::update("tfg"), std::make_shared<UpdateControl>());
  }

  LogCapture log_;
  test::DownloadHost host_;
  test::UpdateSigner signer_;
  TempDir dir_;
  fs::path exe_ = dir_ / "zern-launcher";
  std::string feed_;
  std::string pubkey_ = signer_.pubkey_base64();
  BundlePace pace_;
  std::chrono::milliseconds feed_time_limit_ = std::chrono::minutes(1);
  std::shared_ptr<AppFlags> flags_ = std::make_shared<AppFlags>();
  Guarded<RunningOps> ops_;
  std::atomic<int> restarts_{0};
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

TEST_F(SelfUpdateTest, SkipReasons) {
  const struct {
    const char* name;
    bool game;
    bool registered;
    bool updating;
    const char* line;
  } cases[] = {
      {"game wins over a registered update", true, true, false, "game running"},
      {"registered update", false, true, true, "pack update or launch prep in progress"},
      {"install_update holds the flag", false, false, true, "self-update already in progress"},
  };
  for (const auto& c : cases) {
    flags_->game_running = c.game;
    flags_->self_update_running = c.updating;
    if (c.registered) register_pack_update();
    const size_t before = lines().size();
    AttemptEnd end = self_update_attempt(env());
    EXPECT_FALSE(end.error) << c.name;
    EXPECT_EQ(lines().size(), before + 1) << c.name;
    EXPECT_EQ(lines().back(), std::string("self-update skipped: ") + c.line) << c.name;
    EXPECT_EQ(flags_->self_update_running.load(), c.updating) << c.name << ": flag untouched";
    EXPECT_FALSE(flags_->updating_launcher.load()) << c.name;
    ops_.lock()->clear();
  }
  EXPECT_EQ(read_file(exe_), "OLD");
  EXPECT_EQ(host_.request_count("launcher/latest.json"), 0u);
}

TEST_F(SelfUpdateTest, Races) {
  // An install_update claims the self-update between the first check and the compare-and-set.
  UpdateEnv e = env();
  e.after_first_check = [this] { flags_->self_update_running = true; };
  EXPECT_FALSE(self_update_attempt(e).error);
  EXPECT_EQ(lines().back(), "self-update skipped: self-update already in progress");
  EXPECT_TRUE(flags_->self_update_running.load()) << "left set for the command";
  flags_->self_update_running = false;

  // A pack update registers in the same gap: caught by the second check.
  e = env();
  e.after_first_check = [this] { register_pack_update(); };
  EXPECT_FALSE(self_update_attempt(e).error);
  EXPECT_EQ(lines().back(), "self-update skipped: pack update or launch prep in progress");
  EXPECT_FALSE(flags_->self_update_running.load());
  EXPECT_FALSE(flags_->updating_launcher.load());
  ops_.lock()->clear();

  // A game starts right after the self-update was claimed.
  e = env();
  e.after_claim = [this] { flags_->game_running = true; };
  EXPECT_FALSE(self_update_attempt(e).error);
  EXPECT_EQ(lines().back(), "self-update skipped: game running");
  EXPECT_FALSE(flags_->self_update_running.load());
  EXPECT_FALSE(flags_->updating_launcher.load());
  EXPECT_EQ(host_.request_count("launcher/latest.json"), 0u);
  EXPECT_EQ(read_file(exe_), "OLD");
}

TEST_F(SelfUpdateTest, NothingNewerWritesNoLine) {
  const std::string bundle = test::make_bundle("SAME");
  feed_ = test::publish_release(host_, "0.2.9", bundle,
                                signer_.sign(bundle, test::release_comment("0.2.9")));
  AttemptEnd end = self_update_attempt(env());
  EXPECT_FALSE(end.error);
  EXPECT_FALSE(end.guard);
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(flags_->updating_launcher.load());
  EXPECT_FALSE(flags_->self_update_running.load());
}

TEST_F(SelfUpdateTest, AnUpdateIsInstalledAndRestarts) {
  AttemptEnd end = self_update_attempt(env());
  EXPECT_FALSE(end.error);
  EXPECT_EQ(read_file(exe_), "NEW EXECUTABLE");
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_TRUE(flags_->updating_launcher.load());
  EXPECT_TRUE(flags_->self_update_running.load());
  // A small bundle is in within 2 s of the checks: no progress line.
  EXPECT_EQ(lines(), (std::vector<std::string>{"download start version=0.3.0",
                                               "download finish; install start",
                                               "install done version=0.3.0; restart"}));
}

TEST_F(SelfUpdateTest, TheTaskReportsEachFailedAttemptOnce) {
  const struct {
    const char* name;
    std::function<void(UpdateEnv&)> break_it;
    std::string text;
  } cases[] = {
      {"placeholder key",
       [](UpdateEnv& e) {
         e.plugins = json{{"updater", {{"pubkey", "REPLACED_IN_CI"}}}};
       },
       "Ключ подписи обновлятора не настроен в этой сборке"},
      {"download breaks off",
       [this](UpdateEnv&) {
         test::FileFaults drop;
         drop.drop_after = 10;
         host_.set_faults("launcher/zern-launcher-0.3.0.tar.gz", drop);
       },
       "the update download failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard guard(mutex_);
      reports_.clear();
    }
    UpdateEnv e = env();
    c.break_it(e);
    const size_t before = lines().size();
    std::jthread task([&e](std::stop_token stop) {
      self_update_task(e, stop, SelfUpdateTiming{.first_wait = 0ms, .period = 300ms});
    });
    ASSERT_TRUE(test::eventually([this] { return reports().size() >= 2; }));
    task.request_stop();
    task.join();
    auto seen = reports();
    auto all = lines();
    std::vector<std::string> errors;
    for (size_t i = before; i < all.size(); ++i)
      if (all[i].starts_with("self-update failed: ")) errors.push_back(all[i]);
    ASSERT_EQ(errors.size(), seen.size()) << "one report per failed attempt";
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i].starts_with(c.text)) << seen[i];
      EXPECT_TRUE(seen[i].ends_with(" [held]")) << "reported before the flag is released";
      EXPECT_EQ("self-update failed: " + seen[i].substr(0, seen[i].size() - 7), errors[i]);
    }
    EXPECT_FALSE(flags_->updating_launcher.load());
    EXPECT_FALSE(flags_->self_update_running.load());
    EXPECT_EQ(read_file(exe_), "OLD");
    host_.clear_faults("launcher/zern-launcher-0.3.0.tar.gz");
  }
}

TEST_F(SelfUpdateTest, TheFirstLookWaitsAndAStopEndsTheTask) {
  UpdateEnv e = env();
  std::jthread task([&e](std::stop_token stop) {
    self_update_task(e, stop, SelfUpdateTiming{.first_wait = 1h, .period = 1h});
  });
  // Only the stop can end the hour's wait: the join returns because of it.
  task.request_stop();
  task.join();
  EXPECT_EQ(host_.request_count("launcher/latest.json"), 0u);
}

// A host that sends a byte now and then is never stalled, and a feed or a bundle that takes
// for ever would hold the update open, and with it the game, on every start. Each ends the
// attempt with its line and its report, and the flag is free again. The limits are small here;
// the host is far slower than each.
TEST_F(SelfUpdateTest, AnUpdateThatComesTooSlowlyEndsTheAttempt) {
  const std::string bundle_path = "launcher/zern-launcher-0.3.0.tar.gz";
  const struct {
    const char* name;
    std::string path;  // what the host sends slowly
    test::FileFaults faults;
    BundlePace pace;
    std::chrono::milliseconds feed_time_limit;
    std::string said;  // in the failure line
  } cases[] = {
      {"a bundle at a byte every 50 ms, under the minimum rate",
       bundle_path,
       {.throttle_chunk = 1, .throttle_delay = 50ms},
       {.min_bytes_per_second = 1 << 20, .window = 200ms, .overall = 1h},
       1min,
       "the update download is too slow: "},
      {"a bundle silent after a few bytes, past the overall limit",
       bundle_path,
       {.stall = -1ms, .stall_after = 10},
       {.min_bytes_per_second = 0, .window = 1h, .overall = 1s},
       1min,
       "the update download took longer than 1 s"},
      {"a feed at a byte every 50 ms, past its limit",
       "launcher/latest.json",
       {.throttle_chunk = 1, .throttle_delay = 50ms},
       {},
       300ms,
       "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard guard(mutex_);
      reports_.clear();
    }
    host_.set_faults(c.path, c.faults);
    pace_ = c.pace;
    feed_time_limit_ = c.feed_time_limit;
    UpdateEnv e = env();
    const size_t before = lines().size();
    std::jthread task([&e](std::stop_token stop) {
      self_update_task(e, stop, SelfUpdateTiming{.first_wait = 0ms, .period = 1h});
    });
    ASSERT_TRUE(test::eventually([this] { return !reports().empty(); }));
    task.request_stop();
    task.join();
    auto all = lines();
    std::vector<std::string> failures;
    for (size_t i = before; i < all.size(); ++i)
      if (all[i].starts_with("self-update failed: ")) failures.push_back(all[i]);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find(c.said), std::string::npos) << failures[0];
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_TRUE(reports()[0].ends_with(" [held]"));
    EXPECT_FALSE(flags_->updating_launcher.load());
    EXPECT_FALSE(flags_->self_update_running.load());
    EXPECT_EQ(read_file(exe_), "OLD");
    host_.clear_faults(c.path);
  }
}

// Closing the launcher ends an attempt whatever its host does, so the launcher does not wait
// for it at exit: no failure is reported, and the flag is free again.
TEST_F(SelfUpdateTest, TheLauncherClosingEndsTheRequestsUnderWay) {
  const struct {
    const char* name;
    std::string path;
    test::FileFaults faults;
  } cases[] = {
      {"the feed, silent before its headers", "launcher/latest.json", {.head_stall = -1ms}},
      {"the bundle, silent after a few bytes",
       "launcher/zern-launcher-0.3.0.tar.gz",
       {.stall = -1ms, .stall_after = 10}},
  };
  // Nothing but the stop ends these: the pace's limits are an hour away.
  pace_ = {.min_bytes_per_second = 0, .window = 1h, .overall = 1h};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.clear_requests();
    host_.set_faults(c.path, c.faults);
    UpdateEnv e = env();
    std::stop_source closing;
    test::ScopedWorker task(
        [&] { self_update_task(e, closing.get_token(), {.first_wait = 0ms, .period = 1h}); },
        [&] {
          closing.request_stop();
          host_.release_stalls();
        });
    ASSERT_TRUE(
        test::eventually([&] { return !host_.server().requests_to("/" + c.path).empty(); }));
    closing.request_stop();
    // The requests look at the stop several times a second; only a request that waits for
    // its host reaches the minute.
    ASSERT_TRUE(task.returns_within(60s)) << "the update outlived the launcher";
    task.join();
    EXPECT_EQ(lines().back(), "self-update stopped: the launcher is closing");
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(flags_->updating_launcher.load());
    EXPECT_FALSE(flags_->self_update_running.load());
    EXPECT_EQ(read_file(exe_), "OLD");
    host_.clear_faults(c.path);
  }
}

// The page's update commands run as the launcher's tasks: closing the launcher ends their feed
// request (and, through the same environment, the bundle download of install_update). Only the
// stop can give "Остановлено" here: left alone, the feed's time limit would end the command
// with another error.
TEST_F(SelfUpdateTest, TheUpdateCommandsEndWhenTheLauncherCloses) {
  test::ScopedEnv ca("ZERN_TEST_CA_FILE", test::TestCa::get().ca_cert.string());
  host_.set_faults("launcher/latest.json", {.head_stall = -1ms});
  // Nothing but the update host may be reached.
  auto app = test::make_test_app(build_http_client("https://127.0.0.1:9"), dir_ / "data");
  test::RecordingShell shell;
  shell.plugins = json{{"updater", {{"endpoints", json::array({feed_})}, {"pubkey", pubkey_}}}};
  CommandOutcome outcome{true, nullptr};
  {
    ThreadOwner tasks;
    tasks.spawn([&] { outcome = run_command(*app, shell, tasks, "check_update", json::object()); });
    ASSERT_TRUE(test::eventually(
        [&] { return !host_.server().requests_to("/launcher/latest.json").empty(); }));
    tasks.request_stop();
    ASSERT_TRUE(tasks.join_all(std::chrono::steady_clock::now() + 120s))
        << "the command outlived the launcher";
  }
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value, "Остановлено");
  EXPECT_FALSE(app->flags->updating_launcher.load());
}

TEST_F(SelfUpdateTest, ProgressLinesAtMostEveryTwoSeconds) {
  ManualClock clock;
  ProgressLines progress(clock, clock());
  const struct {
    std::chrono::milliseconds advance;
    uint64_t chunk;
    std::optional<uint64_t> total;
  } chunks[] = {{500ms, 100, 1000},      {1400ms, 100, 1000}, {100ms, 100, 1000},
                {1900ms, 100, 1000},     {100ms, 100, 1000},  {5s, 100, std::nullopt},
                {0ms, 100, std::nullopt}};
  for (const auto& c : chunks) {
    clock.advance(c.advance);
    progress.on_chunk(c.chunk, c.total);
  }
  EXPECT_EQ(lines(), (std::vector<std::string>{"download 300/1000 bytes", "download 500/1000 bytes",
                                               "download 600 bytes"}));

  // A clock that reads earlier than the last line counts as no time, and the count saturates.
  ProgressLines saturating(clock, clock() + 10s);
  saturating.on_chunk(UINT64_MAX - 5, std::nullopt);
  clock.advance(13s);
  saturating.on_chunk(100, std::nullopt);
  EXPECT_EQ(lines().back(), "download 18446744073709551615 bytes");
  EXPECT_EQ(lines().size(), 4u);
}

TEST_F(SelfUpdateTest, AnAttemptLogsProgressOfASlowDownload) {
  // Every reading of the clock is three seconds later: however the bytes come in chunks, each
  // chunk is far enough from the last line for one of its own.
  ManualClock clock;
  UpdateEnv e = env();
  e.clock = [clock] {
    clock.advance(3s);
    return clock();
  };
  EXPECT_FALSE(self_update_attempt(e).error);
  size_t progress = 0;
  for (const auto& line : lines())
    if (line.starts_with("download ") && line.ends_with(" bytes")) {
      ++progress;
      EXPECT_NE(line.find('/'), std::string::npos) << "Content-Length known: " << line;
    }
  EXPECT_GE(progress, 1u);
  EXPECT_EQ(restarts_.load(), 1);
}

}  // namespace
}  // namespace zern
