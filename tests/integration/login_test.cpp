/*
 * Integration tests for login, restore_session and logout, run against a fake API network with an
 * in-memory secret store. The fixture builds an AuthState over the temp folder and that store,
 * with a reporter that collects reported messages. bound() ties the state to the fake server, and
 * signed_in() saves a session the way a sign-in would. The table tests reset faults, requests,
 * session and store before each case, then check the error kind and text, the requests made, the
 * stored refresh token, and the auth log lines. TearDown checks that the log holds none of the
 * secrets issued during the test.
 */
#include "auth/login.h"

#include <gtest/gtest.h>

#include "base/settings.h"
#include "fake_network/api_network.h"
#include "log/log.h"
#include "support/test_support.h"

namespace zern {
namespace {

using test::ApiNetwork;
using test::CannedReply;
using test::Fault;

// The logout route, used both to inject faults and to pick out logout requests.
constexpr std::string_view kLogoutPath = "/api/v1/auth/launcher/logout";
// The auth log line expected after each local sign-out.
const std::string kLoggedOut = "localniy vykhod vypolnen";

// A store whose reads of one entry answer an empty secret (the kernel cannot hold one, but a
// tampered or foreign store could).
class EmptySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(const SecretEntry&) override {
    return std::optional<std::string>("");
  }
  Status set(const SecretEntry&, std::string_view) override { return {}; }
  Result<bool> remove(const SecretEntry&) override { return false; }
};

class LoginTest : public ::testing::Test {
 protected:
  // state is initialised after log, dir, net and store because members are built in declaration
  // order. The lambda only stores messages in reports.
  LoginTest()
      : state(dir.path(), store,
              [this](const std::string& message) { reports.push_back(message); }) {}
  void TearDown() override {
    // Secrets the network issued, plus any a test lists in extra_secrets, must not appear in the
    // captured log.
    auto secrets = net.issued_secrets();
    secrets.insert(secrets.end(), extra_secrets.begin(), extra_secrets.end());
    EXPECT_EQ(log.leaked(secrets), std::vector<std::string>());
  }
  // The result is dereferenced directly, so keyring_entry is expected to succeed for the fake
  // server's URL.
  SecretEntry entry() { return *keyring_entry(state, net.url()); }
  SecretEntry legacy() { return *legacy_keyring_entry(state); }
  std::optional<std::string> stored(const SecretEntry& e) { return *store->get(e); }
  // Writes .api_base with the fake server's URL, as a completed sign-in leaves it.
  void bound() { test::write_file(dir / ".api_base", net.url()); }
  // Signed in with a fresh session, as after a sign-in.
  ApiNetwork::Tokens signed_in(uint64_t expires_in = 3600) {
    bound();
    auto tokens = net.issue_tokens(ApiNetwork::default_account().email);
    auto account = ApiNetwork::default_account();
    EXPECT_TRUE(save_session(state, net.url(),
                             {tokens.access_token,
                              expires_in,
                              tokens.refresh_token,
                              {account.id, account.nickname, account.uuid}}));
    return tokens;
  }
  std::vector<std::string> auth_lines() { return log.messages("auth"); }
  std::vector<std::string> lines_since(size_t n) {
    auto lines = auth_lines();
    // n is clamped to the line count, so an offset past the end gives an empty list instead of an
    // invalid iterator.
    return {lines.begin() + static_cast<long>(std::min(n, lines.size())), lines.end()};
  }

  test::LogCapture log;
  test::TempDir dir;
  ApiNetwork net;
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  AuthState state;
  ApiClient api = net.client();
  std::vector<std::string> reports;
  std::vector<std::string> extra_secrets;
};

TEST_F(LoginTest, PasswordGrantBodyIsByteExact) {
  // The email is trimmed of spaces and tabs, while the password keeps its spaces. Keys come in
  // alphabetical order, with a fixed device_name first.
  EXPECT_EQ(password_grant_body("  player@zern.test \t", " pass word "),
            "{\"device_name\":\"ZERN Launcher · linux\",\"email\":\"player@zern.test\","
            "\"grant_type\":\"password\",\"password\":\" pass word \"}");
  EXPECT_EQ(password_grant_body("", ""),
            "{\"device_name\":\"ZERN Launcher · linux\",\"email\":\"\",\"grant_type\":\"password\","
            "\"password\":\"\"}");
  // Quotes and backslashes are escaped, not cut.
  EXPECT_EQ(password_grant_body("a@b", "q\"\\"),
            "{\"device_name\":\"ZERN Launcher · linux\",\"email\":\"a@b\",\"grant_type\":"
            "\"password\",\"password\":\"q\\\"\\\\\"}");
}

TEST_F(LoginTest, LoginSignsInAndStoresTheSession) {
  // The account's password contains spaces, which must survive the trip to the server.
  net.add_account({"spaced@zern.test", " pass word ", "u-7", "Alex", "uuid-7"});
  auto user = login(state, api, "  spaced@zern.test ", " pass word ");
  ASSERT_TRUE(user) << user.error().display();
  EXPECT_EQ(*user, (User{"u-7", "Alex", "uuid-7"}));
  // The value serialises with its keys in id, nickname, uuid order.
  EXPECT_EQ(user_to_value(*user).dump(), R"({"id":"u-7","nickname":"Alex","uuid":"uuid-7"})");

  auto requests = net.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, kTokenPath);
  EXPECT_EQ(requests[0].body, password_grant_body("spaced@zern.test", " pass word "));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The token request carries no Authorization header.
  EXPECT_EQ(requests[0].header("Authorization"), "");

  EXPECT_EQ(current_user(state), *user);
  ASSERT_TRUE(stored(entry()));
  EXPECT_TRUE(net.refresh_token_valid(*stored(entry())));
  EXPECT_EQ(test::read_file(dir / ".api_base"), net.url());
  std::vector<std::string> expected = {"api_base=" + net.url() + ": keyring svyaz ustanovlena",
                                       "novaya sesiya sohranen (token v keyring, ne v loge)"};
  // The expected lines go through redact_secrets because the log stores them redacted.
  for (auto& line : expected) line = redact_secrets(line);
  EXPECT_EQ(auth_lines(), expected);
  EXPECT_TRUE(reports.empty());
}

struct LoginErrorCase {
  const char* name;
  // Set for the cases whose failure comes from the token route; unset means the real endpoint
  // answers, which is the wrong-password case.
  std::optional<Fault> fault;  // none: the real endpoint answers (wrong password)
  // Makes the store refuse set calls during the login.
  bool keyring_fails;
  ErrorKind kind;
  std::optional<std::string> text;  // the error's own text, when fixed
  std::string user_text;
};

TEST_F(LoginTest, ErrorTable) {
  const std::string html = "<!doctype html><html><body>Forbidden</body></html>";
  // The user-facing text for any Net error, taken from an empty-message Net error so it does not
  // depend on details.
  const std::string net_text = user_error_texts(LauncherError::net(""));
  const std::string generic = "Сервер ответил ошибкой. Попробуй позже.";
  // Per the table, a problem body's detail is preferred over its title. A Latin-only 500 title
  // stays in the error text, but the user sees the generic line. HTML or empty bodies give the
  // status line, and a 200 missing a refresh_token or a uuid is a Net error.
  const LoginErrorCase cases[] = {
      {"wrong password", std::nullopt, false, ErrorKind::Api, "Неверный email или пароль",
       "Неверный email или пароль"},
      {"401 with problem", Fault{.status = 401, .body = R"({"title":"Unauthorized",
        "detail":"Аккаунт заблокирован"})"},
       false, ErrorKind::Api, "Аккаунт заблокирован", "Аккаунт заблокирован"},
      {"429 problem title only", Fault{.status = 429, .body = R"({"title":"Слишком часто"})"},
       false, ErrorKind::Api, "Слишком часто", "Слишком часто"},
      {"500 latin problem", Fault{.status = 500, .body = R"({"title":"Internal"})"}, false,
       ErrorKind::Api, "Internal", generic},
      {"403 html", Fault{.status = 403, .body = html, .content_type = "text/html"}, false,
       ErrorKind::Api, "Сервер ответил 403 Forbidden", generic},
      {"502 empty", Fault{.status = 502, .body = ""}, false, ErrorKind::Api,
       "Сервер ответил 502 Bad Gateway", generic},
      {"200 without refresh_token",
       Fault{.status = 200,
             .body = R"({"access_token":"at-z","expires_in":60,"user":{"id":"1","nickname":"n",
               "uuid":"u"}})"},
       false, ErrorKind::Net, std::nullopt, net_text},
      {"200 user without uuid",
       Fault{.status = 200,
             .body = R"({"access_token":"at-z","expires_in":60,"refresh_token":"rt-z",
               "user":{"id":"1","nickname":"n"}})"},
       false, ErrorKind::Net, std::nullopt, net_text},
      {"connection dropped", Fault{.close = true}, false, ErrorKind::Net, std::nullopt, net_text},
      {"key store refuses", std::nullopt, true, ErrorKind::Keyring, std::nullopt,
       user_error_texts(LauncherError::keyring(""))},
  };
  bound();
  auto account = ApiNetwork::default_account();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net.server().clear_faults();
    net.server().clear_requests();
    // Before every case a previous session and stored token are set, so the checks below show that
    // a failed login leaves both untouched.
    const Session previous{"at-previous",
                           {"u-0", "Old", "uuid-0"},
                           std::chrono::steady_clock::now() + std::chrono::hours(1)};
    state.session.set(previous);
    ASSERT_TRUE(store->set(entry(), "rt-previous"));
    size_t lines_before = auth_lines().size();
    if (c.fault) net.server().fault(std::string(kTokenPath), *c.fault);
    store->fail_sets(c.keyring_fails);

    // The fault and key store cases use the right password, so their failure comes only from the
    // fault or the store.
    const bool right_password = c.keyring_fails || c.fault;
    auto user = login(state, api, account.email, right_password ? account.password : "wrong");
    // The store's failure is switched off again at once, so the next case's set call works.
    store->fail_sets(false);

    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().kind(), c.kind) << user.error().display();
    if (c.text) {
      EXPECT_EQ(user.error().text(), *c.text);
    }
    EXPECT_EQ(user_error_texts(user.error()), c.user_text);
    // Exactly one token request per case, with no retry.
    EXPECT_EQ(net.server().requests_to(std::string(kTokenPath)).size(), 1u);
    // Nothing of the session moved, and nothing was logged or reported.
    EXPECT_EQ(state.session.lock()->value().access_token, "at-previous");
    EXPECT_EQ(stored(entry()), "rt-previous");
    EXPECT_EQ(lines_since(lines_before), std::vector<std::string>());
    EXPECT_TRUE(reports.empty());
  }
  // These include token strings that appeared only in fault bodies, and the wrong password, so
  // TearDown checks them too.
  extra_secrets = {"at-previous", "rt-previous", "at-z", "rt-z", "wrong"};
}

TEST_F(LoginTest, EmptyCredentialsAreStillSent) {
  // Blank fields are not rejected locally: the server is asked and answers with the
  // wrong-credentials error.
  auto user = login(state, api, "", "");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().text(), "Неверный email или пароль");
  EXPECT_EQ(net.server().requests_to(std::string(kTokenPath)).size(), 1u);
}

TEST_F(LoginTest, RestoreWithoutStoredSessionIsNull) {
  bound();
  // With no stored token, restore succeeds with an empty result, without any request or log line.
  auto user = restore_session(state, api);
  ASSERT_TRUE(user);
  EXPECT_FALSE(*user);
  EXPECT_TRUE(net.server().requests().empty());
  EXPECT_TRUE(auth_lines().empty());
}

TEST_F(LoginTest, RestoreBringsTheStoredSessionBack) {
  auto tokens = signed_in();
  // Only the in-memory session is cleared, so restore must use the refresh token in the key store.
  state.session.set(std::nullopt);
  auto user = restore_session(state, api);
  ASSERT_TRUE(user) << user.error().display();
  ASSERT_TRUE(*user);
  EXPECT_EQ((*user)->nickname, "Steve");
  EXPECT_EQ(net.server().requests_to(std::string(kTokenPath)).size(), 1u);
  // The refresh yields a new access token that differs from the one saved at sign-in.
  EXPECT_NE(state.session.lock()->value().access_token, tokens.access_token);
}

TEST_F(LoginTest, RestoreRefusedTwiceIsNull) {
  bound();
  // The stored token is unknown to the server. The token route is asked twice, the entry is
  // deleted, and two reports are made, yet the result is still a success with no user.
  ASSERT_TRUE(store->set(entry(), "rt-revoked"));
  auto user = restore_session(state, api);
  ASSERT_TRUE(user);
  EXPECT_FALSE(*user);
  EXPECT_EQ(net.server().requests_to(std::string(kTokenPath)).size(), 2u);
  EXPECT_FALSE(stored(entry()));
  EXPECT_EQ(reports.size(), 2u);
  extra_secrets = {"rt-revoked"};
}

TEST_F(LoginTest, RestoreFailureIsLoggedAndReportedTwice) {
  signed_in();
  // The connection closes on the token route, so restore fails as Net.
  net.server().fault(std::string(kTokenPath), {.close = true});
  size_t lines_before = auth_lines().size();
  auto user = restore_session(state, api);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().kind(), ErrorKind::Net);
  const std::string text = user.error().display();
  // The failure is logged under two prefixes and reported under two, all carrying the same display
  // text, and the log lines are redacted.
  EXPECT_EQ(lines_since(lines_before),
            (std::vector<std::string>{redact_secrets("auth restore ne udalsya: " + text),
                                      redact_secrets("auth: " + text)}));
  EXPECT_NE(log.text().find("ERROR [auth]"), std::string::npos);
  EXPECT_EQ(reports, (std::vector<std::string>{"auth restore: " + text, "auth: " + text}));
}

struct LogoutCase {
  const char* name;
  bool session = true;                        // a fresh session in memory
  bool entry = true;                          // a refresh token in the key store
  std::optional<Fault> fault = std::nullopt;  // on the logout route
  bool fail_removes = false;
  bool logout_request = true;
  std::optional<ErrorKind> error = std::nullopt;
  std::optional<std::string> text = std::nullopt;
  bool info_line = true;
};

TEST_F(LoginTest, LogoutTable) {
  // Per the table, logout fails as Net when offline and as NeedLogin on 401. 500 and 503 give the
  // status line and ignore the body, and a refused deletion gives Keyring with no info line.
  const LogoutCase cases[] = {
      {.name = "signed in"},
      {.name = "offline", .fault = Fault{.close = true}, .error = ErrorKind::Net},
      {.name = "already signed out", .session = false, .entry = false, .logout_request = false},
      {.name = "server answers 401", .fault = Fault{.status = 401}, .error = ErrorKind::NeedLogin},
      {.name = "server answers 500",
       .fault = Fault{.status = 500, .body = R"({"title":"ignored"})"},
       .error = ErrorKind::Api,
       .text = "Сервер ответил 500 Internal Server Error"},
      {.name = "server answers 503 html",
       .fault = Fault{.status = 503, .body = "<html></html>", .content_type = "text/html"},
       .error = ErrorKind::Api,
       .text = "Сервер ответил 503 Service Unavailable"},
      {.name = "key store refuses deletion",
       .fail_removes = true,
       .error = ErrorKind::Keyring,
       .info_line = false},
  };
  bound();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net.server().clear_faults();
    net.server().clear_requests();
    // The state is reset each round, and the result of the removal is ignored because the entry
    // may be absent.
    state.session.set(std::nullopt);
    (void)store->remove(entry());
    ApiNetwork::Tokens tokens;
    // Tokens are issued only when the case needs a session or an entry. With neither, tokens stay
    // empty and no logout request is expected.
    if (c.session || c.entry) tokens = net.issue_tokens(ApiNetwork::default_account().email);
    if (c.session)
      state.session.set(Session{tokens.access_token,
                                {"u-1", "Steve", "uuid"},
                                std::chrono::steady_clock::now() + std::chrono::hours(1)});
    if (c.entry) {
      ASSERT_TRUE(store->set(entry(), tokens.refresh_token));
      // An old installation's entry goes too.
      ASSERT_TRUE(store->set(legacy(), "rt-legacy"));
    }
    if (c.fault) net.server().fault(std::string(kLogoutPath), *c.fault);
    // Makes the store refuse removals during this logout only.
    store->fail_removes(c.fail_removes);
    size_t lines_before = auth_lines().size();

    Status result = logout(state, api);
    store->fail_removes(false);

    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), *c.error) << result.error().display();
      if (c.text) {
        EXPECT_EQ(result.error().text(), *c.text);
      }
    } else {
      EXPECT_TRUE(result) << result.error().display();
    }
    auto logout_requests = net.server().requests_to(std::string(kLogoutPath));
    // A logout request goes out only when there is a session or a stored token. It carries the
    // access token as a Bearer header and the refresh token in the body.
    ASSERT_EQ(logout_requests.size(), c.logout_request ? 1u : 0u);
    if (c.logout_request) {
      EXPECT_EQ(logout_requests[0].header("Authorization"), "Bearer " + tokens.access_token);
      EXPECT_EQ(logout_requests[0].body, R"({"refresh_token":")" + tokens.refresh_token + "\"}");
    }
    // In every case the in-memory session ends, even when logout reports an error, and both
    // entries are gone unless removal was refused.
    EXPECT_FALSE(current_user(state));
    if (!c.fail_removes) {
      EXPECT_FALSE(stored(entry()));
      EXPECT_FALSE(stored(legacy()));
    }
    // The info line is written only when local cleanup succeeded.
    EXPECT_EQ(lines_since(lines_before),
              c.info_line ? std::vector<std::string>{kLoggedOut} : std::vector<std::string>());
  }
  EXPECT_TRUE(reports.empty());
  // The legacy token is listed so TearDown checks it was not logged.
  extra_secrets = {"rt-legacy"};
}

TEST_F(LoginTest, LogoutRefreshesAnExpiringSessionFirst) {
  // An access token with 10 left is refreshed before the logout request, so the token route comes
  // first.
  auto old = signed_in(/*expires_in=*/10);
  ASSERT_TRUE(logout(state, api));
  auto requests = net.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, kTokenPath);
  EXPECT_EQ(requests[1].path, kLogoutPath);
  // The logout carries the new pair, not the one stored before.
  std::string auth = requests[1].header("Authorization");
  EXPECT_NE(auth, "Bearer " + old.access_token);
  EXPECT_TRUE(auth.starts_with("Bearer at-"));
  EXPECT_EQ(requests[1].body.find(old.refresh_token), std::string::npos);
  // The new access token is no longer valid once the server has handled the logout.
  EXPECT_FALSE(net.access_token_valid(auth.substr(7)));
  EXPECT_FALSE(current_user(state));
}

TEST_F(LoginTest, LogoutWithAnEmptyStoredTokenMakesNoRequest) {
  signed_in();
  // The store is swapped after sign-in, so the stored token now reads as empty. No logout request
  // is made, and the local sign-out still succeeds and is logged.
  state.secrets = std::make_shared<EmptySecretStore>();
  ASSERT_TRUE(logout(state, api));
  EXPECT_TRUE(net.server().requests_to(std::string(kLogoutPath)).empty());
  EXPECT_FALSE(current_user(state));
  EXPECT_EQ(auth_lines().back(), kLoggedOut);
}

TEST_F(LoginTest, LogoutWhenTheRefreshFailsStillEndsLocally) {
  // An already-expired session needs a refresh, which fails as Net. No logout request is made, but
  // the session and stored entry are still cleared and the info line is logged.
  signed_in(/*expires_in=*/0);
  net.server().fault(std::string(kTokenPath), {.close = true});
  Status result = logout(state, api);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Net);
  EXPECT_TRUE(net.server().requests_to(std::string(kLogoutPath)).empty());
  EXPECT_FALSE(current_user(state));
  EXPECT_FALSE(stored(entry()));
  EXPECT_EQ(auth_lines().back(), kLoggedOut);
}

}  // namespace
}  // namespace zern
