#include "pack/update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/user_text.h"
#include "base/paths.h"
#include "fake_network/download_host.h"
#include "fake_network/fake_server.h"
#include "log/log.h"
#include "pack/install_record.h"
#include "pack/sync.h"
#include "support/bytes.h"
#include "support/conditions.h"
#include "support/recording_shell.h"
#include "support/scoped_worker.h"
#include "support/signed_pack.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DownloadHost;
using test::eventually;
using test::FileFaults;
using test::ok;
using test::PackPublisher;
using test::PackSpec;
using test::pattern_bytes;
using test::read_file;
using test::TempDir;

std::string user_text(const Status& status) {
  return error_to_user_text(status.error()).get<std::string>();
}

struct Event {
  std::string server;
  std::string phase;
  nlohmann::json payload;
  bool entry_present = false;  // the server's registry entry, when the event was sent
};

class UpdatePackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_log_state();
    data_ = dir_ / "data";
    fs::create_directories(data_);
    ASSERT_TRUE(ok(open_log_file(data_)));
    api_.get("/api/v1/servers", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("[]", "application/json");
    });
    api_.start();
    AppSeams seams = test::test_seams();
    seams.pack_signing_key = pub_.key().public_base64();
    seams.runtime_steps = RuntimeSteps{
        .ensure_java = [this](const SyncInputs& in, uint32_t) -> Result<fs::path> {
          ++java_calls_;
          if (on_java_) TRY(on_java_(in));
          return fs::path("/usr/bin/java");
        },
        .install_game = [this](const SyncInputs&, const fs::path&, const Manifest&,
                               const std::string&) -> Status {
          ++game_calls_;
          return {};
        },
    };
    app_ = test::make_test_app(build_api_client(api_.url(), client_), data_,
                               test::test_settings(api_.url(), data_), std::move(seams));
    app_->known_servers.lock()->insert("tfg");
    shell_.on_emit = [this](const std::string& event, const nlohmann::ordered_json& payload) {
      ASSERT_EQ(event, "pack-progress");
      Event e{payload.at("server"), payload.at("phase"), payload, false};
      e.entry_present = app_->running_ops.lock()->contains(OpKey::update(e.server));
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
      changed_.notify_all();
    };
  }

  // The command's way: the server id is checked, then the pack updated.
  Status update(std::string_view server) {
    ServerId id = TRY(app_->server_directory().validate_server(server));
    return update_pack(app_->pack_update_state(shell_), id);
  }

  void TearDown() override {
    app_.reset();
    reset_log_state();
  }

  // Publishes a release of "tfg" and caches it as the server list would.
  PackLatest publish(PackSpec spec, const std::string& name = "manifest.json") {
    PackLatest release = pub_.publish(spec, name);
    app_->pack_latest.lock()->insert_or_assign("tfg", release);
    return release;
  }
  PackLatest publish_small(const std::string& version = "1.0.0") {
    PackSpec spec;
    spec.version = version;
    spec.files = {pub_.file("mods/a.jar", "a-" + version), pub_.file("config/b.cfg", "b")};
    return publish(spec, "v" + version + ".json");
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const Event& e : events()) out.push_back(e.phase);
    return out;
  }
  bool wait_for_phase(const std::string& phase) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] {
      for (const Event& e : events_)
        if (e.phase == phase) return true;
      return false;
    });
  }
  std::string log_text() { return read_file(data_ / "logs/launcher.log"); }
  std::vector<std::string> pack_log_lines() {
    std::vector<std::string> out;
    std::string text = log_text();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (line.find(" [pack] ") != std::string::npos)
        out.push_back(line.substr(line.find("| ") + 2));
      start = end + 1;
    }
    return out;
  }
  std::shared_ptr<UpdateControl> control_of(const std::string& server) {
    auto ops = app_->running_ops.lock();
    auto it = ops->find(OpKey::update(server));
    return it == ops->end() ? nullptr : it->second;
  }
  fs::path instance() { return data_ / "instances/tfg"; }

  TempDir dir_;
  fs::path data_;
  DownloadHost host_;
  PackPublisher pub_{host_};
  test::FakeServer api_;
  // A stall window of an hour: a silent host is ended by what a test does, never by the time
  // a loaded machine took.
  std::shared_ptr<const HttpClient> client_ = std::make_shared<const HttpClient>(
      HttpClient::Options{"ZERN-Test/1", test::TestCa::get().ca_cert, 5, 3600});
  test::RecordingShell shell_;
  std::unique_ptr<App> app_;
  std::function<Status(const SyncInputs&)> on_java_;
  std::atomic<int> java_calls_{0};
  std::atomic<int> game_calls_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

TEST_F(UpdatePackTest, RefusedCallsLeaveNoTrace) {
  struct Case {
    const char* name;
    std::string server;
    std::function<void(App&)> prepare;
    std::string text;
  };
  auto blocker = std::make_shared<UpdateControl>();
  const std::vector<Case> cases = {
      {"malformed id", "no such/id", nullptr, "Некорректный идентификатор сервера"},
      {"id the network does not list", "nope", nullptr, "Неизвестный сервер"},
      {"game running", "tfg", [](App& app) { app.flags->game_running = true; },
       "Сначала выйди из игры"},
      {"no cached release", "tfg", [](App& app) { app.pack_latest.lock()->clear(); },
       "Данные о сборке устарели. Перезапусти лаунчер и попробуй снова."},
      {"already updating", "tfg",
       [&](App& app) { insert_running_op(*app.running_ops.lock(), OpKey::update("tfg"), blocker); },
       "Уже обновляется"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish_small();
    app_->flags->game_running = false;
    app_->running_ops.lock()->clear();
    if (c.prepare) c.prepare(*app_);
    std::string log_before = log_text();
    auto ops_before = app_->running_ops.copy();

    Status result = update(c.server);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Message);
    EXPECT_EQ(user_text(result), c.text);
    EXPECT_EQ(log_text(), log_before);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(app_->running_ops.copy(), ops_before);
    EXPECT_EQ(java_calls_.load(), 0);
  }
  // The running update's control is left as it was.
  EXPECT_FALSE(blocker->cancelled.load());
  EXPECT_EQ(host_.requests().size(), 0u);
}

TEST_F(UpdatePackTest, RefusedFoldersLeaveNoTrace) {
  publish_small();
  TempDir elsewhere;
  for (const char* folder : {"instances/tfg", "runtime"}) {
    SCOPED_TRACE(folder);
    fs::remove_all(data_ / "instances");
    fs::remove_all(data_ / "runtime");
    fs::create_directories((data_ / folder).parent_path());
    fs::create_symlink(elsewhere.path(), data_ / folder);
    std::string log_before = log_text();

    Status result = update("tfg");
    ASSERT_FALSE(result);
    EXPECT_EQ(log_text(), log_before);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(app_->running_ops.lock()->empty());
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  }
  EXPECT_EQ(host_.requests().size(), 0u);
}

TEST_F(UpdatePackTest, UpdatesOfDifferentServersRunSideBySide) {
  publish_small();
  app_->known_servers.lock()->insert("rpg");
  PackLatest release = app_->pack_latest.lock()->at("tfg");
  app_->pack_latest.lock()->insert_or_assign("rpg", release);
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<UpdateControl>> inside;
  // Each holds on until both are inside their sync at once.
  on_java_ = [&](const SyncInputs& in) -> Status {
    std::unique_lock lock(m);
    inside[in.server] = in.control;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return inside.size() == 2; }));
    return {};
  };
  Status results[2];
  std::thread a([&] { results[0] = update("tfg"); });
  std::thread b([&] { results[1] = update("rpg"); });
  a.join();
  b.join();
  EXPECT_TRUE(ok(results[0]));
  EXPECT_TRUE(ok(results[1]));
  ASSERT_EQ(inside.size(), 2u);
  EXPECT_NE(inside["tfg"], inside["rpg"]);
  int done = 0;
  for (const Event& e : events()) done += e.phase == "done";
  EXPECT_EQ(done, 2);
  EXPECT_EQ(read_file(data_ / "instances/rpg/mods/a.jar"), "a-1.0.0");
}

TEST_F(UpdatePackTest, SuccessSendsTheStagesAndDoneAfterTheEntryIsGone) {
  PackLatest release = publish_small("1.0.0");
  std::shared_ptr<UpdateControl> seen_control;
  on_java_ = [&](const SyncInputs& in) -> Status {
    seen_control = control_of("tfg");
    EXPECT_EQ(seen_control, in.control);
    // Some progress is reported while the update runs.
    EXPECT_TRUE(wait_for_phase("progress"));
    return {};
  };

  ASSERT_TRUE(ok(update("tfg")));
  std::vector<Event> got = events();
  // Nothing can follow the final event: the ticker is gone with the update.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events().size(), got.size());

  std::vector<std::string> stages;
  for (const Event& e : got) {
    if (e.phase != "progress") {
      stages.push_back(e.phase);
      EXPECT_EQ(e.payload["done"], 0) << e.phase;
      EXPECT_EQ(e.payload["speed"], 0) << e.phase;
    }
    EXPECT_EQ(e.server, "tfg");
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"pack", "java", "runtime", "done"}));
  ASSERT_EQ(got.back().phase, "done");
  EXPECT_FALSE(got.back().entry_present);
  EXPECT_TRUE(got.front().entry_present);
  // Progress comes only between "pack" and the final event.
  EXPECT_EQ(got.front().phase, "pack");
  ASSERT_NE(seen_control, nullptr);
  EXPECT_GT(seen_control->total.load(), 0u);
  EXPECT_EQ(app_->running_ops.lock()->size(), 0u);
  EXPECT_EQ(java_calls_.load(), 1);
  EXPECT_EQ(game_calls_.load(), 1);

  EXPECT_EQ(read_file(instance() / "mods/a.jar"), "a-1.0.0");
  EXPECT_EQ(read_installed(instance()).manifest_sha256, release.manifest_sha256);
  EXPECT_EQ(pack_log_lines(),
            (std::vector<std::string>{"update start server=tfg version=1.0.0 java_path=-",
                                      "update done server=tfg version=1.0.0"}));
}

TEST_F(UpdatePackTest, StartLineShowsTheConfiguredJavaPath) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "java_path=-"},
      {"", "java_path="},
      {"/usr/lib/jvm/java-17/bin/java", "java_path=/usr/lib/jvm/java-17/bin/java"},
  };
  std::optional<std::string> seen;
  on_java_ = [&](const SyncInputs& in) -> Status {
    seen = in.java_path;
    return {};
  };
  publish_small();
  for (const auto& [java_path, tail] : cases) {
    SCOPED_TRACE(tail);
    app_->current_settings.lock()->java_path = java_path;
    ASSERT_TRUE(ok(update("tfg")));
    EXPECT_EQ(pack_log_lines().at(pack_log_lines().size() - 2),
              "update start server=tfg version=1.0.0 " + tail);
    EXPECT_EQ(seen, java_path);
  }
}

TEST_F(UpdatePackTest, FailureSendsStoppedLogsTheErrorAndRepliesWithItsText) {
  publish_small();
  on_java_ = [](const SyncInputs&) -> Status {
    return fail(LauncherError::message("Не удалось установить Java"));
  };

  Status result = update("tfg");
  ASSERT_FALSE(result);
  EXPECT_EQ(user_text(result), "Не удалось установить Java");
  std::vector<std::string> stages;
  for (const Event& e : events())
    if (e.phase != "progress") stages.push_back(e.phase);
  EXPECT_EQ(stages, (std::vector<std::string>{"pack", "java", "stopped"}));
  EXPECT_FALSE(events().back().entry_present);
  EXPECT_EQ(events().back().phase, "stopped");
  EXPECT_EQ(app_->running_ops.lock()->size(), 0u);
  std::vector<std::string> lines = pack_log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "pack: Не удалось установить Java");
  EXPECT_NE(log_text().find("ERROR [pack]"), std::string::npos);

  // A failure in the first moments: "pack" and "stopped" only.
  events_.clear();
  PackLatest broken = publish_small("2.0.0");
  broken.manifest_url = host_.url("missing.json");
  app_->pack_latest.lock()->insert_or_assign("tfg", broken);
  result = update("tfg");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Net);
  stages.clear();
  for (const Event& e : events())
    if (e.phase != "progress") stages.push_back(e.phase);
  EXPECT_EQ(stages, (std::vector<std::string>{"pack", "stopped"}));
}

TEST_F(UpdatePackTest, CancelDuringDownloadsStopsAndKeepsThePreviousInstall) {
  publish_small("1.0.0");
  ASSERT_TRUE(ok(update("tfg")));
  events_.clear();
  host_.clear_requests();

  // Twelve files that fall silent part-way: eight start, the rest wait for a free slot, which
  // none of the eight gives up before the cancel.
  PackSpec spec;
  spec.version = "2.0.0";
  FileFaults slow;
  slow.throttle_chunk = 8 * 1024;
  slow.stall = -1ms;
  slow.stall_after = 16 * 1024;
  for (int i = 0; i < 12; ++i) {
    spec.files.push_back(
        pub_.file(fmt::format("mods/slow{:02}.jar", i), pattern_bytes(256 * 1024, 10 + i)));
    host_.set_faults(PackPublisher::blob_path(spec.files.back().sha256), slow);
  }
  publish(spec, "v2.json");

  Status result;
  test::ScopedWorker updating([&] { result = update("tfg"); }, [&] { host_.stop(); });
  ASSERT_TRUE(eventually([&] {
    auto control = control_of("tfg");
    return control && control->done.load() > 0;
  }));
  auto control = control_of("tfg");
  pause_update(app_->running_ops, "tfg");
  EXPECT_TRUE(control->paused.load());
  // Cancelling a paused update stops it without resuming first.
  cancel_update(app_->running_ops, "tfg");
  EXPECT_FALSE(control->paused.load());
  EXPECT_TRUE(control->cancelled.load());
  updating.join();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Stopped);
  EXPECT_EQ(user_text(result), "Остановлено");
  std::vector<Event> got = events();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().phase, "stopped");
  EXPECT_FALSE(got.back().entry_present);
  for (const Event& e : got) EXPECT_NE(e.phase, "java");
  EXPECT_EQ(java_calls_.load(), 1);  // the first update's only
  // No transfer started after the cancel.
  for (int i = 8; i < 12; ++i)
    EXPECT_EQ(host_.request_count(PackPublisher::blob_path(spec.files[i].sha256)), 0u) << i;
  // The records still describe the previous install.
  EXPECT_EQ(read_installed(instance()).version, "1.0.0");
  EXPECT_EQ(read_manifest(instance())->version, "1.0.0");
  std::vector<std::string> lines = pack_log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with("Остановлено")) << lines.back();
  // Nothing follows the final event.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events().size(), got.size());
}

TEST_F(UpdatePackTest, CancelEndsTheUpdateAtOnceWhateverTheHostDoes) {
  struct Case {
    const char* name;
    bool manifest;  // the fault is on the manifest, else on the pack file
    FileFaults faults;
  } cases[] = {
      {"manifest silent before its headers", true, {.head_stall = -1ms}},
      {"pack file silent after its headers", false, {.stall = -1ms}},
      {"pack file silent after one byte", false, {.stall = -1ms, .stall_after = 1}},
      {"pack file at one byte an hour", false, {.throttle_chunk = 1, .throttle_delay = 1h}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t seed = static_cast<uint32_t>(&c - cases);
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    PackSpec spec;
    spec.version = fmt::format("3.{}", seed);
    spec.files = {pub_.file("mods/big.jar", pattern_bytes(64 * 1024, 100 + seed))};
    std::string manifest = fmt::format("cancel{}.json", seed);
    publish(spec, manifest);
    std::string faulty = c.manifest ? manifest : PackPublisher::blob_path(spec.files[0].sha256);
    host_.set_faults(faulty, c.faults);

    Status result;
    // Should the cancel not end it, stopping the host does.
    test::ScopedWorker updating([&] { result = update("tfg"); }, [&] { host_.stop(); });
    ASSERT_TRUE(eventually([&] { return !host_.server().requests_to("/" + faulty).empty(); }));
    if (c.faults.stall_after > 0 || c.faults.throttle_chunk > 0) {
      // Right after a byte arrived, so the next one is as far away as it gets.
      ASSERT_TRUE(eventually([&] {
        auto control = control_of("tfg");
        return control && control->done.load() > 0;
      }));
    }
    size_t requests_at_cancel = host_.server().requests().size();
    cancel_update(app_->running_ops, "tfg");
    // The flags are looked at several times a second; a minute is only ever reached by an
    // update that waits for its host (whose next byte is an hour away, and whose stall
    // window is an hour long for this client).
    ASSERT_TRUE(updating.returns_within(60s)) << "the cancel did not end the update";
    updating.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Stopped) << result.error().display();
    EXPECT_EQ(user_text(result), "Остановлено");
    std::vector<Event> got = events();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().phase, "stopped");
    EXPECT_FALSE(got.back().entry_present);
    for (const Event& e : got) EXPECT_NE(e.phase, "java");
    // Nothing further: no retry, no other transfer, no event.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host_.server().requests().size(), requests_at_cancel);
    EXPECT_EQ(events().size(), got.size());
    EXPECT_EQ(java_calls_.load(), 0);
  }
}

TEST_F(UpdatePackTest, CancelWithNothingLeftToTransferCompletes) {
  publish_small();
  on_java_ = [&](const SyncInputs& in) -> Status {
    cancel_update(app_->running_ops, in.server);
    EXPECT_TRUE(in.control->cancelled.load());
    return {};
  };
  ASSERT_TRUE(ok(update("tfg")));
  EXPECT_EQ(events().back().phase, "done");
  EXPECT_EQ(game_calls_.load(), 1);
}

TEST_F(UpdatePackTest, ASecondCallWhileRunningIsRefusedAndTheFirstGoesOn) {
  publish_small();
  Status second;
  size_t events_before = 0;
  on_java_ = [&](const SyncInputs&) -> Status {
    events_before = events().size();
    second = update("tfg");
    return {};
  };
  ASSERT_TRUE(ok(update("tfg")));
  ASSERT_FALSE(second);
  EXPECT_EQ(user_text(second), "Уже обновляется");
  EXPECT_EQ(java_calls_.load(), 1);
  std::vector<Event> got = events();
  // The refused call sent nothing: "pack" and "done" appear once each.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const Event& e) { return e.phase == "pack"; }),
            1);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const Event& e) { return e.phase == "done"; }),
            1);
  EXPECT_EQ(pack_log_lines().size(), 2u);
}

TEST_F(UpdatePackTest, OfTwoConcurrentCallsExactlyOneRuns) {
  publish_small();
  std::mutex m;
  std::condition_variable cv;
  int refused = 0;
  // The one that runs holds on until the other has been refused (or a long time passed).
  on_java_ = [&](const SyncInputs&) -> Status {
    std::unique_lock lock(m);
    cv.wait_for(lock, 10s, [&] { return refused > 0; });
    return {};
  };
  std::latch start(2);
  Status results[2];
  auto call = [&](int i) {
    start.arrive_and_wait();
    results[i] = update("tfg");
    if (!results[i]) {
      std::lock_guard lock(m);
      ++refused;
      cv.notify_all();
    }
  };
  std::thread a(call, 0), b(call, 1);
  a.join();
  b.join();
  int succeeded = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
  EXPECT_EQ(succeeded, 1);
  for (const Status& r : results) {
    if (!r) {
      EXPECT_EQ(user_text(r), "Уже обновляется");
    }
  }
  EXPECT_EQ(java_calls_.load(), 1);
  EXPECT_EQ(app_->running_ops.lock()->size(), 0u);
}

TEST_F(UpdatePackTest, ControlsReachOnlyTheEntryNamedByteForByte) {
  auto update = std::make_shared<UpdateControl>();
  auto prep = std::make_shared<UpdateControl>();
  {
    auto ops = app_->running_ops.lock();
    insert_running_op(*ops, OpKey::update("tfg"), update);
    insert_running_op(*ops, OpKey::launch_prep("tfg"), prep);
  }
  // No entry: nothing changes.
  for (const char* other : {"TFG", "tfg ", "rpg", "", "@prep:"}) {
    pause_update(app_->running_ops, other);
    cancel_update(app_->running_ops, other);
    resume_update(app_->running_ops, other);
  }
  EXPECT_FALSE(update->paused.load() || update->cancelled.load());
  EXPECT_FALSE(prep->paused.load() || prep->cancelled.load());

  pause_update(app_->running_ops, "tfg");
  EXPECT_TRUE(update->paused.load());
  resume_update(app_->running_ops, "tfg");
  EXPECT_FALSE(update->paused.load());
  pause_update(app_->running_ops, "tfg");
  cancel_update(app_->running_ops, "tfg");
  EXPECT_FALSE(update->paused.load());
  EXPECT_TRUE(update->cancelled.load());
  EXPECT_FALSE(prep->cancelled.load());

  cancel_update(app_->running_ops, "@prep:tfg");
  EXPECT_TRUE(prep->cancelled.load());
  EXPECT_EQ(app_->running_ops.lock()->size(), 2u);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(pack_log_lines().size(), 0u);
}

}  // namespace
}  // namespace zern
