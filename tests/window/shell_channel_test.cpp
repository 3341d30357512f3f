/*
 * Tests CommandChannel, which parses a page's JSON command message, refuses unknown commands, bad
 * args and ungranted shell calls with fixed texts, and otherwise routes the call to a backend body
 * or to the shell handler. The fixture's backend marks one command to run on the main thread and
 * three to run on threads of their own, and records how many bodies ran and on which threads.
 * Answers are stored per call together with the thread they arrived on. Task answers come back
 * through the GLib main context, so tests pump it with wait_for_answers and then check that each
 * call got exactly one answer on the test's thread. Reply is also tested alone: a second send is
 * ignored, and one destroyed unsent answers with a rejection.
 */
#include <glib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/command_channel.h"
#include "shell/main_thread.h"

namespace zern::shell {
namespace {

using nlohmann::json;

// One delivered outcome and the thread the answer callback ran on.
struct Answer {
  CommandOutcome outcome;
  std::thread::id thread;
};

// The test's thread plays the window's main thread: answers arrive through its main context.
class ChannelTest : public ::testing::Test {
 protected:
  // gtest builds the fixture on the test's thread, which is also the thread that pumps the default
  // main context.
  ChannelTest() : main_thread_(std::this_thread::get_id()) {}

  CommandChannel make_channel() {
    Capability capability;
    capability.window_label = "main";
    // Only these two shell calls are granted, so every other plugin call in the tests is refused.
    capability.shell_calls = {"plugin:app|version", "plugin:window|minimize"};
    CommandBackend backend{
        .run_on = [](std::string_view name) -> std::optional<RunOn> {
          if (name == "launcher_log") return RunOn::MainThread;
          if (name == "get_settings" || name == "rendezvous" || name == "fails") {
            return RunOn::OwnThread;
          }
          return std::nullopt;
        },
        .run = [this](std::string_view name, const json& args) -> CommandOutcome {
          ++runs_;
          // Recorded under a lock because task bodies run on several threads at once.
          body_threads_.push_back_locked(std::this_thread::get_id());
          if (name == "fails") throw std::runtime_error("boom");
          if (name == "rendezvous") {
            // Two calls that only finish together: a single worker would never see both.
            std::unique_lock lock(mutex_);
            ++arrived_;
            cv_.notify_all();
            // Each call waits up to ten seconds for the other; if both shared a single worker, the
            // first would time out and answer "alone".
            const bool both =
                cv_.wait_for(lock, std::chrono::seconds(10), [this] { return arrived_ >= 2; });
            return {both, json(both ? "met" : "alone")};
          }
          return {true, json{{"name", std::string(name)}, {"args", args}}};
        },
    };
    return CommandChannel(
        capability, std::move(backend),
        [this](const std::string& name, const json& args, Reply reply) {
          shell_calls_.push_back(name);
          if (args.contains("keep")) {
            kept_.push_back(std::make_unique<Reply>(std::move(reply)));
            return;
          }
          reply.send({true, json(name)});
        },
        tasks_);
  }

  // Sends one message and returns the index its answers are recorded under.
  size_t call(CommandChannel& channel, const std::string& message) {
    // The slot is added before handle runs, because a main-thread command answers inside handle
    // and must already find its slot.
    const size_t index = answers_.size();
    answers_.emplace_back();
    channel.handle(message, [this, index](CommandOutcome outcome) {
      // Answers are appended rather than assigned, so a second answer to the same call shows up as
      // a size of two.
      answers_[index].push_back({std::move(outcome), std::this_thread::get_id()});
    });
    return index;
  }

  void wait_for_answers(size_t count) {
    auto answered = [&] {
      size_t n = 0;
      for (const auto& a : answers_) n += a.empty() ? 0 : 1;
      return n;
    };
    // Pumps the default context without blocking for up to 20 seconds, sleeping 1 ms between turns
    // so worker threads get time to finish.
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (answered() < count && g_get_monotonic_time() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Let any second (wrong) answer arrive too.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  }

  const Answer& only_answer(size_t index) {
    // Fails the test on zero or several answers, or on an answer delivered off the main thread.
    EXPECT_EQ(answers_[index].size(), 1u) << "call " << index << " answered wrongly often";
    EXPECT_EQ(answers_[index].front().thread, main_thread_);
    return answers_[index].front();
  }

  struct Threads {
    std::mutex mutex;
    std::vector<std::thread::id> ids;
    void push_back_locked(std::thread::id id) {
      std::lock_guard lock(mutex);
      ids.push_back(id);
    }
  };

  std::thread::id main_thread_;
  std::vector<std::vector<Answer>> answers_;
  std::vector<std::string> shell_calls_;
  // Replies held by the shell handler; clearing the vector destroys them unsent.
  std::vector<std::unique_ptr<Reply>> kept_;
  // Atomic because bodies increment it from worker threads.
  std::atomic<int> runs_{0};
  Threads body_threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_; counts rendezvous calls that have started.
  int arrived_ = 0;
  // The bodies' threads; joined first, before what they use goes away.
  ThreadOwner tasks_;
};

TEST_F(ChannelTest, RejectsWithTheShellsOwnTextsBeforeAnyBodyRuns) {
  CommandChannel channel = make_channel();
  struct Case {
    const char* message;
    const char* text;
  };
  // Names are matched exactly, so a trailing space or capitals make an unknown command; args, when
  // present and not null, must be an object; anything that is not an object with a string cmd is
  // an invalid message.
  const std::vector<Case> cases{
      {R"({"cmd":"Play","args":{}})", "command Play not found"},
      {R"({"cmd":"get_settings ","args":{}})", "command get_settings  not found"},
      {R"({"cmd":"GET_SETTINGS"})", "command GET_SETTINGS not found"},
      {R"({"cmd":"get_settings","args":[1]})",
       "invalid args for command get_settings: expected an object"},
      {R"({"cmd":"get_settings","args":"x"})",
       "invalid args for command get_settings: expected an object"},
      {R"({"cmd":"plugin:dialog|save","args":{}})", "plugin:dialog|save not allowed"},
      {R"({"cmd":"plugin:updater|install"})", "plugin:updater|install not allowed"},
      {R"({"cmd":42})", "invalid command message"},
      {R"([1,2])", "invalid command message"},
      {"not json", "invalid command message"},
      {"", "invalid command message"},
  };
  for (const auto& c : cases) call(channel, c.message);
  wait_for_answers(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Answer& answer = only_answer(i);
    EXPECT_FALSE(answer.outcome.ok) << cases[i].message;
    EXPECT_EQ(answer.outcome.value, json(cases[i].text)) << cases[i].message;
  }
  // Neither a backend body nor the shell handler saw any of these calls.
  EXPECT_EQ(runs_, 0);
  EXPECT_TRUE(shell_calls_.empty());
}

TEST_F(ChannelTest, MainThreadCommandRunsAndAnswersBeforeHandleReturns) {
  CommandChannel channel = make_channel();
  const size_t i = call(channel, R"({"cmd":"launcher_log","args":{"level":"info"}})");
  // Nothing was pumped yet, so this answer was delivered synchronously inside handle.
  ASSERT_EQ(answers_[i].size(), 1u);
  EXPECT_TRUE(answers_[i][0].outcome.ok);
  EXPECT_EQ(answers_[i][0].outcome.value["args"], json({{"level", "info"}}));
  EXPECT_EQ(body_threads_.ids.at(0), main_thread_);
}

TEST_F(ChannelTest, TaskCommandRunsOnItsOwnThreadAndIsAnsweredOnTheMainThread) {
  CommandChannel channel = make_channel();
  const size_t with_args = call(channel, R"({"cmd":"get_settings","args":{"x":1}})");
  const size_t no_args = call(channel, R"({"cmd":"get_settings"})");
  const size_t null_args = call(channel, R"({"cmd":"get_settings","args":null})");
  wait_for_answers(3);
  EXPECT_EQ(only_answer(with_args).outcome.value["args"], json({{"x", 1}}));
  // A missing args field and a null one both reach the body as an empty object.
  EXPECT_EQ(only_answer(no_args).outcome.value["args"], json::object());
  EXPECT_EQ(only_answer(null_args).outcome.value["args"], json::object());
  for (auto id : body_threads_.ids) EXPECT_NE(id, main_thread_);
}

TEST_F(ChannelTest, EveryTaskCallGetsAThreadOfItsOwn) {
  CommandChannel channel = make_channel();
  const size_t a = call(channel, R"({"cmd":"rendezvous"})");
  const size_t b = call(channel, R"({"cmd":"rendezvous"})");
  wait_for_answers(2);
  EXPECT_EQ(only_answer(a).outcome.value, json("met"));
  EXPECT_EQ(only_answer(b).outcome.value, json("met"));
  ASSERT_EQ(body_threads_.ids.size(), 2u);
  // The two rendezvous calls met only because each ran on its own thread.
  EXPECT_NE(body_threads_.ids[0], body_threads_.ids[1]);
}

TEST_F(ChannelTest, ABodyThatThrowsIsStillAnsweredOnce) {
  // The launcher's bodies never throw (the command table is their boundary); one that does
  // panics on its thread and its dropped reply still answers the page.
  CommandChannel channel = make_channel();
  const size_t i = call(channel, R"({"cmd":"fails","args":{}})");
  wait_for_answers(1);
  const Answer& answer = only_answer(i);
  EXPECT_FALSE(answer.outcome.ok);
  // The answer is a rejection even though the body threw rather than returning.
  EXPECT_EQ(answer.outcome.value, json("command fails was not answered"));
}

TEST_F(ChannelTest, GrantedShellCallsReachTheShellHandler) {
  CommandChannel channel = make_channel();
  const size_t i = call(channel, R"({"cmd":"plugin:app|version"})");
  wait_for_answers(1);
  EXPECT_EQ(only_answer(i).outcome.value, json("plugin:app|version"));
  EXPECT_EQ(shell_calls_, std::vector<std::string>{"plugin:app|version"});
  // Shell calls never go through the backend, so no body ran.
  EXPECT_EQ(runs_, 0);
}

TEST_F(ChannelTest, ADroppedReplyRejectsTheCall) {
  CommandChannel channel = make_channel();
  const size_t i = call(channel, R"({"cmd":"plugin:window|minimize","args":{"keep":true}})");
  // Nothing is answered while the Reply is kept alive in kept_.
  EXPECT_TRUE(answers_[i].empty());
  kept_.clear();  // e.g. a dialog that went away without a response
  wait_for_answers(1);
  const Answer& answer = only_answer(i);
  EXPECT_FALSE(answer.outcome.ok);
  EXPECT_EQ(answer.outcome.value, json("command plugin:window|minimize was not answered"));
}

TEST_F(ChannelTest, ASecondSendIsIgnored) {
  std::vector<CommandOutcome> sent;
  {
    // Both sends happen while the Reply is alive, and its destruction at the closing brace adds no
    // third outcome.
    Reply reply("x", [&](CommandOutcome outcome) { sent.push_back(std::move(outcome)); });
    reply.send({true, json(1)});
    reply.send({true, json(2)});
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value, json(1));
}

TEST(PostToMain, RunsQueuedFunctionsOnTheMainThreadInOrder) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      // Queued from the worker thread; the test thread, which owns the default context, runs them.
      post_to_main([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
    }
  });
  // Joined before pumping, so all 50 are queued first and the vectors are touched only on the test
  // thread.
  worker.join();
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (order.size() < 50 && g_get_monotonic_time() < deadline) {
    // Blocking iteration waits for a ready source instead of spinning.
    g_main_context_iteration(nullptr, TRUE);
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace zern::shell
