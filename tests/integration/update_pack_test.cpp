/*
 * Tests update_pack through UpdatePackTest::update, which validates the server id first, in an App
 * whose Java and game-install steps are counting callbacks. on_java_ runs test code in the middle
 * of an update, while the server's entry is in running_ops. Each event records entry_present at
 * the moment it was sent, which shows whether that entry existed then. The tests cover refused
 * calls and folders, two servers updating at once, the order of progress events, the logged Java
 * path, and failures.
 */
#include "pack/update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "app/app.h"
#include "integration/update_pack_support.h"
#include "pack/install_record.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Event;
using test::ok;
using test::read_file;
using test::TempDir;
using test::UpdatePackTest;
using test::user_text;

// Each refused call returns a Message error with the given user text. It must leave the log, the
// events, running_ops and the Java step untouched, and the host gets no request.
TEST_F(UpdatePackTest, RefusedCallsLeaveNoTrace) {
  struct Case {
    const char* name;
    std::string server;
    std::function<void(App&)> prepare;
    std::string text;
  };
  // Registered under OpKey::update("tfg") to create the "already updating" case; the refusal must
  // not cancel it.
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
    // Publishing on every pass restores the cached release that the "no cached release" case
    // clears.
    publish_small();
    // The cases share one fixture, so the flag and the registry are reset before each prepare
    // step.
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

// When the instance folder or the runtime folder is a symlink to a directory outside the data
// folder, the update is refused without logging, events, a registry entry, any write into the
// target or any host request.
TEST_F(UpdatePackTest, RefusedFoldersLeaveNoTrace) {
  publish_small();
  TempDir elsewhere;
  for (const char* folder : {"instances/tfg", "runtime"}) {
    SCOPED_TRACE(folder);
    fs::remove_all(data_ / "instances");
    fs::remove_all(data_ / "runtime");
    // The parent must exist for create_symlink to place the link.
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

// "rpg" gets the same release as "tfg".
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
  // Each update has its own control object.
  EXPECT_NE(inside["tfg"], inside["rpg"]);
  int done = 0;
  for (const Event& e : events()) done += e.phase == "done";
  EXPECT_EQ(done, 2);
  EXPECT_EQ(read_file(data_ / "instances/rpg/mods/a.jar"), "a-1.0.0");
}

// The first event is "pack" with the entry present, and "done" comes last, after the entry is
// removed. Every stage event has done and speed at 0.
TEST_F(UpdatePackTest, SuccessSendsTheStagesAndDoneAfterTheEntryIsGone) {
  PackLatest release = publish_small("1.0.0");
  std::shared_ptr<UpdateControl> seen_control;
  // The control in running_ops must be the same object the sync receives.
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
  // "java_path=-" means no Java path is configured.
  EXPECT_EQ(pack_log_lines(),
            (std::vector<std::string>{"update start server=tfg version=1.0.0 java_path=-",
                                      "update done server=tfg version=1.0.0"}));
}

// A configured empty path logs "java_path=" with nothing after it, which keeps it apart from an
// unset path's "-".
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
    // Each run appends a start line and a done line, so the start line is second from the end.
    EXPECT_EQ(pack_log_lines().at(pack_log_lines().size() - 2),
              "update start server=tfg version=1.0.0 " + tail);
    EXPECT_EQ(seen, java_path);
  }
}

TEST_F(UpdatePackTest, FailureSendsStoppedLogsTheErrorAndRepliesWithItsText) {
  publish_small();
  on_java_ = [](const SyncInputs&) -> Status {
    // The error's text becomes the user text and is logged as "pack: " plus that text at ERROR
    // level.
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
  // A manifest URL with nothing published behind it fails with a Net error before the Java step,
  // so only "pack" and "stopped" are sent.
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

}  // namespace
}  // namespace zern
