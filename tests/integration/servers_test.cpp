/*
 * Integration tests for the server list: fetching it from a fake API network, checking server ids,
 * and building one row per listed server. Each row combines the listed entry, the install record
 * on disk, the cached latest release, any running operation and a TCP ping. The fixture builds a
 * temp data directory, a fake network and an App. It installs a process-wide reporter context once
 * and clears its sent keys before each test. After each test it waits for pending reports and
 * checks that no token or the password-like phrase reached the log. Tests set canned replies, then
 * compare rows, caches, request logs and log lines.
 */
#include "api/servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "auth/secret_store.h"
#include "auth/session.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/settings.h"
#include "build_config.h"
#include "fake_network/api_network.h"
#include "fake_network/fake_server.h"
#include "pack/install_record.h"
#include "report/reporter.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ApiNetwork;
using test::CannedReply;

// A digest-length string of lowercase 'a' characters, recorded as the installed digest of the
// "norelease" instance.
const std::string kDigestA(64, 'a');

// Builds one entry in the list endpoint's shape with a loopback host. The online, max and
// pack_version fields are left out, so they come back as null in the row JSON, as
// CommandReplyIsTheRowsArray checks.
json server_json(const std::string& id, const std::string& status, uint16_t port = 25565) {
  return {{"id", id},         {"name", "Name " + id},   {"host", "127.0.0.1"},     {"port", port},
          {"status", status}, {"mc_version", "1.20.1"}, {"loader", "forge-47.2.0"}};
}

// ---------------------------------------------------------------- requests

class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process's context can be set once; a clone of it reaches the shared sent keys.
    static ReporterContext process_context;
    // The reporter context can be set only once per process, so only the first test builds it.
    // Later tests reach the shared sent keys through the static clone.
    if (!reporter_context_is_set()) {
      ReporterContext context = make_reporter_context(dir_.path(), "client-servers-01", "");
      // Report clients trust the test CA, so reports can reach the fake network.
      context.http_factory = [] {
        HttpClient::Options options;
        options.user_agent = ZERN_USER_AGENT;
        options.extra_ca_file = test::TestCa::get().ca_cert;
        return std::make_shared<const HttpClient>(std::move(options));
      };
      process_context = clone_reporter_context(context);
      set_reporter_context(std::move(context));
    }
    // Each test starts with no recorded sent keys. SignedOutWritesOneErrorLineAndReports counts
    // exactly one report.
    process_context.sent->lock()->clear();
    // The fake network and its URL are new for each test, so both the reporter and the settings
    // are pointed at it again.
    set_reporter_api_base(net_.url());
    settings_ = default_settings();
    settings_.api_base = net_.url();
    settings_.data_dir = (dir_ / "data").string();
    // Built after the settings are filled in, so the app starts with this test's API base and data
    // directory.
    make_app();
  }
  void TearDown() override {
    // Reports from the test must finish while the fake network still exists; the wait gives up
    // after 20 seconds.
    ASSERT_TRUE(wait_for_pending_reports(20s));
    // leaked returns the listed secrets that appear in the captured log. An empty result means no
    // token and no "correct horse" text was written.
    EXPECT_TRUE(
        log_.leaked({tokens_.access_token, tokens_.refresh_token, "correct horse"}).empty());
  }

  void make_app() { app_ = test::make_test_app(net_.client(), dir_.path() / "data", settings_); }
  // Puts a one-hour session straight into the auth state without a sign-in request. The access
  // token is one the network issued, so authorized release requests succeed.
  void sign_in() {
    auto account = ApiNetwork::default_account();
    tokens_ = net_.issue_tokens(account.email);
    app_->auth_state.session.set(Session{tokens_.access_token,
                                         User{account.id, account.nickname, account.uuid},
                                         std::chrono::steady_clock::now() + 1h});
  }
  // Instance directories live under <data_dir>/instances/<id>.
  std::filesystem::path instance(const std::string& id) { return dir_ / "data" / "instances" / id; }
  // Writes an install record holding the given pack version and manifest digest, as a finished
  // install would.
  void install(const std::string& id, const std::string& version, const std::string& digest) {
    std::filesystem::create_directories(instance(id));
    Installed record{version, digest, "47.2.0", {}};
    ASSERT_TRUE(write_installed(instance(id), serialize_installed(record)).has_value());
  }
  // Counts every request the fake server received for the path, across the whole test so far.
  size_t requests_to(const std::string& path) { return net_.server().requests_to(path).size(); }

  // Declared first, so the log capture outlives the network and the app and catches lines written
  // while they shut down.
  test::LogCapture log_;
  test::TempDir dir_;
  ApiNetwork net_;
  Settings settings_;
  std::unique_ptr<App> app_;
  ApiNetwork::Tokens tokens_;
};

// The default network serves a three-entry list. Fetching it is an unauthenticated GET that still
// carries the user agent.
TEST_F(ServersTest, FetchServersFollowsTheReplyRules) {
  auto api = net_.client();
  auto list = fetch_servers(api);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 3u);
  auto requests = net_.server().requests_to("/api/v1/servers");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Authorization"), "");
  EXPECT_EQ(requests[0].header("User-Agent"), "ZERN-Launcher/0.2.9");

  struct Row {
    CannedReply reply;
    LauncherError error;
  };
  // How error replies map to errors. A 401 always means need_login, whatever its detail. A problem
  // without detail yields its title, and one with detail yields the detail. An HTML 502 yields a
  // fixed text that names the status.
  Row rows[] = {
      {CannedReply::problem(401, "Unauthorized", std::string("who?")), LauncherError::need_login()},
      {CannedReply::problem(503, "Down", std::nullopt), LauncherError::api("Down")},
      {CannedReply::problem(500, "Oops", std::string("db")), LauncherError::api("db")},
      {CannedReply::html(502), LauncherError::api("Сервер ответил 502 Bad Gateway")},
  };
  for (const Row& row : rows) {
    net_.set_servers(row.reply);
    auto failed = fetch_servers(api);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), row.error);
  }
  // A 200 reply whose body is not a bare list fails with Net: a wrapped object with a "servers"
  // key, a list with trailing text, or an empty body.
  for (const std::string& body :
       {std::string(R"({"servers":[]})"), std::string("[] trailing"), std::string("")}) {
    net_.set_servers(CannedReply{200, body});
    auto failed = fetch_servers(api);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Net) << body;
  }
  // The exact decoder text for the wrapped form, which matches neither accepted list shape.
  net_.set_servers(CannedReply{200, R"({"servers":[]})"});
  EXPECT_EQ(fetch_servers(api).error().text(),
            "error decoding response body: data did not match any variant of untagged enum List");
}

// validate_server first checks the id's shape without any request, then looks in known servers,
// then in the release cache, and only then fetches the list.
TEST_F(ServersTest, ValidateServer) {
  // Malformed: refused without a request.
  for (const char* id : {"", "a.b", "a b", "../x"}) {
    EXPECT_EQ(app_->server_directory().validate_server(id).error(),
              LauncherError::message("Некорректный идентификатор сервера"));
  }
  // Ids of 65 characters are refused before any request.
  EXPECT_EQ(app_->server_directory().validate_server(std::string(65, 'a')).error(),
            LauncherError::message("Некорректный идентификатор сервера"));
  EXPECT_EQ(requests_to("/api/v1/servers"), 0u);

  // Listed: accepted once with a fetch, then from memory.
  ASSERT_TRUE(app_->server_directory().validate_server("classic").has_value());
  // The second call is answered from known_servers, so the request count stays at one.
  ASSERT_TRUE(app_->server_directory().validate_server("classic").has_value());
  EXPECT_EQ(requests_to("/api/v1/servers"), 1u);
  EXPECT_TRUE(app_->known_servers.lock()->contains("classic"));

  // Only in the release cache: accepted, not remembered as known.
  app_->pack_latest.lock()->insert_or_assign("cached-only", PackLatest{});
  // An id found only in the release cache is accepted without a fetch, but it is not added to
  // known servers.
  ASSERT_TRUE(app_->server_directory().validate_server("cached-only").has_value());
  EXPECT_FALSE(app_->known_servers.lock()->contains("cached-only"));
  EXPECT_EQ(requests_to("/api/v1/servers"), 1u);

  // Unknown: refused, nothing stored; every miss asks again.
  EXPECT_EQ(app_->server_directory().validate_server("nowhere").error(),
            LauncherError::message("Неизвестный сервер"));
  // Ids are matched case-sensitively, so "Classic" is a miss.
  EXPECT_EQ(app_->server_directory().validate_server("Classic").error(),
            LauncherError::message("Неизвестный сервер"));
  // One fetch for "classic" plus one for each of the two misses gives three. A miss never caches a
  // negative answer.
  EXPECT_EQ(requests_to("/api/v1/servers"), 3u);

  // A list that does not decode fails the check with Net; a 401 with NeedLogin.
  net_.set_servers(json::array({{{"id", "x"}}}));
  // An entry holding only "id" does not decode, so the check fails with Net rather than answering
  // "unknown".
  EXPECT_EQ(app_->server_directory().validate_server("x").error().kind(), ErrorKind::Net);
  net_.set_servers(CannedReply::problem(401, "Unauthorized"));
  EXPECT_EQ(app_->server_directory().validate_server("x").error(), LauncherError::need_login());
  // A list that decodes but lacks the id gives the unknown-server message again.
  net_.set_servers(json::array());
  EXPECT_EQ(app_->server_directory().validate_server("x").error(),
            LauncherError::message("Неизвестный сервер"));
}

// Signed out, the list call sends no request. It writes exactly one line under "auth/servers",
// sends one matching report, stores no known servers and creates no instances directory.
TEST_F(ServersTest, SignedOutWritesOneErrorLineAndReports) {
  auto rows = servers(app_->server_list_state());
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error(), LauncherError::need_login());
  EXPECT_EQ(user_error_texts(rows.error()), "Нужно войти заново");
  EXPECT_EQ(log_.messages("auth/servers"),
            std::vector<std::string>{"auth/servers: Нужно войти заново"});
  EXPECT_EQ(requests_to("/api/v1/servers"), 0u);
  ASSERT_TRUE(wait_for_pending_reports(20s));
  auto reports = net_.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["message"], "auth/servers: Нужно войти заново");
  EXPECT_TRUE(app_->known_servers.lock()->empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "instances"));
}

// A list failure is returned as is, logged once under "servers" with its detail text, and leaves
// the release cache untouched.
TEST_F(ServersTest, ListFailureIsLoggedUnderServers) {
  sign_in();
  net_.set_servers(CannedReply::problem(503, "Down", std::string("maintenance window")));
  auto rows = collect_server_states(app_->server_list_state());
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error(), LauncherError::api("maintenance window"));
  EXPECT_EQ(log_.messages("servers"), std::vector<std::string>{"servers: maintenance window"});
  EXPECT_TRUE(app_->pack_latest.lock()->empty());
}

// An empty list yields the JSON "[]" and adds nothing to either cache.
TEST_F(ServersTest, EmptyListChangesNothing) {
  sign_in();
  net_.set_servers(json::array());
  auto rows = servers(app_->server_list_state());
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->dump(), "[]");
  EXPECT_TRUE(app_->known_servers.lock()->empty());
  EXPECT_TRUE(app_->pack_latest.lock()->empty());
}

// A TCP listener on 127.0.0.1 that the probes can reach.
struct Listener {
  // CLOEXEC keeps the socket out of any child process the test run spawns.
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  Listener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at zero, so bind picks a free loopback port.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd.get(), 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    // getsockname reports the port that bind chose, and the probes connect to it.
    port = ntohs(addr.sin_port);
  }
};

// One list covers each row state; the running operations and release replies below choose the
// state of each id.
TEST_F(ServersTest, StatesOfEveryKind) {
  sign_in();
  Listener listener;
  // Nine entries go in, and "bad.id" is dropped as malformed, which leaves eight rows in list
  // order. Only ready1 uses the listener's port.
  json list = json::array({
      server_json("ready1", "live", listener.port),
      server_json("outdated1", "maintenance"),
      server_json("bad.id", "live", listener.port),
      server_json("missing1", "live", 1),
      server_json("updating1", "live", 1),
      server_json("prep1", "maintenance"),
      server_json("soon1", "soon"),
      server_json("norelease", "maintenance"),
      server_json("emptydigest", "maintenance"),
  });
  // Only the first entry carries online and pack_version. The row's online later reads 5.
  list[0]["online"] = 5;
  list[0]["pack_version"] = "1.0.0";
  // The list is sent in its wrapped form with items and total; fetch_servers accepts this shape
  // too.
  net_.set_servers(json{{"items", list}, {"total", 9}});

  json release = ApiNetwork::sample_release("x", "stable");
  // Releases exist for five ids. Requests for updating1 and norelease find none, and soon1 is
  // never asked.
  for (const char* id : {"ready1", "outdated1", "missing1", "prep1", "soon1"}) {
    json r = release;
    r["server"] = id;
    net_.set_pack_latest(id, "stable", r);
  }
  // This release has an empty manifest digest, so its row stays "missing" although latest reads
  // 1.0.0.
  json empty = release;
  empty["manifest_sha256"] = "";
  net_.set_pack_latest("emptydigest", "stable", empty);

  // ready1 counts as ready although its installed 0.9 differs from latest 1.0.0. The state follows
  // the digest, compared without regard to case. outdated1 has the same version as latest but a
  // different digest, so it is "outdated".
  install("ready1", "0.9", std::string(64, 'A'));  // same digest in upper case
  install("outdated1", "1.0.0", std::string(64, 'b'));
  install("norelease", "1.0.0", kDigestA);
  // An earlier cached release for norelease. Its request fails, so the entry stays in the cache,
  // yet the row shows no latest version and the state "missing".
  PackLatest earlier{"norelease", "0.5", "stable", "u", "d", "s", 1, "t"};
  app_->pack_latest.lock()->insert_or_assign("norelease", earlier);
  {
    // An update on updating1 makes its row "updating" and hides latest. An update on soon1 does
    // not override "soon". A launch preparation on prep1 leaves its row "missing".
    auto ops = app_->running_ops.lock();
    insert_running_op(*ops, OpKey::update("updating1"), std::make_shared<UpdateControl>());
    insert_running_op(*ops, OpKey::update("soon1"), std::make_shared<UpdateControl>());
    insert_running_op(*ops, OpKey::launch_prep("prep1"), std::make_shared<UpdateControl>());
  }

  auto rows = collect_server_states(app_->server_list_state());
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->size(), 8u);

  struct Expect {
    std::string id;
    std::optional<std::string> installed;
    std::optional<std::string> latest;
    bool pinged;
    std::string state;
  };
  Expect expected[] = {
      {"ready1", "0.9", "1.0.0", true, "ready"},
      {"outdated1", "1.0.0", "1.0.0", false, "outdated"},
      {"missing1", std::nullopt, "1.0.0", false, "missing"},
      {"updating1", std::nullopt, std::nullopt, false, "updating"},
      {"prep1", std::nullopt, "1.0.0", false, "missing"},
      {"soon1", std::nullopt, std::nullopt, false, "soon"},
      {"norelease", "1.0.0", std::nullopt, false, "missing"},
      {"emptydigest", std::nullopt, "1.0.0", false, "missing"},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    const ServerRow& row = (*rows)[i];
    const Expect& e = expected[i];
    EXPECT_EQ(row.info.id, e.id);
    EXPECT_EQ(row.installed, e.installed) << e.id;
    EXPECT_EQ(row.latest, e.latest) << e.id;
    // latest_size is 1024 exactly when a latest version is shown.
    EXPECT_EQ(row.latest_size, e.latest ? std::optional<uint64_t>(1024) : std::nullopt) << e.id;
    // Only the ready row is pinged; rows in every other state keep ping_ms empty.
    EXPECT_EQ(row.ping_ms.has_value(), e.pinged) << e.id;
    EXPECT_EQ(row.state, e.state) << e.id;
  }
  EXPECT_EQ((*rows)[0].info.online, 5u);

  // Release requests: every well-formed server that is not "soon", in list order, with the
  // player's token and the channel.
  std::vector<std::string> asked;
  // Release requests go out for each well-formed id except the "soon" one. Each carries the stable
  // channel and the signed-in user's bearer token.
  for (const auto& r : net_.server().requests()) {
    if (!r.path.starts_with("/api/v1/packs/")) continue;
    asked.push_back(r.path);
    EXPECT_EQ(r.query, "channel=stable");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + tokens_.access_token);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "/api/v1/packs/ready1/latest", "/api/v1/packs/outdated1/latest",
                       "/api/v1/packs/missing1/latest", "/api/v1/packs/updating1/latest",
                       "/api/v1/packs/prep1/latest", "/api/v1/packs/norelease/latest",
                       "/api/v1/packs/emptydigest/latest"}));

  // Caches: releases stored per id, a failed request keeps the earlier entry.
  {
    auto cache = app_->pack_latest.lock();
    // Six cache entries: five successful fetches plus the kept norelease entry. updating1 had no
    // release to store and soon1 was never asked.
    EXPECT_EQ(cache->size(), 6u);
    EXPECT_EQ(cache->at("ready1").server, "ready1");
    EXPECT_EQ(cache->at("norelease"), earlier);
    EXPECT_FALSE(cache->contains("updating1"));
    EXPECT_FALSE(cache->contains("soon1"));
  }
  auto known = app_->known_servers.copy();
  // All eight well-formed ids become known, whatever their state.
  EXPECT_EQ(known.size(), 8u);
  EXPECT_FALSE(known.contains("bad.id"));
  // An instance directory is created for every row, even for servers with nothing installed.
  for (const Expect& e : expected)
    EXPECT_TRUE(std::filesystem::is_directory(instance(e.id))) << e.id;
  EXPECT_FALSE(std::filesystem::exists(instance("bad.id")));
  // Failed release requests are not logged under "servers".
  EXPECT_TRUE(log_.messages("servers").empty());
}

// Duplicate ids both yield rows in list order, and the reply is the bare array with a fixed key
// order. The "soon" row shows no latest version even though a release exists for "a".
TEST_F(ServersTest, CommandReplyIsTheRowsArray) {
  sign_in();
  net_.set_servers(json::array({server_json("a", "maintenance"), server_json("a", "soon")}));
  net_.set_pack_latest("a", "stable", ApiNetwork::sample_release("a", "stable"));
  auto reply = servers(app_->server_list_state());
  ASSERT_TRUE(reply.has_value());
  const std::string row_a =
      R"({"id":"a","name":"Name a","host":"127.0.0.1","port":25565,"status":"maintenance",)"
      R"("mc_version":"1.20.1","loader":"forge-47.2.0","online":null,"max":null,)"
      R"("pack_version":null,"installed":null,"latest":"1.0.0","latest_size":1024,)"
      R"("ping_ms":null,"state":"missing"})";
  const std::string row_soon =
      R"({"id":"a","name":"Name a","host":"127.0.0.1","port":25565,"status":"soon",)"
      R"("mc_version":"1.20.1","loader":"forge-47.2.0","online":null,"max":null,)"
      R"("pack_version":null,"installed":null,"latest":null,"latest_size":null,)"
      R"("ping_ms":null,"state":"soon"})";
  EXPECT_EQ(reply->dump(), "[" + row_a + "," + row_soon + "]");
}

// The data directory path names a regular file, so creating instance directories fails with Io
// before any release request. Nothing becomes known.
TEST_F(ServersTest, UnwritableDataDirectoryFailsTheCall) {
  sign_in();
  test::write_file(dir_ / "not-a-dir", "x");
  settings_.data_dir = (dir_ / "not-a-dir").string();
  // The changed settings go through current_settings, so the running app uses them without being
  // rebuilt.
  app_->current_settings.set(settings_);
  net_.set_servers(json::array({server_json("a", "maintenance")}));
  auto rows = collect_server_states(app_->server_list_state());
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(app_->known_servers.lock()->empty());
  EXPECT_EQ(requests_to("/api/v1/packs/a/latest"), 0u);
}

}  // namespace
}  // namespace zern
