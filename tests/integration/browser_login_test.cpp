/*
 * Integration tests for the browser sign-in flow. Plain tests check token generation, the PKCE
 * challenge, percent coding, callback parsing and the callback page, and fixture tests run
 * browser_oauth_flow end to end against a fake API network. A Browser object stands in for the
 * desktop browser: the flow hands it the authorize URL through its opener. A per-test script then
 * runs on its own thread, visits the site over HTTPS and sends a raw request to the loopback
 * listener named in the redirect. TearDown joins those threads, then checks that no issued secret
 * and no sent code verifier reached the captured log.
 */
#include "auth/browser_login.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/commands.h"
#include "auth/login.h"
#include "base/settings.h"
#include "base/utf8.h"
#include "fake_network/api_network.h"
#include "support/recording_shell.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern {
namespace {

using test::ApiNetwork;
using test::TestCa;
using Kind = CallbackOutcome::Kind;

// The exact error text of a cancelled flow, compared in several tests.
const std::string kCancelled = "Вход отменён";

// Connects to the loopback listener, sends the bytes (an empty text: closes its sending side at
// once) and reads the answer until the listener closes the connection.
std::string raw_exchange(uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket failed";
  // A 10-second receive timeout bounds the read loop. A listener that never answers or never
  // closes makes recv fail, which ends the loop instead of hanging the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // Closing only the write side sends EOF without any request bytes; the "empty request" case
  // expects the listener to close without answering.
  if (request.empty()) {
    ::shutdown(fd, SHUT_WR);
  } else {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the listener closed and a negative value means an error or the receive timeout;
    // either ends the reply, which is returned as read so far.
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Returns the percent-decoded value of the first key= parameter, or empty if there is none. For
// example, state=ab%2Dc gives "ab-c". The key goes into the regex unescaped.
std::string url_param(const std::string& url, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(url, m, std::regex("[?&]" + key + "=([^&]*)"))) return {};
  return percent_decode(m[1].str());
}

// Plays the desktop's browser: the opener records the URL and hands it to the script, which
// runs on a thread of its own as a real browser would.
class Browser {
 public:
  explicit Browser(ApiNetwork& net) : net_(net) {}
  ~Browser() { join(); }

  // Runs once per opened URL on a fresh thread with this Browser and that URL, so it must be set
  // before the flow opens anything.
  std::function<void(Browser&, const std::string& url)> script;

  UrlOpener opener() {
    // Returns success at once without waiting for the script, as a real browser launch would. The
    // URL is recorded first so that urls() can be read later.
    return [this](const std::string& url) -> Status {
      std::lock_guard guard(mutex_);
      urls_.push_back(url);
      // Each thread captures this and stays in threads_ until join(), which the destructor also
      // calls, so no script outlives the Browser.
      threads_.emplace_back([this, url] { script(*this, url); });
      return {};
    };
  }

  // Visits the site's authorize page over HTTPS; the redirect target it answers.
  std::string visit(const std::string& url) {
    // Talks to the fake server's port and verifies its certificate against the test CA.
    httplib::SSLClient client("127.0.0.1", net_.server().port());
    client.set_ca_cert_path(TestCa::get().ca_cert.c_str());
    client.enable_server_certificate_verification(true);
    // Sends only path and query: the leading base URL of the fake network is cut off.
    auto res = client.Get(url.substr(net_.url().size()).c_str());
    // Anything other than a 302, including a failed request, gives an empty location, and
    // callback() then answers "bad redirect uri".
    if (!res || res->status != 302) return {};
    return res->get_header_value("Location");
  }

  // Sends a request line for the target to the loopback address of the redirect URI.
  std::string callback(const std::string& redirect_uri, std::string_view raw) {
    std::smatch m;
    std::regex port_re(R"(^http://127\.0\.0\.1:(\d+)/cb)");
    if (!std::regex_search(redirect_uri, m, port_re)) return "bad redirect uri";
    std::string reply = raw_exchange(static_cast<uint16_t>(std::stoi(m[1].str())), raw);
    std::lock_guard guard(mutex_);
    // Every reply is recorded, including empty ones and raw_exchange's failure texts, so tests can
    // check replies().back().
    replies_.push_back(reply);
    return reply;
  }
  // A minimal HTTP/1.1 GET with only a Host header and the blank line that ends the head.
  static std::string get_line(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  // The whole happy path: the site, then the callback it redirects to.
  void sign_in(const std::string& url) {
    std::string location = visit(url);
    callback(location, get_line(location.substr(location.find("/cb"))));
  }

  // Returns a copy under the lock, because script threads append to the list concurrently.
  std::vector<std::string> urls() {
    std::lock_guard guard(mutex_);
    return urls_;
  }
  std::vector<std::string> replies() {
    std::lock_guard guard(mutex_);
    return replies_;
  }
  // Swaps the threads out under the lock and joins them outside it. A running script can then
  // still take the mutex in callback() without deadlocking. Threads started after the swap are
  // left for a later join.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  ApiNetwork& net_;
  std::mutex mutex_;
  std::vector<std::string> urls_;
  std::vector<std::string> replies_;
  std::vector<std::thread> threads_;
};

class BrowserLoginTest : public ::testing::Test {
 protected:
  // Writes the fake network's base URL into the temp directory's .api_base file.
  BrowserLoginTest() { test::write_file(dir / ".api_base", net.url()); }
  // Joins script threads first so every request and log line has happened. It then gathers the
  // issued secrets plus every code_verifier sent to the token endpoint and expects none of them in
  // the log.
  void TearDown() override {
    browser.join();
    auto secrets = net.issued_secrets();
    for (const auto& r : net.server().requests_to(std::string(kTokenPath))) {
      // Parsing without exceptions turns a non-JSON body into a discarded value, which the
      // is_object check skips.
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (body.is_object() && body.contains("code_verifier"))
        secrets.push_back(body["code_verifier"].get<std::string>());
    }
    EXPECT_EQ(log.leaked(secrets), std::vector<std::string>());
  }
  // The flow under test, with the browser's opener, the fixture's state and the fake client; the
  // 60-second default leaves room for scripted sign-ins.
  Result<User> run(std::string_view provider,
                   std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    return browser_oauth_flow(browser.opener(), state, net.client(), provider, deadline);
  }

  test::LogCapture log;
  test::TempDir dir;
  ApiNetwork net;
  // Shared with the auth state (and, in the command test, with the app), so tests can read stored
  // tokens directly.
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  std::vector<std::string> reports;
  // Messages passed to the state's report callback are collected in reports.
  AuthState state{dir.path(), store, [this](const std::string& m) { reports.push_back(m); }};
  // Declared last, so it is destroyed first and joins the script threads while net and state still
  // exist.
  Browser browser{net};
};

// Base64url without padding turns 3 bytes into 4 characters: 24 bytes give 32 characters and 48
// give 64. Two draws that differ show the output is random.
TEST(BrowserLoginParts, RandomTokens) {
  for (auto [bytes, chars] : {std::pair<size_t, size_t>{24, 32}, {48, 64}}) {
    std::string a = random_token(bytes), b = random_token(bytes);
    EXPECT_EQ(a.size(), chars);
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::regex_match(a, std::regex("[A-Za-z0-9_-]+"))) << a;
  }
}

TEST(BrowserLoginParts, PkceChallengeOfAKnownDigest) {
  // SHA-256 of "abc" is ba7816bf…15ad; in base64url without padding:
  EXPECT_EQ(pkce_challenge("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  // Any input hashes to 32 bytes, which is 43 base64url characters without padding.
  EXPECT_EQ(pkce_challenge(random_token(48)).size(), 43u);
}

TEST(BrowserLoginParts, PercentEncoding) {
  // Unreserved characters stay as they are; everything else becomes uppercase %XX, including
  // space, slash and each UTF-8 byte.
  EXPECT_EQ(percent_encode("a b/ü"), "a%20b%2F%C3%BC");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("http://127.0.0.1:5/cb"), "http%3A%2F%2F127.0.0.1%3A5%2Fcb");
  // Malformed or truncated escapes stay literal, '+' becomes a space and lowercase hex is
  // accepted. A decoded byte that is not valid UTF-8 becomes U+FFFD. In "%%41" the first '%' is
  // kept and "%41" becomes A.
  const std::pair<std::string, std::string> decode[] = {
      {"a%2", "a%2"},     {"%zz", "%zz"},          {"a+b", "a b"},
      {"%E2%82%AC", "€"}, {"%FF", "\xEF\xBF\xBD"}, {"%41%6a", "Aj"},
      {"%", "%"},         {"100%", "100%"},        {"%%41", "%A"},
  };
  for (const auto& [in, out] : decode) EXPECT_EQ(percent_decode(in), out) << in;
}

// The table pins the rules. A matching state with a code gives Code with the first decoded code. A
// matching state with an error gives Failed, even when the code is empty. Anything else is
// Rejected. State is compared raw, so an encoded but equal state fails. Empty segments and pieces
// without '=' are skipped.
TEST(BrowserLoginParts, ParseCallbackTable) {
  const std::string s = "STATE_abc-123";
  const std::pair<std::string, CallbackOutcome> cases[] = {
      {"code=abc&state=" + s, {Kind::Code, "abc"}},
      {"state=" + s + "&code=abc", {Kind::Code, "abc"}},
      {"state=" + s + "&code=a%2Fb+c", {Kind::Code, "a/b c"}},
      {"state=" + s + "&code=first&code=second", {Kind::Code, "first"}},
      {"", {Kind::Rejected, ""}},
      {"code=abc", {Kind::Rejected, ""}},
      {"code=abc&state=other", {Kind::Rejected, ""}},
      {"code=abc&state=%53TATE_abc-123", {Kind::Rejected, ""}},
      {"state=" + s + "&code=", {Kind::Rejected, ""}},
      {"state=" + s, {Kind::Rejected, ""}},
      {"state=" + s + "&error=access_denied", {Kind::Failed, "Вход отменён: access_denied"}},
      {"state=" + s + "&code=&error=denied+by%20user",
       {Kind::Failed, "Вход отменён: denied by user"}},
      {"state=wrong&error=access_denied", {Kind::Rejected, ""}},
      {"error=access_denied", {Kind::Rejected, ""}},
      // The raw check takes the first "state=" piece; a later one cannot rescue it.
      {"state=wrong&state=" + s + "&code=abc", {Kind::Rejected, ""}},
      {"&&state=" + s + "&junk&code=xyz", {Kind::Code, "xyz"}},
  };
  for (const auto& [query, outcome] : cases) EXPECT_EQ(parse_callback(query, s), outcome) << query;
}

TEST(BrowserLoginParts, CallbackReplyIsACompleteHttpAnswer) {
  for (bool success : {true, false}) {
    std::string reply = callback_reply(success);
    auto split = reply.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    std::string head = reply.substr(0, split);
    std::string body = reply.substr(split + 4);
    // The head is checked byte for byte; Content-Length must equal the body's size in bytes, not
    // in characters.
    EXPECT_EQ(head, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                "Content-Length: {}\r\nConnection: close",
                                body.size()));
    EXPECT_TRUE(body.starts_with("<!doctype html><html lang=\"ru\">"));
    EXPECT_NE(body.find("<meta charset=\"utf-8\"><title>ZERN</title>"), std::string::npos);
    EXPECT_NE(body.find("background:#17122a;color:#fff6f2;font:16px system-ui"), std::string::npos);
    EXPECT_NE(body.find("place-items:center;height:100vh;margin:0"), std::string::npos);
    EXPECT_NE(body.find("color:#ffcf7a"), std::string::npos);
    EXPECT_NE(body.find("1500"), std::string::npos);
    EXPECT_NE(body.find(success ? "<h1 style=\"color:#ffcf7a\">Готово</h1><p>Можно вернуться в "
                                  "лаунчер ZERN.</p>"
                                : "<h1 style=\"color:#ffcf7a\">Не получилось</h1><p>Попробуй "
                                  "войти ещё раз из лаунчера.</p>"),
              std::string::npos);
  }
}

// Per provider case: the requested name, the expected authorize path, the provider value in the
// URL, and the grant_type in the token body.
struct ProviderCase {
  const char* requested;
  const char* path;
  const char* provider;
  const char* grant;
};

TEST_F(BrowserLoginTest, HappyPathForBothProviders) {
  // Provider matching is case-sensitive: only "discord" gets its start path and discord_code
  // grant, while "Discord" and "" fall back to zern.
  const ProviderCase cases[] = {
      {"zern", "/launcher/authorize", "zern", "authorization_code"},
      {"discord", "/api/v1/launcher/oauth/discord/start", "discord", "discord_code"},
      {"Discord", "/launcher/authorize", "zern", "authorization_code"},
      {"", "/launcher/authorize", "zern", "authorization_code"},
  };
  browser.script = [](Browser& b, const std::string& url) { b.sign_in(url); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    // Clearing requests and the session keeps each case's token-request count and current_user
    // check independent of the previous case.
    net.server().clear_requests();
    state.session.set(std::nullopt);
    auto user = run(c.requested);
    // Joining makes sure the callback reply is recorded before replies() is read.
    browser.join();
    ASSERT_TRUE(user) << user.error().display();
    EXPECT_EQ(user->nickname, "Steve");
    EXPECT_EQ(current_user(state), *user);
    // The store must hold a value under the keyring entry for this base URL.
    ASSERT_TRUE(*store->get(*keyring_entry(state, net.url())));

    const std::string url = browser.urls().back();
    std::smatch m;
    // Fixed parameter order: the encoded redirect_uri with the listener port (group 1), a
    // 32-character state (group 2), a 43-character S256 challenge (group 3), then the provider.
    const std::regex shape(
        "^" + net.url() + c.path +
        R"(\?redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A(\d+)%2Fcb&state=([A-Za-z0-9_-]{32}))"
        R"(&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=S256&provider=)" +
        c.provider + "$");
    ASSERT_TRUE(std::regex_match(url, m, shape)) << url;
    const std::string redirect_uri = "http://127.0.0.1:" + m[1].str() + "/cb";

    auto token_requests = net.server().requests_to(std::string(kTokenPath));
    ASSERT_EQ(token_requests.size(), 1u);
    auto body = nlohmann::json::parse(token_requests[0].body);
    const std::string code = net.authorize_visits().back().code;
    // Compared as exact text, so key order and the device name are pinned. The code must be the
    // one the fake site issued on its last authorize visit.
    EXPECT_EQ(token_requests[0].body,
              fmt::format(R"({{"code":"{}","code_verifier":"{}","device_name":"ZERN Launcher · )"
                          R"(linux","grant_type":"{}","redirect_uri":"{}"}})",
                          code, body["code_verifier"].get<std::string>(), c.grant, redirect_uri));
    EXPECT_EQ(body["code_verifier"].get<std::string>().size(), 64u);
    // Ties the verifier sent at the exchange to the challenge in the URL.
    EXPECT_EQ(pkce_challenge(body["code_verifier"].get<std::string>()), m[3].str());
    EXPECT_EQ(token_requests[0].header("Authorization"), "");
    EXPECT_TRUE(browser.replies().back().find("Готово") != std::string::npos);
    // No flow counts as current once run() has returned.
    EXPECT_FALSE(is_current_browser_login(0));
  }
  // Across all four runs, the fake site refused no exchange.
  EXPECT_TRUE(net.token_refusals().empty());
}

// All the bad requests hit the same listener before the real callback, showing that it keeps
// waiting. "404" is for targets other than /cb, "none" is a close with no answer, and "fail" is
// the failure page. Only the final genuine callback ends the flow and reaches the token endpoint.
TEST_F(BrowserLoginTest, RawCallbackTable) {
  struct RawCase {
    std::string name;
    std::function<std::string(const std::string& state)> request;
    std::string expect;  // "404", "fail", "none"
  };
  const std::vector<RawCase> cases = {
      {"favicon", [](auto&) { return Browser::get_line("/favicon.ico"); }, "404"},
      {"partial target", [](auto&) { return std::string("GET /c"); }, "404"},
      {"no target", [](auto&) { return std::string("GET"); }, "none"},
      {"empty request", [](auto&) { return std::string(); }, "none"},
      {"blank line", [](auto&) { return std::string("\r\n\r\n"); }, "none"},
      {"cb without query", [](auto&) { return Browser::get_line("/cb"); }, "fail"},
      {"wrong state", [](auto&) { return Browser::get_line("/cb?code=abc&state=nope"); }, "fail"},
      {"encoded state",
       [](const std::string& s) {
         // Encodes the state's first character as %XX: "Ab…" becomes "%41b…". It decodes to the
         // real state, but the raw comparison rejects it.
         return Browser::get_line(fmt::format("/cb?code=abc&state=%{:02X}{}", s[0], s.substr(1)));
       },
       "fail"},
      {"empty code", [](const std::string& s) { return Browser::get_line("/cb?code=&state=" + s); },
       "fail"},
      {"error with wrong state",
       [](auto&) { return Browser::get_line("/cb?error=access_denied&state=nope"); }, "fail"},
      {"binary junk", [](auto&) { return std::string("\xff\xfe /cb\xff\r\n"); }, "fail"},
  };
  // Hands the replies from the script thread to the test thread; get() waits until the script has
  // finished.
  std::promise<std::vector<std::string>> replies_promise;
  browser.script = [&](Browser& b, const std::string& url) {
    std::string location = b.visit(url);
    const std::string s = url_param(url, "state");
    std::vector<std::string> replies;
    for (const auto& c : cases) replies.push_back(b.callback(location, c.request(s)));
    // After the junk, the genuine redirect target completes the flow.
    b.callback(location, Browser::get_line(location.substr(location.find("/cb"))));
    replies_promise.set_value(std::move(replies));
  };
  auto user = run("zern");
  ASSERT_TRUE(user) << user.error().display();
  auto replies = replies_promise.get_future().get();
  ASSERT_EQ(replies.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].expect == "404") {
      EXPECT_EQ(replies[i], "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    } else if (cases[i].expect == "none") {
      EXPECT_EQ(replies[i], "");
    } else {
      EXPECT_EQ(replies[i], callback_reply(false));
    }
  }
  EXPECT_EQ(browser.replies().back(), callback_reply(true));
  EXPECT_EQ(net.server().requests_to(std::string(kTokenPath)).size(), 1u);
}

// An error callback with the right state ends the flow with an Api error that carries the
// provider's error text. The browser gets the failure page and no token exchange happens.
TEST_F(BrowserLoginTest, ProviderErrorEndsTheFlow) {
  browser.script = [](Browser& b, const std::string& url) {
    std::string location = b.visit(url);
    b.callback(location,
               Browser::get_line("/cb?error=access_denied&state=" + url_param(url, "state")));
  };
  auto user = run("discord");
  browser.join();
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().kind(), ErrorKind::Api);
  EXPECT_EQ(user.error().text(), "Вход отменён: access_denied");
  EXPECT_EQ(user_error_texts(user.error()), "Вход отменён: access_denied");
  EXPECT_EQ(browser.replies().back(), callback_reply(false));
  EXPECT_TRUE(net.server().requests_to(std::string(kTokenPath)).empty());
  EXPECT_FALSE(current_user(state));
}

// The flow still succeeds after a connection that never sends anything, so the listener does not
// wait forever on it before serving the real callback.
TEST_F(BrowserLoginTest, AnIdleConnectionDoesNotBlockTheCallback) {
  browser.script = [](Browser& b, const std::string& url) {
    std::string location = b.visit(url);
    std::smatch m;
    std::regex_search(location, m, std::regex(R"(127\.0\.0\.1:(\d+))"));
    // Someone connects and never speaks; the real callback follows.
    int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(m[1].str())));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    b.callback(location, Browser::get_line(location.substr(location.find("/cb"))));
    ::close(idle);
  };
  auto user = run("zern");
  browser.join();
  ASSERT_TRUE(user) << user.error().display();
  EXPECT_EQ(browser.replies().back(), callback_reply(true));
}

// The fake site stores the altered challenge, so it refuses the exchange with "pkce mismatch". The
// flow then reports a fixed Api text and stores no user or token.
TEST_F(BrowserLoginTest, ExchangeRefusalsAndPkceMismatch) {
  // The site is told another challenge than the launcher's: the verifier cannot match it.
  browser.script = [](Browser& b, const std::string& url) {
    std::string tampered = std::regex_replace(url, std::regex("code_challenge=[^&]+"),
                                              "code_challenge=" + pkce_challenge("other"));
    std::string location = b.visit(tampered);
    b.callback(location, Browser::get_line(location.substr(location.find("/cb"))));
  };
  auto user = run("zern");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().kind(), ErrorKind::Api);
  EXPECT_EQ(user.error().text(), "Вход через браузер не подтверждён — попробуй ещё раз");
  EXPECT_EQ(net.token_refusals(), std::vector<std::string>{"pkce mismatch"});
  EXPECT_FALSE(current_user(state));
  EXPECT_FALSE(*store->get(*keyring_entry(state, net.url())));
  browser.join();

  // A refusal with a Problem shows its text.
  browser.script = [](Browser& b, const std::string& url) { b.sign_in(url); };
  // A 400 with a Problem body: its detail field becomes the error text.
  net.server().fault(
      std::string(kTokenPath),
      {.status = 400, .body = R"({"title":"invalid_grant","detail":"Код устарел"})"});
  user = run("zern");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().text(), "Код устарел");
}

// The flow runs on another thread. Waiting until the script has seen the URL ensures the flow is
// already waiting when cancel is called.
TEST_F(BrowserLoginTest, CancelWhileWaiting) {
  std::promise<void> opened;
  browser.script = [&](Browser&, const std::string&) { opened.set_value(); };
  auto flow = std::async(std::launch::async, [&] { return run("zern"); });
  opened.get_future().wait();
  cancel_browser_login();
  auto user = flow.get();
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().kind(), ErrorKind::Message);
  EXPECT_EQ(user.error().text(), kCancelled);
  EXPECT_EQ(user_error_texts(user.error()), kCancelled);
  // The listener is gone with its flow.
  std::string port = std::regex_replace(url_param(browser.urls()[0], "redirect_uri"),
                                        std::regex(R"(^http://127\.0\.0\.1:(\d+)/cb$)"), "$1");
  EXPECT_EQ(raw_exchange(static_cast<uint16_t>(std::stoi(port)), "GET /cb HTTP/1.1\r\n\r\n"),
            "connect failed");
}

// A second flow started while the first waits cancels the first. Only the second signs in, so
// there is exactly one token exchange.
TEST_F(BrowserLoginTest, ANewFlowCancelsTheOldOne) {
  std::promise<void> first_opened;
  std::atomic<int> opened{0};
  browser.script = [&](Browser& b, const std::string& url) {
    // Atomic, because each script call runs on its own thread.
    if (++opened == 1) {
      first_opened.set_value();
      return;  // the player never finishes the first sign-in
    }
    b.sign_in(url);
  };
  auto first = std::async(std::launch::async, [&] { return run("zern"); });
  first_opened.get_future().wait();
  auto second = run("discord");
  ASSERT_TRUE(second) << second.error().display();
  auto old = first.get();
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text(), kCancelled);
  EXPECT_EQ(net.server().requests_to(std::string(kTokenPath)).size(), 1u);
}

// Cancelling twice with no flow running leaves no current flow and sends no request.
TEST_F(BrowserLoginTest, CancelWithoutAFlowChangesNothingButTheCounter) {
  cancel_browser_login();
  cancel_browser_login();
  EXPECT_FALSE(is_current_browser_login(0));
  EXPECT_TRUE(net.server().requests().empty());
}

TEST_F(BrowserLoginTest, DeadlineAndOpenerFailure) {
  // A script that does nothing lets the 300 ms deadline pass; the expected message text does not
  // vary with the deadline passed in.
  browser.script = [](Browser&, const std::string&) {};
  auto late = run("zern", std::chrono::milliseconds(300));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::Message);
  EXPECT_EQ(late.error().text(), "Вход в браузере не завершён за 5 минут");

  // A failing opener ends the flow at once with the opener's own error.
  UrlOpener broken = [](const std::string&) -> Status {
    return fail(LauncherError::message("Не найден браузер"));
  };
  auto no_browser = browser_oauth_flow(broken, state, net.client(), "zern");
  ASSERT_FALSE(no_browser);
  EXPECT_EQ(no_browser.error().kind(), ErrorKind::Message);
  EXPECT_EQ(no_browser.error().text(), "Не найден браузер");
}

// The "login_browser" command runs the flow with the app's client and auth state, and with the
// shell's on_open_url as the opener. Its value is the signed-in user as JSON.
TEST_F(BrowserLoginTest, LoginBrowserCommandUsesTheAppsClientAndStateAndTheShellsBrowser) {
  AppSeams seams = test::test_seams();
  // The app writes its secrets into the fixture's store.
  seams.secrets = store;
  auto app = test::make_test_app(net.client(), dir.path(),
                                 test::test_settings(net.url(), dir.path()), std::move(seams));
  test::RecordingShell shell;
  shell.on_open_url = browser.opener();
  ThreadOwner tasks;
  browser.script = [](Browser& b, const std::string& url) { b.sign_in(url); };
  CommandOutcome outcome =
      run_command(*app, shell, tasks, "login_browser", nlohmann::json{{"provider", "zern"}});
  ASSERT_TRUE(outcome.ok) << outcome.value.dump();
  EXPECT_EQ(outcome.value.dump(),
            R"({"id":"u-1","nickname":"Steve","uuid":"0f3c6a1e-2b4d-4e8f-9a7b-1c2d3e4f5a6b"})");
  ASSERT_TRUE(current_user(app->auth_state));
  EXPECT_EQ(current_user(app->auth_state)->nickname, "Steve");
}

}  // namespace
}  // namespace zern
