/*
 * Checks pack-progress reporting: the JSON payload's key order and range, the stage events, the
 * ProgressTicker thread and RateMeter's smoothing. The ticker sends the shared UpdateControl
 * counters every period until it is stopped or cancelled. Recorder wraps a RecordingShell and
 * counts emits under a mutex, so tests wait for the ticker's events instead of sleeping fixed
 * times.
 */
#include "pack/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "support/recording_shell.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PackProgress, PayloadKeysInOrder) {
  // The fields are server, phase, done, total, speed. The ordered JSON keeps that order, so the
  // dump can be compared as a string.
  PackProgress p{"tfg", "progress", 10, 20, 30};
  EXPECT_EQ(pack_progress_json(p).dump(),
            R"({"server":"tfg","phase":"progress","done":10,"total":20,"speed":30})");
  PackProgress big{"s", "progress", std::numeric_limits<uint64_t>::max(), 0, 0};
  // done at the uint64 maximum must come back as the same unsigned value.
  EXPECT_EQ(pack_progress_json(big)["done"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
}

// The events sent to the window, with a wait for the ticker's next ones.
class Recorder {
 public:
  Recorder() {
    // on_emit runs on the ticker's thread. The count and the notify happen under the mutex, so a
    // waiter cannot miss an event.
    shell.on_emit = [this](const std::string&, const nlohmann::ordered_json&) {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  std::vector<nlohmann::ordered_json> payloads() {
    std::vector<nlohmann::ordered_json> out;
    for (auto& [event, payload] : shell.events()) {
      EXPECT_EQ(event, "pack-progress");
      out.push_back(payload);
    }
    return out;
  }
  // This reads the shell's own event list, not count_.
  size_t count() { return shell.events().size(); }
  bool wait_for_count(size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate also covers events that arrived before the wait began. It returns false after
    // 20 s, so a stuck ticker fails the test instead of hanging it.
    return changed_.wait_for(lock, 20s, [&] { return count_ >= n; });
  }

  test::RecordingShell shell;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t count_ = 0;
};

class TickerTest : public ::testing::Test {
 protected:
  Recorder recorder_;
  // These are the counters the ticker reads, shared between the test and the ticker thread.
  std::shared_ptr<UpdateControl> control_ = std::make_shared<UpdateControl>();
};

TEST_F(TickerTest, StageEventsCarryZeros) {
  for (const char* phase : {"pack", "java", "runtime", "done", "stopped"}) {
    emit_pack_phase(recorder_.shell, "tfg", phase);
  }
  auto payloads = recorder_.payloads();
  ASSERT_EQ(payloads.size(), 5u);
  for (const auto& p : payloads) {
    EXPECT_EQ(p["server"], "tfg");
    EXPECT_EQ(p["done"], 0);
    EXPECT_EQ(p["total"], 0);
    EXPECT_EQ(p["speed"], 0);
  }
  // The fourth phase in the loop is "done".
  EXPECT_EQ(payloads[3]["phase"], "done");
}

TEST_F(TickerTest, ReportsTheCountersUntilStopped) {
  control_->done = 4096;
  control_->total = 8192;
  ProgressTicker ticker(recorder_.shell, "tfg", control_, 5ms);
  ASSERT_TRUE(recorder_.wait_for_count(1));
  // Pausing does not stop the ticker.
  control_->paused = true;
  control_->done = 8192;
  size_t seen = recorder_.count();
  // Waiting for two more events ensures that at least one of them read done after it became 8192;
  // an event in flight at the change may still carry 4096.
  ASSERT_TRUE(recorder_.wait_for_count(seen + 2));
  ticker.stop();
  size_t at_stop = recorder_.count();

  auto payloads = recorder_.payloads();
  EXPECT_EQ(payloads[0]["server"], "tfg");
  EXPECT_EQ(payloads[0]["phase"], "progress");
  EXPECT_EQ(payloads[0]["done"], 4096);
  EXPECT_EQ(payloads[0]["total"], 8192);
  // 4096 bytes over at least one 5 ms period gives a speed above zero.
  EXPECT_GT(payloads[0]["speed"].get<uint64_t>(), 0u);
  EXPECT_EQ(payloads.back()["done"], 8192);
  // The ticker has ended: nothing follows stop().
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(recorder_.count(), at_stop);
}

TEST_F(TickerTest, StopWakesTheSleepAndNothingIsSentBeforeTheFirstPeriod) {
  auto started = Clock::now();
  {
    // With an hour's period, stop must wake the sleeping thread. The elapsed-time bound fails the
    // test if it does not.
    ProgressTicker ticker(recorder_.shell, "tfg", control_, std::chrono::hours(1));
    ticker.stop();
    ticker.stop();  // a second stop is harmless
  }
  EXPECT_LT(Clock::now() - started, 10s);
  // Nothing is sent before the first period ends.
  EXPECT_EQ(recorder_.count(), 0u);
}

TEST_F(TickerTest, CancelEndsTheTickerWithoutAnotherEvent) {
  ProgressTicker ticker(recorder_.shell, "tfg", control_, 5ms);
  ASSERT_TRUE(recorder_.wait_for_count(1));
  control_->cancelled = true;
  // At most the event being sent at that moment may still arrive.
  size_t at_cancel = recorder_.count();
  std::this_thread::sleep_for(50ms);
  // An event that was already being sent may still arrive; the second check proves that the ticker
  // has ended.
  EXPECT_LE(recorder_.count(), at_cancel + 1);
  size_t later = recorder_.count();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorder_.count(), later);
}

// --- the smoothed rate ---

struct Sample {
  uint64_t done;
  std::chrono::nanoseconds at;  // since the meter started
  uint64_t speed;
};

struct RateCase {
  const char* name;
  std::vector<Sample> samples;
};

// The new sample gets weight 0.4 and the previous rate 0.6; for example, 2000 and 1000 give 1400.
double mix(double sample, double rate) {
  return 0.4 * sample + 0.6 * rate;
}
uint64_t blend(double sample, double rate) {
  // The cast truncates toward zero, as the meter's output does: 999.9 becomes 999.
  return static_cast<uint64_t>(mix(sample, rate));
}

TEST(RateMeter, Table) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // In the idle case, rates fall from 1000 to 600 to 360. In the drop case, done falls to 500,
  // which counts as zero bytes and gives 600. The next 1000 bytes, counted from 500, give 0.4 *
  // 1000 + 0.6 * 600 = 760.
  const std::vector<RateCase> cases = {
      {"the first sample is taken unblended", {{1000, 1s, 1000}}},
      {"later samples are blended 0.4 / 0.6", {{1000, 1s, 1000}, {3000, 2s, blend(2000, 1000)}}},
      {"fractions of a second count", {{1000, 500ms, 2000}}},
      {"an idle cycle falls to 60 percent",
       {{1000, 1s, 1000}, {1000, 2s, blend(0, 1000)}, {1000, 3s, blend(0, mix(0, 1000))}}},
      {"done going down counts as no bytes",
       {{1000, 1s, 1000}, {500, 2s, blend(0, 1000)}, {1500, 3s, blend(1000, mix(0, 1000))}}},
      {"a first cycle without bytes gives 0, the next sample is unblended",
       {{0, 1s, 0}, {2000, 2s, 2000}}},
      {"999.9 bytes per second are sent as 999", {{9999, 10s, 999}}},
      {"a rate of 2^64 or more is the largest value", {{kMax, 1ns, kMax}}},
      {"no time passed: sample 0, and the counter is still taken",
       {{500, 0s, 0}, {1500, 1s, 1000}}},
      {"an instant before the last one counts as no time",
       {{1000, 2s, 500}, {5000, 1s, blend(0, 500)}}},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh meter, and sample times are offsets from its start.
    Clock::time_point start = Clock::now();
    RateMeter meter(start);
    for (const Sample& s : c.samples) EXPECT_EQ(meter.sample(s.done, start + s.at), s.speed);
  }
}

}  // namespace
}  // namespace zern
