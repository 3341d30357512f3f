#include "pack/update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "fake_network/download_host.h"
#include "integration/update_pack_support.h"
#include "pack/install_record.h"
#include "support/bytes.h"
#include "support/conditions.h"
#include "support/scoped_worker.h"
#include "support/signed_pack.h"
#include "support/test_support.h"

namespace zern {
namespace {

using namespace std::chrono_literals;
using test::Event;
using test::eventually;
using test::FileFaults;
using test::ok;
using test::PackPublisher;
using test::PackSpec;
using test::pattern_bytes;
using test::UpdatePackTest;
using test::user_text;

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
