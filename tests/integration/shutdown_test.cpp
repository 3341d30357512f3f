// The launcher's end while its tasks run. The window cannot be built with the sanitizers, so the
// launcher's life runs without it, in a process of its own (zern-shutdown-child): the same
// start-up, command table, task owner and shut_down as main(), with the window closing while a
// pack update downloads, runs a hung Forge installer, or while the game runs, a browser sign-in
// waiting beside each. Built
// with AddressSanitizer and LeakSanitizer, a use of App after it is gone or a thread left
// behind ends that process with an error instead of status 0.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "fake_network/api_network.h"
#include "fake_network/game_services.h"
#include "support/bytes.h"
#include "support/child_process.h"
#include "support/conditions.h"
#include "support/playable_server.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::ApiNetwork;
using test::GameNetwork;

// A file's bytes; empty when it cannot be read.
std::string whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<pid_t> read_pid(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
  return std::nullopt;
}

struct ChildRun {
  std::optional<int> status;
  std::vector<std::string> lines;  // standard output
  std::string errors;              // standard error
};

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(
        api_, net_,
        test::GamePrograms{ZERN_TEST_FORGE_STAND_IN_JAR, ZERN_TEST_GAME_JAR, ZERN_TEST_REAL_JAVA},
        data() / "runtime");
    // The game asks for its ticket and gets none: it then waits on its standard input.
    api_.set_ticket_reply(test::CannedReply::problem(503, "Busy"));
    test::write_file(dir_ / "xdg/ZERN/settings.json", json{{"api_base", api_.url()},
                                                           {"data_dir", data().string()},
                                                           {"ram_mb", 2048},
                                                           {"close_on_launch", false}}
                                                          .dump());
  }

  fs::path data() const { return dir_ / "data"; }

  // The Forge installer stand-in hangs once it runs, and leaves its process id in this file.
  fs::path hang_the_installer() {
    test::prepare_forge_stand_in(data() / "runtime", server_->game(), "hang");
    return data() / "runtime/forge-stand-in/pid";
  }

  // The stand-in with this process id still runs: the process is there, is no zombie, and runs
  // this test's installer (an id taken over by another process does not count).
  bool installer_runs(pid_t pid) const {
    const std::string stat = whole_file(fmt::format("/proc/{}/stat", pid));
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] == 'Z')
      return false;
    const std::string command = whole_file(fmt::format("/proc/{}/cmdline", pid));
    return command.find("-installer.jar") != std::string::npos &&
           command.find(dir_.path().filename().string()) != std::string::npos;
  }

  ChildRun run_child(const std::string& scenario) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    const GameServices bases = net_.services();
    for (const auto& [name, value] : std::map<std::string, std::string>{
             {"XDG_DATA_HOME", (dir_ / "xdg").string()},
             {"ZERN_TEST_CA_FILE", test::TestCa::get().ca_cert.string()},
             {"ZERN_TEST_MOJANG_META_BASE", bases.mojang_meta_base},
             {"ZERN_TEST_MOJANG_RESOURCES_BASE", bases.mojang_resources_base},
             {"ZERN_TEST_FORGE_MAVEN_BASE", bases.forge_maven_base},
             {"ZERN_TEST_ADOPTIUM_API_BASE", bases.adoptium_api_base}})
      env.push_back(name + "=" + value);
    const auto account = ApiNetwork::default_account();
    const fs::path out = dir_ / (scenario + ".out");
    test::Child child = test::Child::spawn(
        {ZERN_SHUTDOWN_CHILD, scenario, server_->publisher().key().public_base64(), account.email,
         account.password},
        env, -1, out.string());
    ChildRun run;
    run.status = child.wait_exit(240s);
    std::istringstream text(test::read_file(out));
    for (std::string line; std::getline(text, line);) {
      if (line.starts_with("answer ") || line.starts_with("event ") ||
          line.starts_with("shutdown ")) {
        run.lines.push_back(line);
      } else {
        run.errors += line + "\n";
      }
    }
    return run;
  }

  test::TempDir dir_;
  ApiNetwork api_;
  GameNetwork net_;
  std::optional<test::PlayableServer> server_;
};

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// How long the shut-down took, from "shutdown joined MS".
std::optional<int> joined_in(const std::vector<std::string>& lines) {
  for (const auto& line : lines)
    if (line.starts_with("shutdown joined ")) return std::stoi(line.substr(16));
  return std::nullopt;
}

TEST_F(ShutdownTest, ClosingTheWindowDuringAPackUpdateEndsCleanly) {
  test::FileFaults slow;
  slow.throttle_chunk = 16 * 1024;
  slow.throttle_delay = 100ms;
  test::PackPublisher& publisher = server_->publisher();
  FileEntry big = publisher.file("mods/big.jar", test::pattern_bytes(8 << 20, 7));
  net_.host().set_faults(test::PackPublisher::blob_path(big.sha256), slow);
  server_->publish({publisher.file("config/example.cfg", "key=value\n"), big});

  ChildRun run = run_child("update");
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(run.errors.find("Sanitizer"), std::string::npos) << run.errors;
  // Every task ended before App went: the update stopped, the sign-in was called off.
  ASSERT_TRUE(joined_in(run.lines)) << ::testing::PrintToString(run.lines);
  EXPECT_LT(*joined_in(run.lines), 5000);
  EXPECT_TRUE(has(run.lines, R"(answer update_pack rejected "Остановлено")"));
  EXPECT_TRUE(has(run.lines, R"(answer login_browser rejected "Вход отменён")"));
  EXPECT_TRUE(has(
      run.lines,
      R"(event pack-progress {"server":"tfg","phase":"stopped","done":0,"total":0,"speed":0})"));
  // Nothing of the big file was moved into place.
  EXPECT_FALSE(fs::exists(data() / "instances/tfg/mods/big.jar"));
}

TEST_F(ShutdownTest, ClosingTheWindowWhileTheGameRunsEndsCleanlyAndLeavesTheGameRunning) {
  test::PackPublisher& publisher = server_->publisher();
  server_->publish({publisher.file("config/example.cfg", "key=value\n")});

  ChildRun run = run_child("game");
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(run.errors.find("Sanitizer"), std::string::npos) << run.errors;
  ASSERT_TRUE(joined_in(run.lines)) << ::testing::PrintToString(run.lines);
  EXPECT_LT(*joined_in(run.lines), 5000);
  EXPECT_TRUE(has(run.lines, "answer play ok null"));
  EXPECT_TRUE(has(run.lines, R"(answer login_browser rejected "Вход отменён")"));
  EXPECT_TRUE(
      has(run.lines, R"(event game-exit {"code":null,"error":"Остановлено","server":"tfg"})"));

  // The game was not stopped: its standard input closed with the launcher's end, it read no
  // ticket line and ended on its own.
  const fs::path report = data() / "instances/tfg/zern-test-game.txt";
  ASSERT_TRUE(test::eventually([&] { return fs::exists(report); }));
  // The game writes each value as hex: here the hex digest of the empty line it read.
  std::string digest_in_hex;
  for (unsigned char c : sha256_hex("")) digest_in_hex += fmt::format("{:02x}", c);
  EXPECT_NE(test::read_file(report).find("ticket_sha256 " + digest_in_hex + "\n"),
            std::string::npos);
}

TEST_F(ShutdownTest, ClosingTheWindowWhileTheForgeInstallerHangsStopsItAndEndsCleanly) {
  test::PackPublisher& publisher = server_->publisher();
  server_->publish({publisher.file("config/example.cfg", "key=value\n")});
  const fs::path pid_file = hang_the_installer();

  ChildRun run = run_child("installer");
  const std::optional<pid_t> installer = read_pid(pid_file);
  test::AtScopeEnd stop_left_over([&] {
    if (installer && installer_runs(*installer)) ::kill(*installer, SIGKILL);
  });
  ASSERT_TRUE(installer) << run.errors;
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(run.errors.find("Sanitizer"), std::string::npos) << run.errors;
  // The update ended with the installer's end, which the launcher's end brought about: stopped,
  // not an installer failure, and nothing reported.
  ASSERT_TRUE(joined_in(run.lines)) << ::testing::PrintToString(run.lines);
  EXPECT_TRUE(has(run.lines, R"(answer update_pack rejected "Остановлено")"))
      << ::testing::PrintToString(run.lines);
  EXPECT_TRUE(api_.reports().empty()) << ::testing::PrintToString(api_.reports());
  EXPECT_TRUE(test::eventually([&] { return !installer_runs(*installer); }));
}

TEST_F(ShutdownTest, TheForgeInstallerEndsWhenTheLauncherDies) {
  test::PackPublisher& publisher = server_->publisher();
  server_->publish({publisher.file("config/example.cfg", "key=value\n")});
  const fs::path pid_file = hang_the_installer();

  ChildRun run = run_child("installer-dies");
  const std::optional<pid_t> installer = read_pid(pid_file);
  test::AtScopeEnd stop_left_over([&] {
    if (installer && installer_runs(*installer)) ::kill(*installer, SIGKILL);
  });
  ASSERT_TRUE(installer) << run.errors;
  EXPECT_EQ(run.status, 128 + SIGKILL) << run.errors;
  EXPECT_TRUE(test::eventually([&] { return !installer_runs(*installer); }));
}

}  // namespace
}  // namespace zern
