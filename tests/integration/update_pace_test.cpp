#include "update/bundle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zern {
namespace {

// The pace on a clock the test moves: a minimum rate over each window, measured over the time
// a look covers, and a limit for the whole download.
TEST(BundlePaceTest, AMinimumRateOverEachWindowAndAnOverallLimit) {
  using namespace std::chrono_literals;
  const BundlePace pace{.min_bytes_per_second = 1'000, .window = 10s, .overall = 60s};
  struct Sample {
    std::chrono::milliseconds at;
    uint64_t received;
  };
  std::vector<Sample> trickle;  // a byte every 0.9 s: never silent for long
  for (int i = 1; i <= 12; ++i) trickle.push_back({i * 900ms, static_cast<uint64_t>(i)});
  std::vector<Sample> steady;  // the rate exactly, to the overall limit
  for (int i = 1; i <= 6; ++i) steady.push_back({i * 10s, static_cast<uint64_t>(i) * 10'000});
  const std::string slow = "the update download is too slow";
  const struct {
    const char* name;
    std::vector<Sample> samples;
    std::string broken;  // what the last look says; empty: nothing
  } cases[] = {
      {"nothing yet, within the first window", {{0ms, 0}, {9'999ms, 0}}, ""},
      {"a window without a byte", {{10s, 0}}, slow},
      {"a byte every 0.9 s", trickle, slow},
      {"the rate exactly", {{10s, 10'000}, {20s, 20'000}}, ""},
      {"a byte short", {{10s, 9'999}}, slow},
      {"a fast window does not pay for a slow one", {{10s, 50'000}, {20s, 59'999}}, slow},
      {"a late look over 25 s, short", {{25s, 24'999}}, slow},
      {"a late look over 25 s, enough", {{25s, 25'000}}, ""},
      {"the rate kept, to the overall limit", steady, "the update download took longer than 60 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    PaceWatch watch(pace, start);
    std::optional<std::string> said;
    for (size_t i = 0; i < c.samples.size(); ++i) {
      said = watch.check(c.samples[i].received, start + c.samples[i].at);
      if (i + 1 < c.samples.size()) {
        ASSERT_FALSE(said) << i << ": " << *said;
      }
    }
    if (c.broken.empty()) {
      EXPECT_FALSE(said) << *said;
    } else {
      ASSERT_TRUE(said);
      EXPECT_TRUE(said->starts_with(c.broken)) << *said;
    }
  }
}

}  // namespace
}  // namespace zern
