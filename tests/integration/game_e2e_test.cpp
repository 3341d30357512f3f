// From a signed pack on the fake network to a running game that asks for its ticket: the pack
// update installs the pack, Java (from the fake Adoptium), the vanilla game and Forge (the
// installer stand-in runs on a real JVM), then `play` starts the test game on a real JVM.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/commands.h"
#include "base/digest.h"
#include "build_config.h"
#include "fake_network/api_network.h"
#include "fake_network/game_services.h"
#include "log/log.h"
#include "report/reporter.h"
#include "support/playable_server.h"
#include "support/recording_shell.h"
#include "support/signed_pack.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::ApiNetwork;
using test::GameNetwork;
using test::PackPublisher;
using test::PackSpec;
using test::RecordingShell;
using test::SampleGame;
using test::ScopedEnv;
using test::TempDir;

// Turns each pair of hex digits into one byte, so "4142" gives "AB". A trailing odd digit is
// skipped because the loop needs i + 1 < size.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The test game's report: key to value (nullopt for "-").
std::map<std::string, std::optional<std::string>> read_game_report(const fs::path& file) {
  // Each line is "key value", split at the first space, and the value is hex that gets decoded. A
  // line with no space gives an empty value, which decodes to an empty string rather than nullopt.
  // A key seen twice keeps its last value.
  std::map<std::string, std::optional<std::string>> out;
  std::istringstream lines(test::read_file(file));
  std::string line;
  while (std::getline(lines, line)) {
    size_t blank = line.find(' ');
    std::string key = line.substr(0, blank);
    std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    out[key] = value == "-" ? std::nullopt : std::optional(unhex(value));
  }
  return out;
}

// Splits on NUL bytes, which is how the report's "cmdline" entry separates arguments. Empty pieces
// between two NULs are kept. A last piece with no NUL after it is kept only if it is non-empty, so
// "a\0b\0" and "a\0b" both give {"a", "b"}.
std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> out;
  std::string current;
  for (char c : bytes) {
    if (c == '\0') {
      out.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// Files under `root` that hold `needle`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& needle) {
  // Reads each regular file under root whole into memory. It is used to show that the ticket was
  // written nowhere on disk.
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    if (test::read_file(entry.path()).find(needle) != std::string::npos)
      out.push_back(entry.path().string());
  }
  return out;
}

TEST(GameEndToEnd, SignedPackToRunningGameWithItsTicket) {
  test::LogCapture log;
  TempDir dir;
  ApiNetwork api;
  GameNetwork net;
  // The reporter context is process-wide, so it is set only if no earlier test set it. The API
  // base is set every time because each ApiNetwork has its own url.
  if (!reporter_context_is_set()) {
    ReporterContext context = make_reporter_context(dir.path(), "client-e2e-01", api.url());
    // Adds the test CA file to the reporter's HTTP clients so that their requests to the fake API
    // are accepted.
    context.http_factory = [] {
      HttpClient::Options options;
      options.user_agent = ZERN_USER_AGENT;
      options.extra_ca_file = test::TestCa::get().ca_cert;
      return std::make_shared<const HttpClient>(std::move(options));
    };
    set_reporter_context(std::move(context));
  }
  set_reporter_api_base(api.url());
  // LD_LIBRARY_PATH is set for the launcher so the game's report can prove it was removed (nullopt
  // below). ZERN_E2E_INHERITED must reach the game unchanged.
  ScopedEnv library_path("LD_LIBRARY_PATH", "/opt/zern-e2e/lib");
  ScopedEnv inherited("ZERN_E2E_INHERITED", "from the launcher");

  fs::path data = dir / "data";
  fs::path runtime = data / "runtime";
  // runtime is where the libraries and natives go. The expected argv below builds its -cp,
  // -Djava.library.path and -DlibraryDirectory values from it.
  test::PlayableServer server(
      api, net, {ZERN_TEST_FORGE_STAND_IN_JAR, ZERN_TEST_GAME_JAR, ZERN_TEST_REAL_JAVA}, runtime);
  PackPublisher& publisher = server.publisher();
  server.publish({publisher.file("mods/example.jar", "example mod bytes"),
                  publisher.file("config/example.cfg", "key=value\n")});
  const SampleGame& game = server.game();
  const std::string game_jar_path = test::PlayableServer::kGameJarPath;
  const std::string& manifest_body = server.manifest_body();

  Settings settings = default_settings();
  settings.api_base = api.url();
  settings.data_dir = data.string();
  // With no configured Java, the launch must use the one the update provided, which argv[0] below
  // expects to be ZERN_TEST_REAL_JAVA.
  settings.java_path.reset();
  // 2048 MB becomes -Xmx2048m and -Xms1024m in the expected argv. The jvm_args string, with its
  // stray spaces and a tab, must split into exactly two arguments.
  settings.ram_mb = 2048;
  settings.jvm_args = "  -Dzern.e2e=1\t-XX:+UseSerialGC ";
  settings.width = 854;
  settings.height = 480;
  settings.fullscreen = false;
  // With close_on_launch set, the shell records hide at launch and then show and focus after the
  // exit.
  settings.close_on_launch = true;
  AppSeams seams = test::test_seams();
  seams.pack_signing_key = publisher.key().public_base64();
  std::unique_ptr<App> owned = test::make_test_app(api.client(), data, settings, std::move(seams));
  App& app = *owned;
  app.game_services = net.services();
  app.game_services.report_forge_failure = nullptr;
  RecordingShell shell;
  ThreadOwner tasks;
  // Every step as the page takes it: through the command table.
  auto call = [&](std::string_view name, const json& args) {
    CommandOutcome outcome = run_command(app, shell, tasks, name, args);
    EXPECT_TRUE(outcome.ok) << name << ": " << outcome.value.dump();
    return outcome.ok;
  };

  auto account = ApiNetwork::default_account();
  ASSERT_TRUE(call("login", {{"email", account.email}, {"password", account.password}}));
  ASSERT_TRUE(call("servers", json::object()));
  ASSERT_TRUE(call("update_pack", {{"server", "tfg"}}));
  ASSERT_FALSE(shell.events().empty());
  // The update's last event must report phase "done". The events are then cleared so the later
  // checks see only what play sent.
  EXPECT_EQ(shell.events().back().second["phase"], "done");
  shell.clear_events();

  ASSERT_TRUE(call("play", {{"server", "tfg"}}));
  // play returns while the game runs on a task. The running flag is polled every 10 ms for up to
  // 120 s, since a real JVM starts slowly.
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (app.flags->game_running.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(app.flags->game_running.load()) << "the game did not end";

  // What the game saw.
  fs::path instance = fs::canonical(data / "instances" / "tfg");
  auto seen = read_game_report(instance / "zern-test-game.txt");
  fs::path libraries = fs::canonical(runtime) / "libraries";
  // The game jar comes first, then each expected_classpath entry, all under the canonical
  // libraries folder and joined with ":". -DlibraryDirectory below uses the runtime path as given,
  // not canonical.
  std::string classpath = (libraries / game_jar_path).string();
  for (const auto& path : game.expected_classpath) classpath += ":" + (libraries / path).string();
  std::vector<std::string> expected_argv = {
      ZERN_TEST_REAL_JAVA,
      "-Xmx2048m",
      "-Xms1024m",
      "-Dzern.e2e=1",
      "-XX:+UseSerialGC",
      "-Djava.library.path=" + (runtime / "natives" / "1.20.1-forge-47.2.0").string(),
      "-cp",
      classpath,
      "-DlibraryDirectory=" + (runtime / "libraries").string(),
      "ZernTestGame",
      "--username",
      "Steve",
      "--version",
      "1.20.1-forge-47.2.0",
      "--launchTarget",
      "forgeclient",
      "--quickPlayMultiplayer",
      "127.0.0.1:25565",
      "--width",
      "854",
      "--height",
      "480",
  };
  // Without the cmdline entry, dereferencing the optional would be undefined, so this must hold
  // first.
  ASSERT_TRUE(seen["cmdline"]);
  EXPECT_EQ(split_nul(*seen["cmdline"]), expected_argv);
  EXPECT_EQ(seen["cwd"], instance.string());
  EXPECT_EQ(seen["env.ZERN_PACK_SHA256"], sha256_hex(manifest_body));
  EXPECT_EQ(seen["env.ZERN_SERVER_ID"], "tfg");
  EXPECT_EQ(seen["env.LD_LIBRARY_PATH"], std::nullopt);
  EXPECT_EQ(seen["env.ZERN_E2E_INHERITED"], "from the launcher");

  // Its ticket: exactly one line holding the ticket the network issued.
  auto tickets = api.issued_tickets();
  ASSERT_EQ(tickets.size(), 1u);
  // The hash of the ticket plus a line feed shows that the game read the ticket as exactly one
  // line. The API issued exactly one ticket, in answer to one request that named only the server.
  EXPECT_EQ(seen["ticket_sha256"], sha256_hex(tickets[0] + "\n"));
  auto ticket_requests = api.server().requests_to("/api/v1/game/ticket");
  ASSERT_EQ(ticket_requests.size(), 1u);
  EXPECT_EQ(json::parse(ticket_requests[0].body), (json{{"server_id", "tfg"}}));

  // What the page was sent: the lines of each stream in order, then one game-exit.
  std::vector<std::pair<std::string, json>> sent;
  // The payloads are copied into plain json so the events can be compared with json literals.
  for (auto& [event, payload] : shell.events()) sent.emplace_back(event, json(payload));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(),
            (std::pair<std::string, json>{
                "game-exit", json{{"server", "tfg"}, {"code", 0}, {"error", nullptr}}}));
  std::vector<std::string> lines, out_lines, err_lines;
  // Every event but the last must be a game-log. Both streams arrive as the same event, so they
  // are told apart by the "err: " prefix. The launcher's own [ZERN] lines fall among the stdout
  // lines, in the order they happened around the ticket.
  for (size_t i = 0; i + 1 < sent.size(); ++i) {
    ASSERT_EQ(sent[i].first, "game-log");
    std::string line = sent[i].second.get<std::string>();
    lines.push_back(line);
    (line.starts_with("err: ") ? err_lines : out_lines).push_back(line);
  }
  EXPECT_EQ(out_lines,
            (std::vector<std::string>{
                "out: game starting", "out: \xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
                "out: two line ends", "[ZERN] игра запросила билет входа",
                "[ZERN] билет входа передан игре", "out: ticket received", "out: bye"}));
  EXPECT_EQ(err_lines, (std::vector<std::string>{"err: loading", "err: after ticket"}));
  // The app's output buffer must hold exactly the lines that were sent, in the same order.
  auto output = app.game_output.copy();
  EXPECT_EQ(std::vector<std::string>(output.begin(), output.end()), lines);
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"hide", "show", "focus"}));

  // The launcher's own account of it, and no trace of the ticket anywhere.
  auto play_lines = log.messages("play");
  // Of the four play log lines, only the first and the last are pinned.
  ASSERT_EQ(play_lines.size(), 4u);
  EXPECT_EQ(play_lines[0], "start server=tfg user=Steve pack=2.3.4");
  EXPECT_EQ(play_lines[3], "game spawned server=tfg");
  EXPECT_EQ(log.messages("game"),
            std::vector<std::string>{"game exited cleanly server=tfg code=0"});
  // Pending reports are awaited first, so a report still in flight cannot arrive after the
  // emptiness check.
  ASSERT_TRUE(wait_for_pending_reports(20s));
  EXPECT_TRUE(api.reports().empty());
  // The ticket must appear nowhere: not in the captured log, not in any file under the temp
  // folder, and not in any event sent to the page.
  EXPECT_TRUE(log.leaked({tickets[0]}).empty());
  EXPECT_TRUE(files_holding(dir.path(), tickets[0]).empty());
  for (const auto& [event, payload] : sent)
    EXPECT_EQ(payload.dump().find(tickets[0]), std::string::npos);
}

}  // namespace
}  // namespace zern
