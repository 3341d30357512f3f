#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/servers.h"
#include "app/app.h"
#include "app/client_id.h"
#include "app/commands.h"
#include "app/settings_file.h"
#include "auth/session.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/threads.h"
#include "crash/crash_marker.h"
#include "fake_network/api_network.h"
#include "fake_network/download_host.h"
#include "fake_network/test_reporter.h"
#include "log/log.h"
#include "pack/mods.h"
#include "pack/sync.h"
#include "report/reporter.h"
#include "support/recording_shell.h"
#include "support/signed_pack.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;

// ---- a file of the data folders that is not a regular file, under each of its readers -------

// A launcher's folders after start-up and a first install of "tfg" (a required and an optional
// mod, the optional one switched off), every file in place with a content that matters to its
// reader: `ZERN` is the data root, `data` the data directory.
class InstalledLauncher {
 public:
  InstalledLauncher(test::ApiNetwork& api, const test::PackPublisher& publisher,
                    const PackLatest& release) {
    write_file(path("ZERN/settings.json"), json{{"channel", "beta"}}.dump());
    write_file(path("ZERN/native-crash.marker"), "signal=11\n");
    write_file(path("data/.client_id"), "client-installed-01");
    write_file(path("data/.api_base"), "https://api.elsewhere.test");
    AppSeams seams = test::test_seams();
    seams.pack_signing_key = publisher.key().public_base64();
    seams.runtime_steps = RuntimeSteps{
        .ensure_java = [](const SyncInputs&, uint32_t) -> Result<fs::path> {
          return fs::path("/usr/bin/java");
        },
        .install_game = [](const SyncInputs&, const fs::path&, const Manifest&,
                           const std::string&) -> Status { return {}; },
    };
    app_ = test::make_test_app(api.client(), data(), test::test_settings(api.url(), data()),
                               std::move(seams));
    app_->known_servers.lock()->insert("tfg");
    app_->pack_latest.lock()->insert_or_assign("tfg", clone_pack_latest(release));
    const test::FakeAccount account = test::ApiNetwork::default_account();
    app_->auth_state.session.set(Session{api.issue_tokens(account.email).access_token,
                                         User{account.id, account.nickname, account.uuid},
                                         std::chrono::steady_clock::now() + std::chrono::hours(1)});
    installed_ = run("update_pack", {{"server", "tfg"}}) == "ok null, 0 operations" &&
                 set_mod_enabled_in(path("data/instances/tfg"), "mods/opt.jar", false);
  }

  bool installed() const { return installed_; }
  fs::path path(std::string_view relative) const { return temp_ / relative; }
  fs::path data() const { return temp_ / "data"; }
  App& app() { return *app_; }

  CommandOutcome call(std::string_view name, const json& args = json::object()) {
    return run_command(*app_, shell_, tasks_, name, args);
  }
  // A command's answer and the operations left running after it, in words.
  std::string run(std::string_view name, const json& args = json::object()) {
    CommandOutcome outcome = call(name, args);
    return fmt::format("{} {}, {} operations", outcome.ok ? "ok" : "refused", outcome.value.dump(),
                       app_->running_ops.lock()->size());
  }

 private:
  TempDir temp_;
  std::unique_ptr<App> app_;
  test::RecordingShell shell_;
  // Last: ended first, so no task outlives the App.
  ThreadOwner tasks_;
  bool installed_ = false;
};

// A sparse file in a file's place: it takes nothing on the disk, but a reader that trusted its
// size would ask for that much memory, and one that read it would take that long.
void plant_huge_file(const fs::path& path, off_t size) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd) << path;
  ASSERT_EQ(::ftruncate(fd.get(), size), 0) << path;
}

// The most memory the process has held at once so far, in KiB.
long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct NotRegularCase {
  const char* file;
  const char* reader;
  std::function<std::string(InstalledLauncher&)> read;
};

// Each reader takes a FIFO in a file's place as it takes a missing file, and returns: none waits
// for the FIFO's other end. A file of 1 TiB is taken the same way, without reading it, and so is
// one a byte longer than the largest ceiling, which is still larger than any record.
TEST(NotARegularFile, EachReaderTakesItAsMissingAndReturns) {
  test::LogCapture log;
  test::ApiNetwork api;
  TempDir reports;
  test::use_fake_reporter(api, reports.path(), "client-not-regular-01");
  test::DownloadHost host;
  test::PackPublisher publisher(host);
  test::PackSpec spec;
  spec.files = {publisher.file("mods/core.jar", "core"),
                publisher.file("mods/opt.jar", "optional", /*optional=*/true)};
  const PackLatest release = publisher.publish(spec);
  api.set_servers(json::array({{{"id", "tfg"},
                                {"name", "TFG"},
                                {"host", "127.0.0.1"},
                                {"port", 9},
                                {"status", "live"},
                                {"mc_version", "1.20.1"},
                                {"loader", "forge-47.2.0"},
                                {"online", 1},
                                {"max", 10}}}));
  api.set_pack_latest("tfg", "stable",
                      json{{"server", "tfg"},
                           {"version", release.version},
                           {"channel", "stable"},
                           {"manifest_url", release.manifest_url},
                           {"manifest_sha256", release.manifest_sha256},
                           {"signature", release.signature},
                           {"total_size", release.total_size},
                           {"published_at", release.published_at}});

  const auto tfg = json{{"server", "tfg"}};
  const std::vector<NotRegularCase> cases = {
      {"ZERN/settings.json", "the start-up's settings",
       [](InstalledLauncher& l) {
         return settings_to_json(load_startup_settings(l.path("ZERN"), 16384 - 2048)).dump();
       }},
      {"ZERN/native-crash.marker", "the start-up's crash pick-up",
       [](InstalledLauncher& l) {
         auto crash = take_previous_crash(l.path("ZERN"), l.data());
         return crash ? crash->marker_text : std::string("no crash");
       }},
      {"data/.client_id", "the report context's client id",
       [](InstalledLauncher& l) {
         const std::string id = load_or_create_client_id(l.data());
         return fmt::format("{} characters, stored: {}", id.size(),
                            read_file(l.data() / ".client_id") == id);
       }},
      {"data/.api_base", "the session's binding to the API base",
       [](InstalledLauncher& l) {
         const bool changed =
             bind_session_to_api_base(l.app().auth_state, l.app().api_client.copy().base);
         return fmt::format("changed: {}, recorded: {}", changed,
                            read_file(l.data() / ".api_base") == l.app().api_client.copy().base);
       }},
      {"data/instances/tfg/.zern/manifest.json", "list_mods",
       [&](InstalledLauncher& l) { return l.run("list_mods", tfg); }},
      {"data/instances/tfg/.zern/manifest.json", "set_mod_enabled",
       [&](InstalledLauncher& l) {
         return l.run("set_mod_enabled",
                      {{"server", "tfg"}, {"path", "mods/opt.jar"}, {"enabled", true}});
       }},
      {"data/instances/tfg/.zern/manifest.json", "play",
       [&](InstalledLauncher& l) { return l.run("play", tfg); }},
      {"data/instances/tfg/.zern/installed.json", "list_mods",
       [&](InstalledLauncher& l) { return l.run("list_mods", tfg); }},
      {"data/instances/tfg/.zern/installed.json", "servers",
       [](InstalledLauncher& l) {
         // The whole rows hold the reachability of the port too, which is not the record's.
         CommandOutcome outcome = l.call("servers");
         if (!outcome.ok) return "refused " + outcome.value.dump();
         std::string rows;
         for (const auto& row : outcome.value)
           rows += fmt::format("{}: installed {}, {}; ", row["id"].get<std::string>(),
                               row["installed"].dump(), row["state"].get<std::string>());
         return rows;
       }},
      {"data/instances/tfg/.zern/installed.json", "update_pack",
       [&](InstalledLauncher& l) {
         const std::string answer = l.run("update_pack", tfg);
         return fmt::format("{}; mods/opt.jar {}, its twin {}", answer,
                            fs::exists(l.data() / "instances/tfg/mods/opt.jar"),
                            fs::exists(l.data() / "instances/tfg/mods/opt.jar.disabled"));
       }},
      {"data/instances/tfg/.zern/installed.json", "play",
       [&](InstalledLauncher& l) { return l.run("play", tfg); }},
  };
  for (const NotRegularCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} read by {}", c.file, c.reader));
    std::string missing;
    {
      InstalledLauncher launcher(api, publisher, release);
      ASSERT_TRUE(launcher.installed());
      fs::remove(launcher.path(c.file));
      missing = c.read(launcher);
    }
    const struct {
      const char* what;
      off_t size;
    } huge_files[] = {{"a sparse file of 1 TiB", off_t{1} << 40},
                      {"a sparse file one byte over the largest ceiling",
                       static_cast<off_t>(kDefaultReadCeiling) + 1}};
    for (const auto& h : huge_files) {
      SCOPED_TRACE(h.what);
      InstalledLauncher launcher(api, publisher, release);
      ASSERT_TRUE(launcher.installed());
      const fs::path huge = launcher.path(c.file);
      fs::remove(huge);
      plant_huge_file(huge, h.size);
      const long peak_before = peak_rss_kib();
      EXPECT_EQ(c.read(launcher), missing);
      // The same reader has just run on a missing file, so its own needs are within the peak
      // already; taking in any sizeable part of the huge file would raise it.
      EXPECT_LT(peak_rss_kib() - peak_before, 32 * 1024) << "KiB more at the peak";
    }
    InstalledLauncher launcher(api, publisher, release);
    ASSERT_TRUE(launcher.installed());
    const fs::path fifo = launcher.path(c.file);
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string planted;
    EXPECT_TRUE(test::finishes_without_fifo_peer(fifo, [&] { planted = c.read(launcher); }))
        << "the reader did not return within 60 s: it waited on the FIFO";
    EXPECT_EQ(planted, missing);
  }
  EXPECT_TRUE(wait_for_pending_reports(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace zern
