/*
 * Tests of auth session handling: naming keyring entries per API base and binding stored refresh
 * tokens to the base recorded in ".api_base". They also cover saving sessions and refreshing the
 * access token against the fake token endpoint. The fixture holds a temp directory, a log capture,
 * a fake network, an in-memory secret store and an AuthState. Its report callback appends to a
 * mutex-guarded vector, since a refresh may run on several threads. Helpers write tokens and
 * ".api_base" directly to stage what an earlier run would have left. TearDown checks that no
 * issued secret, nor any test-added one in extra_secrets, shows in the log.
 */
#include "auth/session.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "build_config.h"
#include "fake_network/api_network.h"
#include "log/log.h"
#include "support/test_support.h"

namespace zern {
namespace {

using test::ApiNetwork;
using test::Fault;

// A base other than the network's, standing for a previously configured API base.
constexpr const char* kOtherBase = "https://old.zern.test";

// A memory store that lets a test act between two reads.
class HookedStore final : public SecretStore {
 public:
  // Counts each read and calls before_get with the count and entry before delegating. A test can
  // thus change the stored state between two reads made by one refresh.
  Result<std::optional<std::string>> get(const SecretEntry& entry) override {
    ++gets;
    if (before_get) before_get(gets, entry);
    return inner.get(entry);
  }
  Status set(const SecretEntry& entry, std::string_view secret) override {
    return inner.set(entry, secret);
  }
  Result<bool> remove(const SecretEntry& entry) override { return inner.remove(entry); }

  // The real storage; tests write to it directly so the write does not pass through the hook.
  MemorySecretStore inner;
  int gets = 0;
  std::function<void(int, const SecretEntry&)> before_get;
};

class SessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    auto secrets = net.issued_secrets();
    secrets.insert(secrets.end(), extra_secrets.begin(), extra_secrets.end());
    // Tokens the network issued plus those the test made up itself must all be absent from the
    // captured log.
    EXPECT_EQ(log.leaked(secrets), std::vector<std::string>());
  }

  SecretEntry entry_for(const std::string& base) { return *keyring_entry(state, base); }
  SecretEntry legacy() { return *legacy_keyring_entry(state); }
  // The inner optional is empty when nothing is stored under the entry.
  std::optional<std::string> stored(const SecretEntry& e) { return *store->get(e); }
  void put(const SecretEntry& e, const std::string& secret) { ASSERT_TRUE(store->set(e, secret)); }
  void write_api_base(const std::string& text) { test::write_file(dir / ".api_base", text); }
  std::string api_base_file() { return test::read_file(dir / ".api_base"); }
  // Stores a refresh token the network knows, as an earlier sign-in would have.
  ApiNetwork::Tokens signed_in_before() {
    // The token is stored under the network's base and ".api_base" names that same base, so
    // binding keeps the token.
    auto tokens = net.issue_tokens(ApiNetwork::default_account().email);
    put(entry_for(net.url()), tokens.refresh_token);
    write_api_base(net.url());
    return tokens;
  }
  std::vector<std::string> auth_lines() { return log.messages("auth"); }
  // The lines as the log writes them: fixed texts pass through the redaction too.
  static std::vector<std::string> redacted(std::vector<std::string> lines) {
    // Expected lines get the same redaction the log applies, so comparisons match the written text
    // even if a fixed text contains something redacted.
    for (auto& line : lines) line = redact_secrets(line);
    return lines;
  }
  std::vector<std::string> reports_copy() {
    std::lock_guard guard(reports_mutex);
    return reports;
  }
  TokenResponse response(std::string access, uint64_t expires_in, std::string refresh) {
    // Every saved session carries the same user, "u-1"/"Steve".
    return {std::move(access), expires_in, std::move(refresh), {"u-1", "Steve", "uuid-1"}};
  }

  test::TempDir dir;
  test::LogCapture log;
  ApiNetwork net;
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  std::mutex reports_mutex;
  AuthState state{dir.path(), store, [this](const std::string& message) {
                    std::lock_guard guard(reports_mutex);
                    reports.push_back(message);
                  }};
  std::vector<std::string> reports;
  std::vector<std::string> extra_secrets;
};

// The keyring user name is derived from the base after surrounding blanks and trailing slashes are
// trimmed. A path segment or a change of letter case gives a different name.
TEST(KeyringNames, SameNameForEveryWritingOfABase) {
  AuthState state{"/nonexistent", std::make_shared<MemorySecretStore>(), nullptr};
  const char* same[] = {"https://api.zern.net", "https://api.zern.net/", "https://api.zern.net///",
                        "  https://api.zern.net/ \n", "\thttps://api.zern.net"};
  for (const char* base : same)
    EXPECT_EQ(keyring_user_name(base), "refresh_token-0b7a955662b6c59a");
  EXPECT_EQ(keyring_user_name("https://api.zern.net/v2/"), "refresh_token-459ddeed01cb9bbb");
  EXPECT_NE(keyring_user_name("https://API.zern.net"), keyring_user_name("https://api.zern.net"));
  auto entry = keyring_entry(state, "https://api.zern.net/");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->service, ZERN_APP_ID);
  EXPECT_EQ(entry->user, "refresh_token-0b7a955662b6c59a");
  // The legacy entry uses the bare name with no per-base suffix.
  EXPECT_EQ(legacy_keyring_entry(state)->user, "refresh_token");
  // Blanks are trimmed as well as trailing slashes.
  EXPECT_EQ(trim_trailing_slashes("  https://a/b// "), "https://a/b");
}

// One row of the binding table: what is on disk and in the keyring before the call, then what the
// call must return, log, report and leave stored.
struct BindCase {
  const char* name;
  std::optional<std::string> api_base_file;  // content of ".api_base", nullopt: absent
  std::optional<std::string> legacy_token;
  // When true, "kept" is stored under the current base's entry before the call.
  bool entry_of_current = false;  // a token already stored under the current base
  // expected
  bool changed;
  std::vector<std::string> lines;
  std::vector<std::string> reports;
  // The token expected under the current base afterwards. nullopt means it was removed or never
  // written.
  std::optional<std::string> current_entry_after;
  bool legacy_after;
};

// The log and report texts are fixed strings compared as written. The call's argument has a
// trailing slash that binding trims.
TEST_F(SessionTest, BindTable) {
  const std::string cur = "https://api.zern.net";
  const std::string kBound = "api_base=https://api.zern.net: keyring svyaz ustanovlena";
  const std::string kMoved = "refresh token peremeshchen v keyring, privyazanny k api_base";
  const std::string kStale = "udalen ustarevshiy refresh token iz staroy zapisi keyring";
  const std::string kChanged =
      "api_base izmenen: https://old.zern.test -> https://api.zern.net; sesiya i refresh "
      "ochishcheny";
  const std::string kReport = "api_base izmenen: refresh token ochishchen";
  const BindCase cases[] = {
      {"first start", std::nullopt, std::nullopt, false, false, {kBound}, {}, std::nullopt, false},
      {"same base", cur, std::nullopt, true, false, {}, {}, "kept", false},
      {"same base with line end", cur + "\n", std::nullopt, true, false, {}, {}, "kept", false},
      {"same base in blanks", "  " + cur + " \t", std::nullopt, true, false, {}, {}, "kept", false},
      {"stored base keeps its slash",
       cur + "/",
       std::nullopt,
       true,
       true,
       {"api_base izmenen: https://api.zern.net/ -> https://api.zern.net; sesiya i refresh "
        "ochishcheny"},
       {kReport},
       std::nullopt,
       false},
      {"other base",
       kOtherBase,
       std::nullopt,
       true,
       true,
       {kChanged},
       {kReport},
       std::nullopt,
       false},
      {"empty file is no base",
       "  \n",
       std::nullopt,
       false,
       false,
       {kBound},
       {},
       std::nullopt,
       false},
      {"invalid utf-8 is no base",
       std::string("\xff\xfe"),
       std::nullopt,
       false,
       false,
       {kBound},
       {},
       std::nullopt,
       false},
      {"legacy, no base",
       std::nullopt,
       "legacy-rt",
       false,
       false,
       {kMoved, kBound},
       {},
       "legacy-rt",
       false},
      {"legacy, same base", cur, "legacy-rt", false, false, {kMoved}, {}, "legacy-rt", false},
      {"legacy, other base",
       kOtherBase,
       "legacy-rt",
       true,
       true,
       {kStale, kChanged},
       {kReport},
       std::nullopt,
       false},
  };
  // Each case gets its own directory, store and report list, so the cases cannot affect one
  // another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir case_dir;
    auto mem = std::make_shared<MemorySecretStore>();
    std::vector<std::string> got_reports;
    // The report callback captures got_reports by reference; the AuthState and the vector both end
    // with the loop iteration.
    AuthState s{case_dir.path(), mem, [&](const std::string& m) { got_reports.push_back(m); }};
    if (c.api_base_file) test::write_file(case_dir / ".api_base", *c.api_base_file);
    if (c.legacy_token) {
      ASSERT_TRUE(mem->set(*legacy_keyring_entry(s), *c.legacy_token));
    }
    if (c.entry_of_current) {
      ASSERT_TRUE(mem->set(*keyring_entry(s, cur), "kept"));
    }
    // An entry named after the old base is never touched.
    ASSERT_TRUE(mem->set(*keyring_entry(s, kOtherBase), "old-rt"));
    // The log capture is shared by all cases, so only lines added during this case are compared.
    size_t lines_before = auth_lines().size();

    EXPECT_EQ(bind_session_to_api_base(s, cur + "/"), c.changed);

    auto lines = auth_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + lines_before, lines.end()),
              redacted(c.lines));
    EXPECT_EQ(got_reports, c.reports);
    EXPECT_EQ(*mem->get(*keyring_entry(s, cur)), c.current_entry_after);
    EXPECT_EQ(mem->get(*legacy_keyring_entry(s))->has_value(), c.legacy_after);
    EXPECT_EQ(*mem->get(*keyring_entry(s, kOtherBase)), "old-rt");
    // After every case ".api_base" holds the current base, slash trimmed and with no line end.
    EXPECT_EQ(test::read_file(case_dir / ".api_base"), cur);
  }
}

// When moving the legacy token fails, binding returns false and the legacy token stays. Only the
// bound line is logged, with no move line.
TEST_F(SessionTest, BindKeepsLegacyWhenMovingItFails) {
  put(legacy(), "legacy-rt");
  store->fail_sets(true);
  EXPECT_FALSE(bind_session_to_api_base(state, net.url()));
  store->fail_sets(false);
  EXPECT_EQ(stored(legacy()), "legacy-rt");
  EXPECT_EQ(auth_lines(),
            std::vector<std::string>{"api_base=" + net.url() + ": keyring svyaz ustanovlena"});
}

// Saving stores the refresh token under the trimmed base, removes the legacy token, writes
// ".api_base" and sets the in-memory session. It logs one fixed line that holds no token.
TEST_F(SessionTest, SaveSessionStoresTokenBaseAndSession) {
  put(legacy(), "legacy-rt");
  auto user = save_session(state, net.url() + "/", response("at-x", 3600, "rt-x"));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->nickname, "Steve");
  EXPECT_EQ(stored(entry_for(net.url())), "rt-x");
  EXPECT_FALSE(stored(legacy()));
  EXPECT_EQ(api_base_file(), net.url());
  EXPECT_EQ(current_user(state), user.value());
  EXPECT_EQ(auth_lines(), redacted({"novaya sesiya sohranen (token v keyring, ne v loge)"}));
  extra_secrets = {"at-x", "rt-x", "legacy-rt"};
}

// When the keyring write fails, save_session returns Keyring and changes nothing else. The
// in-memory session keeps "at-1", the legacy token stays and ".api_base" keeps the earlier base.
TEST_F(SessionTest, SaveSessionKeyStoreFailureChangesNothing) {
  ASSERT_TRUE(save_session(state, net.url(), response("at-1", 3600, "rt-1")));
  put(legacy(), "legacy-rt");
  write_api_base("https://previous.zern.test");
  store->fail_sets(true);
  auto user = save_session(state, net.url(), response("at-2", 3600, "rt-2"));
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().kind(), ErrorKind::Keyring);
  store->fail_sets(false);
  EXPECT_EQ(state.session.lock()->value().access_token, "at-1");
  EXPECT_EQ(stored(legacy()), "legacy-rt");
  EXPECT_EQ(api_base_file(), "https://previous.zern.test");
  extra_secrets = {"at-1", "rt-1", "at-2", "rt-2", "legacy-rt"};
}

// An expires_in of UINT64_MAX must not wrap into a past expiry. If it did, bearer_token would send
// a refresh request, and none is sent.
TEST_F(SessionTest, HugeLifetimeDoesNotOverflow) {
  ASSERT_TRUE(save_session(state, net.url(), response("at-h", UINT64_MAX, "rt-h")));
  auto token = bearer_token(state, net.client());
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "at-h");
  EXPECT_TRUE(net.server().requests().empty());
  extra_secrets = {"at-h", "rt-h"};
}

// current_user reads only the in-memory session. A token in the keyring does not sign the user in
// until a refresh runs.
TEST_F(SessionTest, CurrentUserNeverRefreshes) {
  signed_in_before();
  EXPECT_EQ(current_user(state), std::nullopt);
  EXPECT_TRUE(net.server().requests().empty());
}

TEST_F(SessionTest, BearerTokenReturnsAFreshTokenWithoutRequest) {
  // 36 seconds of lifetime stays above the 30-second margin, so the saved token is returned as is.
  ASSERT_TRUE(save_session(state, net.url(), response("at-fresh", 31 + 5, "rt-f")));
  auto token = bearer_token(state, net.client());
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "at-fresh");
  EXPECT_TRUE(net.server().requests().empty());
  extra_secrets = {"at-fresh", "rt-f"};
}

TEST_F(SessionTest, TokenExpiringInThirtySecondsIsRefreshedFirst) {
  auto tokens = signed_in_before();
  // A token with exactly 30 seconds left counts as expiring and is refreshed before use.
  ASSERT_TRUE(save_session(state, net.url(), response("at-old", 30, tokens.refresh_token)));
  auto token = bearer_token(state, net.client());
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_NE(*token, "at-old");
  EXPECT_TRUE(net.access_token_valid(*token));
  ASSERT_EQ(net.server().requests_to(std::string(kTokenPath)).size(), 1u);
  // The refresh body is JSON with the grant type and the stored refresh token, sent without an
  // Authorization header.
  EXPECT_EQ(net.server().requests()[0].body,
            R"({"grant_type":"refresh_token","refresh_token":")" + tokens.refresh_token + "\"}");
  EXPECT_TRUE(net.server().requests()[0].header("Authorization").empty());
  // The rotated refresh token replaced the old one.
  EXPECT_NE(stored(entry_for(net.url())), tokens.refresh_token);
  EXPECT_TRUE(net.refresh_token_valid(*stored(entry_for(net.url()))));
  extra_secrets = {"at-old"};
}

// With no stored token, a refresh returns an empty user with no request, log line or report.
// bearer_token then fails with NeedLogin.
TEST_F(SessionTest, NoStoredTokenMeansSignedOutQuietly) {
  write_api_base(net.url());
  auto user = refresh_session(state, net.client());
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, std::nullopt);
  EXPECT_TRUE(net.server().requests().empty());
  EXPECT_TRUE(auth_lines().empty());
  EXPECT_TRUE(reports_copy().empty());
  auto token = bearer_token(state, net.client());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind(), ErrorKind::NeedLogin);
}

// The first token request gets one 401 and the retry succeeds. The retry is logged and reported
// once, then the restored and saved lines follow.
TEST_F(SessionTest, RefusedOnceThenAccepted) {
  signed_in_before();
  net.server().fault(std::string(kTokenPath), {.status = 401});
  auto user = refresh_session(state, net.client());
  ASSERT_TRUE(user) << user.error().display();
  ASSERT_TRUE(*user);
  EXPECT_EQ((*user)->nickname, "Steve");
  EXPECT_EQ(net.server().requests_to(std::string(kTokenPath)).size(), 2u);
  EXPECT_EQ(auth_lines(), redacted({
                              "401 pri obnovlenii sessii: odna povtornaya popytka",
                              "sesiya vosstanovlena (api_base=" + net.url() + ")",
                              "novaya sesiya sohranen (token v keyring, ne v loge)",
                          }));
  EXPECT_EQ(reports_copy(), std::vector<std::string>{"auth restore: 401, povtor refresh"});
  EXPECT_EQ(current_user(state), **user);
}

// A zero lifetime forces a refresh. Both attempts send the same refresh token and both are
// refused, so the stored token and the session are cleared.
TEST_F(SessionTest, RefusedTwiceSignsOut) {
  write_api_base(net.url());
  put(entry_for(net.url()), "rt-unknown-to-the-network");
  ASSERT_TRUE(save_session(state, net.url(), response("at-stale", 0, "rt-unknown-to-the-network")));
  size_t lines_before = auth_lines().size();

  auto token = bearer_token(state, net.client());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind(), ErrorKind::NeedLogin);
  auto token_requests = net.server().requests_to(std::string(kTokenPath));
  ASSERT_EQ(token_requests.size(), 2u);
  EXPECT_EQ(token_requests[0].body, token_requests[1].body);
  EXPECT_FALSE(stored(entry_for(net.url())));
  EXPECT_FALSE(current_user(state));
  auto lines = auth_lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + lines_before, lines.end()),
            redacted({"401 pri obnovlenii sessii: odna povtornaya popytka",
                      "refresh token otzyvan (401): keyring ochishchen"}));
  EXPECT_EQ(reports_copy(), (std::vector<std::string>{"auth restore: 401, povtor refresh",
                                                      "auth restore: refresh token otzyvan"}));
  // Signed out for good: no further requests.
  EXPECT_FALSE(bearer_token(state, net.client()));
  EXPECT_EQ(net.server().requests_to(std::string(kTokenPath)).size(), 2u);
  extra_secrets = {"rt-unknown-to-the-network", "at-stale"};
}

// The store is swapped for the hooked one so the test can act between reads inside this refresh.
TEST_F(SessionTest, SecondRefusalKeepsATokenStoredMeanwhile) {
  auto hooked = std::make_shared<HookedStore>();
  state.secrets = hooked;
  write_api_base(net.url());
  ASSERT_TRUE(hooked->set(entry_for(net.url()), "rt-refused"));
  // Another command signs in while this refresh is being refused.
  auto fresh = net.issue_tokens(ApiNetwork::default_account().email);
  // After the second refusal, the next read of the per-base entry first stores a fresh token and
  // session, as a concurrent sign-in would. The refresh then finds a token other than the one
  // refused and keeps it instead of clearing the keyring.
  hooked->before_get = [&](int, const SecretEntry& e) {
    bool refused_twice = net.server().requests_to(std::string(kTokenPath)).size() == 2;
    if (refused_twice && e.user != "refresh_token") {
      ASSERT_TRUE(hooked->inner.set(e, fresh.refresh_token));
      state.session.set(Session{fresh.access_token,
                                {"u-1", "Steve", "uuid-1"},
                                std::chrono::steady_clock::now() + std::chrono::hours(1)});
    }
  };
  auto user = refresh_session(state, net.client());
  ASSERT_TRUE(user);
  ASSERT_TRUE(*user);
  EXPECT_EQ(*hooked->inner.get(entry_for(net.url())), fresh.refresh_token);
  EXPECT_EQ(bearer_token(state, net.client()).value(), fresh.access_token);
  for (const auto& line : auth_lines())
    EXPECT_EQ(line.find("keyring ochishchen"), std::string::npos);
  extra_secrets = {"rt-refused"};
}

// A closed connection fails with Net after a single request, with no retry. It writes one log line
// and one report, both with the error's display text, and the stored token stays.
TEST_F(SessionTest, NetworkErrorIsReturnedAndReported) {
  signed_in_before();
  net.server().fault(std::string(kTokenPath), {.close = true});
  auto user = refresh_session(state, net.client());
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().kind(), ErrorKind::Net);
  EXPECT_EQ(net.server().requests_to(std::string(kTokenPath)).size(), 1u);
  auto lines = auth_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "auth restore ne udalsya: " + user.error().display());
  EXPECT_EQ(reports_copy(), std::vector<std::string>{"auth restore: " + user.error().display()});
  // The stored token stays for the next try.
  EXPECT_TRUE(stored(entry_for(net.url())));
}

// A 503 problem reply becomes an Api error whose text is the problem's detail, and that text is
// reported.
TEST_F(SessionTest, ServerErrorIsApi) {
  signed_in_before();
  net.server().fault(std::string(kTokenPath),
                     {.status = 503, .body = R"({"title":"Down","detail":"Технические работы"})"});
  auto user = refresh_session(state, net.client());
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().kind(), ErrorKind::Api);
  EXPECT_EQ(user.error().text(), "Технические работы");
  EXPECT_EQ(reports_copy(), std::vector<std::string>{"auth restore: Технические работы"});
}

// A negative expires_in does not decode into TokenResponse, so the 200 reply fails with Net. The
// decoder message names the struct.
TEST_F(SessionTest, UndecodableTokenReplyIsNet) {
  signed_in_before();
  net.server().fault(std::string(kTokenPath),
                     {.status = 200, .body = R"({"access_token":"a","expires_in":-1})"});
  auto user = refresh_session(state, net.client());
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().kind(), ErrorKind::Net);
  EXPECT_NE(user.error().text().find("struct TokenResponse"), std::string::npos);
}

// A failing keyring read returns Keyring before any request and sends no report.
TEST_F(SessionTest, KeyStoreReadFailureIsKeyringWithoutRequest) {
  signed_in_before();
  store->fail_gets(true);
  auto user = refresh_session(state, net.client());
  store->fail_gets(false);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().kind(), ErrorKind::Keyring);
  EXPECT_TRUE(net.server().requests().empty());
  EXPECT_TRUE(reports_copy().empty());
}

// ".api_base" records another base, so binding clears the in-memory session and the current base's
// token before any request. The refresh returns an empty user and ".api_base" is rewritten to the
// network's base.
TEST_F(SessionTest, ChangedBaseClearsTheSessionBeforeRefreshing) {
  put(entry_for(net.url()), "rt-current");
  write_api_base(kOtherBase);
  state.session.set(Session{"at-mem", {"u", "n", "x"}, std::chrono::steady_clock::now()});
  auto user = refresh_session(state, net.client());
  ASSERT_TRUE(user);
  EXPECT_FALSE(*user);
  EXPECT_FALSE(current_user(state));
  EXPECT_FALSE(stored(entry_for(net.url())));
  EXPECT_TRUE(net.server().requests().empty());
  EXPECT_EQ(api_base_file(), net.url());
  extra_secrets = {"rt-current", "at-mem"};
}

TEST_F(SessionTest, ParallelCallersShareOneRefresh) {
  auto tokens = signed_in_before();
  ASSERT_TRUE(save_session(state, net.url(), response("at-old", 0, tokens.refresh_token)));
  // A slow token endpoint so that every caller finds the refresh under way.
  net.server().fault(std::string(kTokenPath), {.stall = std::chrono::milliseconds(300)});
  constexpr int kCallers = 8;
  std::barrier start(kCallers);
  // Each slot starts as a stopped error, so a thread that never writes its result fails the check
  // below.
  std::vector<Result<std::string>> results(kCallers, fail(LauncherError::stopped()));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      // The barrier releases all eight threads together.
      start.arrive_and_wait();
      results[i] = bearer_token(state, net.client());
    });
  }
  for (auto& t : threads) t.join();
  // All callers share one refresh: a single token request, and the same new token for each caller.
  EXPECT_EQ(net.server().requests_to(std::string(kTokenPath)).size(), 1u);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, *results[0]);
  }
  EXPECT_TRUE(net.access_token_valid(*results[0]));
  extra_secrets = {"at-old"};
}

}  // namespace
}  // namespace zern
