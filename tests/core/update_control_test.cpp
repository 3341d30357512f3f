/*
 * Tests the registry of running operations: a map from OpKey to a shared UpdateControl, kept in a
 * Guarded wrapper whose lock() gives one caller at a time access to the map. A key names either a
 * pack update or a launch preparation, and its text form marks preparations with an "@prep:"
 * prefix. begin_launch_prep adds a preparation entry and returns a guard that removes it when
 * destroyed, or the busy error when the key is already held; the race tests check that exactly one
 * of many concurrent callers wins. AppFlags::try_set applies the same one-winner rule to a single
 * flag.
 */
#include "base/update_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zern {
namespace {

// The exact error text begin_launch_prep returns when the key is already held.
constexpr const char* kBusy = "Уже идёт подготовка запуска";

// Each helper holds the lock only for its one call, so tests can check the registry between guard
// lifetimes.
bool holds(Guarded<RunningOps>& registry, const OpKey& key) {
  return registry.lock()->contains(key);
}

size_t size_of(Guarded<RunningOps>& registry) {
  return registry.lock()->size();
}

TEST(RunningOps, InsertReturnsTheReplacedControl) {
  RunningOps ops;
  auto first = std::make_shared<UpdateControl>();
  auto second = std::make_shared<UpdateControl>();
  EXPECT_EQ(insert_running_op(ops, OpKey::update("srv"), first), nullptr);
  // Inserting over an existing key replaces the control and returns the old one; a new key returns
  // nullptr.
  EXPECT_EQ(insert_running_op(ops, OpKey::update("srv"), second), first);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops.at(OpKey::update("srv")), second);
}

TEST(RunningOps, RemoveAbsentKeyChangesNothing) {
  RunningOps ops;
  auto control = std::make_shared<UpdateControl>();
  insert_running_op(ops, OpKey::update("srv"), control);
  EXPECT_EQ(remove_running_op(ops, OpKey::update("other")), nullptr);
  EXPECT_EQ(ops.size(), 1u);
  EXPECT_EQ(remove_running_op(ops, OpKey::update("srv")), control);
  EXPECT_TRUE(ops.empty());
  // Removal returns the control it took out, or nullptr when the key is absent, as on this second
  // call.
  EXPECT_EQ(remove_running_op(ops, OpKey::update("srv")), nullptr);
}

TEST(RunningOps, KeysReadAndWriteTheirText) {
  struct Case {
    std::string_view text;
    OpKey key;
  };
  // Keys round-trip through text: "@prep:" only at the very start marks a preparation, so
  // "x@prep:tfg" stays an update key and "@prep:@prep:a" strips just the first prefix.
  const Case cases[] = {
      {"tfg", OpKey::update("tfg")},
      {"@prep:tfg", OpKey::launch_prep("tfg")},
      {"@prep:", OpKey::launch_prep("")},
      {"", OpKey::update("")},
      {"x@prep:tfg", OpKey::update("x@prep:tfg")},
      {"@prep:@prep:a", OpKey::launch_prep("@prep:a")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OpKey::parse(c.text), c.key) << c.text;
    EXPECT_EQ(c.key.text(), c.text);
  }
  EXPECT_NE(OpKey::update("a"), OpKey::launch_prep("a"));
}

TEST(RunningOps, CancelReachesEveryEntry) {
  Guarded<RunningOps> registry;
  auto update = std::make_shared<UpdateControl>();
  auto prep = std::make_shared<UpdateControl>();
  update->paused.store(true);
  insert_running_op(*registry.lock(), OpKey::update("a"), update);
  insert_running_op(*registry.lock(), OpKey::launch_prep("b"), prep);
  // Cancelling sets cancelled and clears paused on every entry but removes nothing; the entries
  // stay until their owners remove them.
  cancel_running_ops(registry);
  EXPECT_TRUE(update->cancelled.load() && prep->cancelled.load());
  EXPECT_FALSE(update->paused.load());
  EXPECT_EQ(size_of(registry), 2u);
}

TEST(RunningOps, NewControlIsZero) {
  UpdateControl c;
  EXPECT_EQ(c.done.load(), 0u);
  EXPECT_EQ(c.total.load(), 0u);
  EXPECT_FALSE(c.cancelled.load());
  EXPECT_FALSE(c.paused.load());
}

TEST(LaunchPrep, SecondPreparationIsRefusedUntilTheFirstEnds) {
  Guarded<RunningOps> registry;
  {
    auto first = begin_launch_prep(registry, "hitech");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->key().text(), "@prep:hitech");
    EXPECT_TRUE(holds(registry, OpKey::launch_prep("hitech")));
    // The registry holds the very control object that the guard exposes.
    auto held = registry.lock()->at(OpKey::launch_prep("hitech"));
    EXPECT_EQ(held, first->control());

    auto second = begin_launch_prep(registry, "hitech");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), LauncherError::message(kBusy));
    EXPECT_EQ(size_of(registry), 1u);
    // A refused attempt leaves the existing entry's control untouched.
    EXPECT_EQ(registry.lock()->at(OpKey::launch_prep("hitech")), held);  // nothing changed
  }
  // Leaving the scope destroys the guard, which removes its key, so a new preparation for the same
  // server then succeeds.
  EXPECT_EQ(size_of(registry), 0u);
  auto again = begin_launch_prep(registry, "hitech");
  EXPECT_TRUE(again.has_value());
}

TEST(LaunchPrep, KeysAreCaseSensitive) {
  Guarded<RunningOps> registry;
  auto lower = begin_launch_prep(registry, "srv");
  // Server names are compared exactly, so "srv" and "Srv" are two separate keys.
  auto upper = begin_launch_prep(registry, "Srv");
  ASSERT_TRUE(lower.has_value());
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(size_of(registry), 2u);
  EXPECT_FALSE(begin_launch_prep(registry, "srv").has_value());
}

TEST(LaunchPrep, PreparationAndPackUpdateEntriesLiveSideBySide) {
  Guarded<RunningOps> registry;
  auto update_control = std::make_shared<UpdateControl>();
  {
    auto ops = registry.lock();
    EXPECT_EQ(insert_running_op(*ops, OpKey::update("srv"), update_control), nullptr);
  }
  // The optional lets the test choose when the update's guard is destroyed; resetting it later
  // removes only the update key.
  std::optional<RunningOpGuard> update;
  update.emplace(registry, OpKey::update("srv"), update_control);
  {
    auto prep = begin_launch_prep(registry, "srv");
    ASSERT_TRUE(prep.has_value());
    EXPECT_EQ(size_of(registry), 2u);
  }
  // The preparation's guard took away only its own key.
  EXPECT_TRUE(holds(registry, OpKey::update("srv")));
  EXPECT_FALSE(holds(registry, OpKey::launch_prep("srv")));
  auto prep = begin_launch_prep(registry, "srv");
  ASSERT_TRUE(prep.has_value());
  update.reset();
  EXPECT_FALSE(holds(registry, OpKey::update("srv")));
  EXPECT_TRUE(holds(registry, OpKey::launch_prep("srv")));
}

TEST(LaunchPrep, FailedPreparationLeavesTheRegistryEmpty) {
  Guarded<RunningOps> registry;
  // The guard is local to the lambda, so it is destroyed on every return path, including the
  // failure returned after the guard was obtained.
  auto prepare = [&]() -> Status {
    auto guard = begin_launch_prep(registry, "srv");
    if (!guard) return fail(guard.error());
    return fail(LauncherError::message("Java не найдена"));
  };
  EXPECT_FALSE(prepare().has_value());
  EXPECT_EQ(size_of(registry), 0u);
}

TEST(LaunchPrep, MovedGuardRemovesItsKeyOnce) {
  Guarded<RunningOps> registry;
  auto prep = begin_launch_prep(registry, "srv");
  ASSERT_TRUE(prep.has_value());
  std::optional<LaunchPrepGuard> moved;
  moved.emplace(std::move(*prep));
  // The moved-from guard owns nothing, so destroying it leaves the key; only the guard inside
  // moved removes it.
  prep = fail(LauncherError::stopped());  // destroys the moved-from guard
  EXPECT_TRUE(holds(registry, OpKey::launch_prep("srv")));
  moved.reset();
  EXPECT_FALSE(holds(registry, OpKey::launch_prep("srv")));
}

TEST(LaunchPrep, ManyThreadsRacingForOneKeyExactlyOneWins) {
  constexpr int kThreads = 16, kRounds = 20;
  Guarded<RunningOps> registry;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> won{0}, refused{0};
    // start releases all threads together so their begin_launch_prep calls overlap.
    std::barrier start(kThreads), all_tried(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        auto guard = begin_launch_prep(registry, "contested");
        if (guard) {
          won.fetch_add(1);
        } else {
          EXPECT_EQ(guard.error().text(), kBusy);
          refused.fetch_add(1);
        }
        // The winner keeps its entry until every thread has tried.
        all_tried.arrive_and_wait();
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(won.load(), 1) << "round " << round;
    EXPECT_EQ(refused.load(), kThreads - 1);
    // Each thread's guard is destroyed when its lambda returns, so every round starts from an
    // empty registry.
    EXPECT_EQ(size_of(registry), 0u);
  }
}

TEST(LaunchPrep, DistinctServersRaceWithoutInterference) {
  constexpr int kThreads = 16;
  Guarded<RunningOps> registry;
  std::barrier start(kThreads), all_in(kThreads);
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Each guard is destroyed at the end of its iteration, so a thread can take its own key
      // again; other servers' entries never block it.
      for (int i = 0; i < 200; ++i) {
        auto guard = begin_launch_prep(registry, "srv" + std::to_string(t));
        EXPECT_TRUE(guard.has_value());
      }
      auto held = begin_launch_prep(registry, "srv" + std::to_string(t));
      if (held) won.fetch_add(1);
      // The first barrier waits until all 16 threads hold their keys so the size check sees 16
      // entries; the second keeps every guard alive until each thread has checked.
      all_in.arrive_and_wait();
      EXPECT_EQ(size_of(registry), static_cast<size_t>(kThreads));
      all_in.arrive_and_wait();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(won.load(), kThreads);
  EXPECT_EQ(size_of(registry), 0u);
}

TEST(AppFlagsTest, RacingStartersExactlyOneWins) {
  for (int round = 0; round < 20; ++round) {
    AppFlags flags;
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        // try_set succeeds for one thread per round; once the flag is cleared with store(false),
        // it can be set again.
        if (AppFlags::try_set(flags.game_running)) won.fetch_add(1);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_TRUE(flags.game_running.load());
    EXPECT_FALSE(flags.updating_launcher.load());
    flags.game_running.store(false);
    EXPECT_TRUE(AppFlags::try_set(flags.game_running));
  }
}

}  // namespace
}  // namespace zern
