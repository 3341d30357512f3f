/*
 * Checks ChildProcess by running /bin/sh scripts. read_lines streams standard output and standard
 * error line by line until both end or a stop descriptor fires. collect_output gathers both
 * streams whole along with how the child ended. wait gives the status after streaming.
 * child_status_text renders exit codes and signals. The tests also cover kill from another thread,
 * the child's working folder, its environment, piped input and a child that ends with the thread
 * that started it.
 */
#include "base/child_process.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/threads.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

ChildSpawnOptions shell(std::string script, fs::path folder = "/") {
  return {.program = "/bin/sh", .arguments = {"-c", std::move(script)}, .working_folder = folder};
}

// Throwing carries the spawn error's text into the test's failure, and callers get a running child
// or nothing.
ChildProcess spawned(const ChildSpawnOptions& options) {
  Result<ChildProcess> child = ChildProcess::spawn(options);
  if (!child) throw std::runtime_error(child.error().display());
  return std::move(*child);
}

// Every line handed over, with its "\n".
Status read_all_lines(ChildProcess& child, std::vector<std::string>& lines) {
  // -1 is passed where the stop test passes an eventfd, and reading then runs to the end of both
  // streams.
  return child.read_lines(-1, [&](std::string_view line) -> Status {
    lines.emplace_back(line);
    return {};
  });
}

// Lines are picked by first character so each stream's order can be checked apart; "x" and "t"
// start the long line and the tail.
std::vector<std::string> starting_with(const std::vector<std::string>& lines,
                                       std::string_view prefixes) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (!line.empty() && prefixes.find(line[0]) != std::string_view::npos) out.push_back(line);
  return out;
}

TEST(ChildProcess, LinesOfBothStreamsEachInTheirOrder) {
  // Interleaved writes to both pipes, a line longer than any read, and a last fragment of
  // standard error without its "\n".
  ChildProcess child =
      spawned(shell(R"(i=0; while [ $i -lt 300 ]; do echo "o$i"; echo "e$i" >&2; i=$((i+1)); done;)"
                    R"(head -c 100000 /dev/zero | tr '\0' x; echo; printf 'tail' >&2)"));
  std::vector<std::string> lines;
  ASSERT_TRUE(read_all_lines(child, lines));

  std::vector<std::string> out, err;
  for (int i = 0; i < 300; ++i) {
    out.push_back("o" + std::to_string(i) + "\n");
    err.push_back("e" + std::to_string(i) + "\n");
  }
  out.push_back(std::string(100000, 'x') + "\n");
  err.push_back("tail");
  // Equal counts show that no line was split or merged across the interleaved pipes.
  EXPECT_EQ(lines.size(), out.size() + err.size());
  EXPECT_EQ(starting_with(lines, "ox"), out);
  EXPECT_EQ(starting_with(lines, "et"), err);
  Result<ChildStatus> status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(child_status_text(*status), "exit status: 0");
}

TEST(ChildProcess, HowItEndedEitherWayOfReading) {
  struct Case {
    const char* script;
    const char* status;
  };
  // "kill $$" signals the shell itself, so the status shows a signal rather than an exit code.
  for (const Case& c : {Case{"echo out; exit 3", "exit status: 3"},
                        Case{"echo out; kill -KILL $$", "signal: 9 (SIGKILL)"},
                        Case{"kill -TERM $$", "signal: 15 (SIGTERM)"}}) {
    SCOPED_TRACE(c.script);
    ChildProcess collected = spawned(shell(c.script));
    Result<ChildOutcome> outcome = collected.collect_output();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(child_status_text(*outcome), c.status);

    ChildProcess streamed = spawned(shell(c.script));
    std::vector<std::string> lines;
    ASSERT_TRUE(read_all_lines(streamed, lines));
    Result<ChildStatus> status = streamed.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(child_status_text(*status), c.status);
  }
}

TEST(ChildProcess, AMissingProgramIsAnIoError) {
  TempDir tmp;
  // The spawn itself fails, reporting the system's error text, rather than the failure showing up
  // later at wait.
  Result<ChildProcess> child =
      ChildProcess::spawn({.program = tmp / "no-java", .working_folder = tmp.path()});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind(), ErrorKind::Io);
  EXPECT_NE(child.error().text().find("No such file or directory"), std::string::npos)
      << child.error().text();
}

// The sleeps below only bound a run whose kill is broken, which then fails instead of hanging.

TEST(ChildProcess, AKillFromAnotherThreadEndsTheChildWhoseOutputIsCollected) {
  // exec makes the sleep the child itself, so the kill ends the only process holding the pipes and
  // collect_output sees them close.
  ChildProcess child = spawned(shell("exec sleep 120"));
  std::thread killer = spawn_thread([&] { child.kill(); });
  Result<ChildOutcome> outcome = child.collect_output();
  killer.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(child_status_text(*outcome), "signal: 9 (SIGKILL)");
}

TEST(ChildProcess, AChildThatEndsWithTheLauncherEndsWithTheThreadThatStartedIt) {
  // The kernel sends the death signal when the starting thread ends, not only the process.
  ChildSpawnOptions options = shell("exec sleep 120");
  options.ends_with_launcher = true;
  std::optional<ChildProcess> child;
  // The spawning thread ends as soon as the child is stored, which should bring the SIGKILL while
  // the sleep still has 120 seconds to go.
  spawn_thread([&] { child.emplace(spawned(options)); }).join();
  ASSERT_TRUE(child);
  Result<ChildOutcome> outcome = child->collect_output();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(child_status_text(*outcome), "signal: 9 (SIGKILL)");
}

TEST(ChildProcess, WorkingFolderEnvironmentAndBothStreamsWhole) {
  TempDir tmp;
  fs::create_directories(tmp / "work");
  // Set in the launcher's own environment, yet the script below must print "unset", so the child
  // does not get this value.
  ScopedEnv library_path("LD_LIBRARY_PATH", "/launcher/libs");
  ScopedEnv inherited("ZERN_TEST_INHERITED", "kept as is");
  ChildSpawnOptions options = shell(
      R"(pwd -P; echo "${LD_LIBRARY_PATH-unset}"; echo "$ZERN_TEST_INHERITED"; echo "$ZERN_TEST_SET";)"
      R"(printf 'no line end' >&2)",
      tmp / "work");
  // A key in options.environment overrides the inherited value, and a new key is added on top.
  options.environment = {{"ZERN_TEST_SET", "set on top"}, {"ZERN_TEST_INHERITED", "replaced"}};
  ChildProcess child = spawned(options);
  // Without ChildInput::Pipe the child has no input descriptor to write to.
  EXPECT_EQ(child.stdin_fd(), -1);
  Result<ChildOutcome> outcome = child.collect_output();
  ASSERT_TRUE(outcome);
  // pwd -P and fs::canonical both resolve links, so the paths agree even when the temporary folder
  // is reached through a link.
  EXPECT_EQ(outcome->out, fs::canonical(tmp / "work").string() + "\nunset\nreplaced\nset on top\n");
  EXPECT_EQ(outcome->err, "no line end");
}

TEST(ChildProcess, PipedInputAndAStopWhileTheChildRunsOn) {
  // Each line the child reads comes back; the second only when reading went on past the stop.
  ChildSpawnOptions options = shell(R"(read line; echo "got $line"; read line; echo "got $line")");
  options.input = ChildInput::Pipe;
  ChildProcess child = spawned(options);
  ASSERT_GE(child.stdin_fd(), 0);
  ASSERT_TRUE(write_all(child.stdin_fd(), "ticket\n", 7));

  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(stop);
  std::vector<std::string> lines;
  // The callback fires the stop and only then sends the second line, so read_lines must return
  // Stopped before that answer arrives.
  Status read = child.read_lines(stop.get(), [&](std::string_view line) -> Status {
    lines.emplace_back(line);
    uint64_t one = 1;
    // Writing the 8-byte counter makes the eventfd readable, which is what read_lines watches for.
    EXPECT_TRUE(write_all(stop.get(), &one, sizeof one));
    EXPECT_TRUE(write_all(child.stdin_fd(), "more\n", 5));
    return {};
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::Stopped);
  EXPECT_EQ(lines, std::vector<std::string>{"got ticket\n"});
}

}  // namespace
}  // namespace zern
