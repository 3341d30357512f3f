// The phases a transfer goes through, followed as it enters each one: pauses, a refused
// resume, redirects, and a cancel in every phase.
#include "integration/download_fixture.h"

#include <mutex>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "download/transfer_phase.h"
#include "support/scoped_worker.h"

namespace zern {
namespace {

#if ZERN_TEST_BUILD

namespace fs = std::filesystem;
using test::eventually;
using test::read_file;
using test::ScopedWorker;
using test::write_file;
using transfer::Phase;

// A phase entered, in the attempt it was entered in.
struct Step {
  Phase phase;
  int attempt;
  bool operator==(const Step&) const = default;
};

void PrintTo(const Step& step, std::ostream* out) {
  static constexpr const char* kNames[] = {"Waiting",     "Sending", "Receiving", "Held",
                                           "Redirecting", "Placing", "Done"};
  *out << kNames[static_cast<int>(step.phase)] << "/" << step.attempt;
}

// Where the one file of a row comes from.
enum class Source {
  File,          // served whole, in many pieces
  TooLongPart,   // a temporary file longer than the file, for an item of unknown size: 416
  HttpsToHttp,   // a redirect that would leave https
  HttpsToHttps,  // a redirect that stays on https
  BusyPart,      // its temporary file is written by another download of this process
  PartPastCap,   // a temporary file longer than the cap, for an item without a size
};

// The cap of an item without a size in this suite: above the file, below a PartPastCap.
constexpr uint64_t kCap = 2 << 20;

struct Row {
  const char* name;
  Source source = Source::File;
  // The job pauses (or cancels) as the transfer first enters this phase, on the transfer's
  // thread, so a row never races the transfer. A row that pauses and does not cancel resumes once
  // the transfer is held.
  std::optional<Phase> pause_at = std::nullopt;
  std::optional<Phase> cancel_at = std::nullopt;
  std::vector<Step> steps = {};
  std::optional<ErrorKind> error = std::nullopt;  // none: the file is placed
};

constexpr auto S = Phase::Sending;
constexpr auto R = Phase::Receiving;
constexpr auto H = Phase::Held;
constexpr auto D = Phase::Redirecting;
constexpr auto P = Phase::Placing;
constexpr auto E = Phase::Done;

const Row kRows[] = {
    {.name = "pause while receiving",
     .pause_at = R,
     .steps = {{S, 1}, {R, 1}, {H, 1}, {R, 1}, {P, 1}, {E, 1}}},
    {.name = "416 to a resume: the next attempt starts from scratch",
     .source = Source::TooLongPart,
     .steps = {{S, 1}, {S, 2}, {R, 2}, {P, 2}, {E, 2}}},
    {.name = "redirect from https to http: refused in every attempt",
     .source = Source::HttpsToHttp,
     .steps = {{S, 1}, {D, 1}, {S, 2}, {D, 2}, {S, 3}, {D, 3}, {E, 3}},
     .error = ErrorKind::Net},
    {.name = "redirect within https: followed in the same attempt",
     .source = Source::HttpsToHttps,
     .steps = {{S, 1}, {D, 1}, {S, 1}, {R, 1}, {P, 1}, {E, 1}}},
    {.name = "cancel while waiting for the temporary file",
     .source = Source::BusyPart,
     .cancel_at = Phase::Waiting,
     .steps = {{Phase::Waiting, 0}, {E, 0}},
     .error = ErrorKind::Stopped},
    {.name = "cancel while sending",
     .cancel_at = S,
     .steps = {{S, 1}, {E, 1}},
     .error = ErrorKind::Stopped},
    {.name = "cancel while receiving",
     .cancel_at = R,
     .steps = {{S, 1}, {R, 1}, {E, 1}},
     .error = ErrorKind::Stopped},
    {.name = "cancel while held",
     .pause_at = R,
     .cancel_at = H,
     .steps = {{S, 1}, {R, 1}, {H, 1}, {E, 1}},
     .error = ErrorKind::Stopped},
    // The redirect's request is on its way before the loop sees the cancel.
    {.name = "cancel while redirecting",
     .source = Source::HttpsToHttps,
     .cancel_at = D,
     .steps = {{S, 1}, {D, 1}, {S, 1}, {E, 1}},
     .error = ErrorKind::Stopped},
    // A body that is whole is placed: a cancel takes effect only on the wire.
    {.name = "cancel while placing", .cancel_at = P, .steps = {{S, 1}, {R, 1}, {P, 1}, {E, 1}}},
    // No range is asked for a temporary file that cannot be the file's beginning: it is gone
    // before the request, and stays gone whatever becomes of the attempt.
    {.name = "temporary file past the cap: fetched from the start",
     .source = Source::PartPastCap,
     .steps = {{S, 1}, {R, 1}, {P, 1}, {E, 1}}},
    {.name = "temporary file past the cap: cancel while sending",
     .source = Source::PartPastCap,
     .cancel_at = S,
     .steps = {{S, 1}, {E, 1}},
     .error = ErrorKind::Stopped},
};

class DownloadPhaseTest : public DownloadTest {
 protected:
  ~DownloadPhaseTest() override { transfer::phase_watch = nullptr; }

  DownloadItem prepare(Source source) {
    const std::string bytes = test::pattern_bytes(1 << 20, 5);
    switch (source) {
      case Source::File:
      case Source::BusyPart:
        return serve("file.bin", bytes);
      case Source::TooLongPart: {
        DownloadItem item = serve("file.bin", bytes);
        item.size_unknown = true;
        write_file(part_path_for(item.dest), test::pattern_bytes((1 << 20) + 2'000, 9));
        return item;
      }
      case Source::PartPastCap: {
        DownloadItem item = serve("file.bin", bytes);
        item.size = 0;
        item.size_unknown = true;
        write_file(part_path_for(item.dest), test::pattern_bytes(kCap + 1, 9));
        return item;
      }
      case Source::HttpsToHttp:
      case Source::HttpsToHttps: {
        DownloadItem item = serve("file.bin", bytes);
        const std::string target = source == Source::HttpsToHttps
                                       ? host_.url("file.bin")
                                       : fmt::format("http://127.0.0.1:{}/file.bin", host_.port());
        const std::string route = source == Source::HttpsToHttps ? "to-https" : "to-http";
        host_.add_route("/" + route, [target](const httplib::Request&, httplib::Response& res) {
          res.set_redirect(target);
        });
        item.url = host_.url(route);
        return item;
      }
    }
    return {};
  }

  std::mutex mutex_;
  std::vector<Step> steps_;
};

TEST_F(DownloadPhaseTest, PhasesOfOneTransfer) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(base_);
    fs::create_directories(base_);
    control_.paused = false;
    control_.cancelled = false;
    steps_.clear();
    const DownloadItem item = prepare(row.source);
    const fs::path part = part_path_for(item.dest);
    if (row.source == Source::BusyPart) {
      ASSERT_TRUE(parts_.try_acquire(part));
    }
    transfer::phase_watch = [&](const DownloadItem&, Phase phase, int attempt) {
      std::lock_guard lock(mutex_);
      const bool first_time = std::ranges::find(steps_, phase, &Step::phase) == steps_.end();
      if (first_time && phase == row.pause_at) control_.paused = true;
      if (first_time && phase == row.cancel_at) control_.cancelled = true;
      steps_.push_back({phase, attempt});
    };
    auto entered = [&](Phase phase) {
      std::lock_guard lock(mutex_);
      return std::ranges::find(steps_, phase, &Step::phase) != steps_.end();
    };

    Status result;
    ScopedWorker worker([&] { result = run({item}, {.unsized_cap = kCap}); },
                        [&] { control_.cancelled = true; });
    if (row.pause_at && !row.cancel_at) {
      ASSERT_TRUE(eventually([&] { return entered(Phase::Held); }));
      control_.paused = false;
    }
    worker.join();
    transfer::phase_watch = nullptr;
    if (row.source == Source::BusyPart) parts_.release(part);

    EXPECT_EQ(steps_, row.steps);
    const std::optional<ErrorKind> error =
        result ? std::nullopt : std::optional(result.error().kind());
    EXPECT_EQ(error, row.error);
    if (row.error) {
      EXPECT_FALSE(fs::exists(item.dest));
    } else if (result) {
      EXPECT_EQ(read_file(item.dest), test::pattern_bytes(1 << 20, 5));
    }
    if (row.source == Source::PartPastCap) {
      EXPECT_FALSE(fs::exists(part));
    }
  }
}

#else

TEST(DownloadPhaseTest, PhasesAreWatchedOnlyInTheTestBuild) {
  GTEST_SKIP();
}

#endif

}  // namespace
}  // namespace zern
