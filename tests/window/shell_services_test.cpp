/*
 * Tests NativeServices, the bridge through which other threads send events and window requests to
 * the window. RecordingWindow implements WindowHandle and records each call, the thread each
 * delivery arrives on, and every event in each batch. emit and the window requests post work to
 * the GLib main context, so the tests pump it on their own thread with drain_posted or drain_until
 * before checking what arrived.
 */
#include <glib.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "shell/native_services.h"
#include "support/test_support.h"

namespace zern::shell {
namespace {

using nlohmann::json;

// Stands in for the window: records what reaches it and on which thread.
class RecordingWindow final : public WindowHandle {
 public:
  // Tests set alive_ to false to make the window report itself gone.
  bool alive() const override { return alive_; }
  void deliver_events(const nlohmann::ordered_json& batch) override {
    threads.push_back(std::this_thread::get_id());
    for (const auto& item : batch) events.push_back(item);
  }
  void bring_to_front() override { ++fronts; }
  void set_visible(bool visible) override { visibility.push_back(visible); }

  bool alive_ = true;
  std::vector<json> events;
  std::vector<std::thread::id> threads;
  int fronts = 0;
  std::vector<bool> visibility;
};

// Everything posted so far is a ready idle source: a few turns run it all.
void drain_posted() {
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
}

// Pumps without blocking until done or ten seconds pass, then turns ten more times so any extra
// deliveries would also show.
void drain_until(const std::function<bool()>& done) {
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
}

TEST(NativeServices, EventsFromManyThreadsReachTheWindowOnItsThreadInEmitOrder) {
  AssetScope scope;
  NativeServices services(scope);
  RecordingWindow window;
  services.attach(&window);

  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // 4 threads each emit 200 lines, 800 events in all, with no ordering between the threads.
        services.emit("game-log", json{{"thread", t}, {"line", i}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  drain_until([&] { return window.events.size() >= kThreads * kLines; });

  ASSERT_EQ(window.events.size(), static_cast<size_t>(kThreads * kLines));
  // next holds, for each thread, the line number expected next; lines must arrive in emit order
  // within each thread, while the threads may interleave.
  std::map<int, int> next;
  for (const auto& item : window.events) {
    // Each delivered item is an array of event name then payload.
    ASSERT_EQ(item[0], "game-log");
    const int t = item[1]["thread"];
    EXPECT_EQ(item[1]["line"], next[t]) << "thread " << t;
    next[t] = item[1]["line"].get<int>() + 1;
  }
  for (auto id : window.threads) EXPECT_EQ(id, std::this_thread::get_id());
  // Bursts are batched: far fewer deliveries than events.
  EXPECT_LT(window.threads.size(), window.events.size());
}

TEST(NativeServices, EventsWithoutALiveWindowAreDropped) {
  AssetScope scope;
  NativeServices services(scope);
  // No window is attached yet, so this event has nowhere to go.
  services.emit("pack-progress", json{{"server", "tfg"}});
  drain_posted();

  RecordingWindow window;
  // A window reporting itself not alive receives nothing, even events emitted after it was
  // attached.
  window.alive_ = false;
  services.attach(&window);
  services.emit("game-exit", json{{"code", 0}});
  drain_posted();
  EXPECT_TRUE(window.events.empty());
}

TEST(NativeServices, WindowRequestsFromOtherThreadsRunOnTheMainThread) {
  AssetScope scope;
  NativeServices services(scope);
  RecordingWindow window;
  services.attach(&window);
  std::thread([&] {
    // Called from a thread that is joined before pumping, so all three requests are queued and
    // then run in order on the test thread.
    services.focus_main_window();
    services.set_main_window_visible(false);
    services.set_main_window_visible(true);
  }).join();
  drain_until([&] { return window.visibility.size() == 2; });
  EXPECT_EQ(window.fronts, 1);
  EXPECT_EQ(window.visibility, (std::vector<bool>{false, true}));
}

TEST(NativeServices, AllowAssetDirGrowsTheScope) {
  test::TempDir tmp;
  test::write_file(tmp / "a.png", "x");
  AssetScope scope;
  NativeServices services(scope);
  // The URL is built here without percent-encoding the path.
  const std::string url = "asset://localhost/" + (tmp / "a.png").string();
  EXPECT_FALSE(scope.open(url).has_value());
  // allow_asset_dir adds to the same scope object that was passed to the constructor.
  ASSERT_TRUE(services.allow_asset_dir(tmp.path()));
  EXPECT_TRUE(scope.open(url).has_value());
}

}  // namespace
}  // namespace zern::shell
