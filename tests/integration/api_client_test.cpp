/*
 * Integration tests of the API client against local HTTPS fake servers. They cover how api_send
 * turns status, body and transport failures into a JSON value or a Net, NeedLogin, Api or Stopped
 * error, and the reply size caps, cancellation and certificate trust. They also cover base-URL
 * trimming, the shape of the request sent, and how redirects treat the bearer token. Most tests
 * build an ApiClient over an HttpClient from test_http, which trusts the test CA, and then check
 * the request side in the server's request log. The last tests call read_problem, status_line and
 * compact_json directly.
 */
#include "net/api_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "build_config.h"
#include "fake_network/api_network.h"
#include "fake_network/fake_server.h"
#include "support/conditions.h"
#include "support/scoped_worker.h"

namespace zern {
namespace {

using nlohmann::json;
using test::FakeServer;
using test::TestCa;

// Trusts the test CA on top of the usual store. stall_seconds is the limit the stalled-reply test
// relies on to end a silent exchange; the default of 60 equals the value build_http_client is
// checked to set.
std::shared_ptr<const HttpClient> test_http(long stall_seconds = 60) {
  HttpClient::Options options;
  options.user_agent = ZERN_USER_AGENT;
  options.extra_ca_file = TestCa::get().ca_cert;
  options.stall_timeout_seconds = stall_seconds;
  return std::make_shared<const HttpClient>(std::move(options));
}

// One server whose "/reply" route answers whatever the test put into `next`.
class ScriptedServer {
 public:
  // The route reads status, body and type under the mutex because the server's thread runs it
  // while the test thread calls answer().
  ScriptedServer() {
    server.get("/reply", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard guard(mutex);
      res.status = status;
      res.set_content(body, content_type.c_str());
    });
    server.start();
  }
  // Changes only the replies that follow; the content type defaults to JSON.
  void answer(int s, std::string b, std::string type = "application/json") {
    std::lock_guard guard(mutex);
    status = s;
    body = std::move(b);
    content_type = std::move(type);
  }
  std::string url(const std::string& path) const { return server.url() + path; }

  FakeServer server;
  std::mutex mutex;
  int status = 200;
  std::string body;
  std::string content_type;
};

// Only the URL is set; every other ApiRequest field keeps its default, which the request-shape
// test shows is a GET with no Authorization header.
ApiRequest get(const std::string& url) {
  ApiRequest request;
  request.url = url;
  return request;
}

// `kind` and `text` are checked only when `json_value` is empty, and a `text` of nullopt means the
// error text is not compared.
struct ReplyCase {
  const char* name;
  int status;
  std::string body;
  std::string content_type;
  // Expected outcome: a JSON text for success, else the error kind and text.
  std::optional<std::string> json_value;
  ErrorKind kind = ErrorKind::Net;
  std::optional<std::string> text = std::nullopt;
};

// Rules the table pins down. A 2xx reply must hold exactly one JSON value; empty, HTML or
// trailing-garbage bodies are Net. A 401 is always NeedLogin, whatever its body. Any other status
// of 300 or more is Api. Its text is the string detail, else the string title when detail is
// absent or null; any other body falls back to the status-line text. For example,
// {"title":"A","detail":5} gives k500, because detail is present but not a string. Trailing blanks
// after the problem are accepted, a second value is not.
TEST(ApiSend, ReplyTable) {
  const std::string html = "<!doctype html><html><body>Bad gateway</body></html>";
  // k500 is the fallback text for a 500 whose body is no usable problem: a fixed prefix followed
  // by status_line(500).
  const std::string k500 = "Сервер ответил 500 Internal Server Error";
  const ReplyCase cases[] = {
      {"ok object", 200, R"({"b":1,"a":[true,null]})", "application/json",
       R"({"a":[true,null],"b":1})"},
      {"ok null", 200, "null", "application/json", "null"},
      {"ok 201", 201, "[1,2]", "application/json", "[1,2]"},
      {"299 is success", 299, R"("x")", "application/json", R"("x")"},
      {"204 empty is Net", 204, "", "application/json", std::nullopt, ErrorKind::Net},
      {"200 empty is Net", 200, "", "application/json", std::nullopt, ErrorKind::Net},
      {"200 html is Net", 200, html, "text/html", std::nullopt, ErrorKind::Net},
      {"200 trailing garbage is Net", 200, "{} x", "application/json", std::nullopt,
       ErrorKind::Net},
      {"401 with problem is NeedLogin", 401, R"({"title":"A","detail":"Б"})", "application/json",
       std::nullopt, ErrorKind::NeedLogin},
      {"401 empty is NeedLogin", 401, "", "text/plain", std::nullopt, ErrorKind::NeedLogin},
      {"500 title only", 500, R"({"title":"A"})", "application/json", std::nullopt, ErrorKind::Api,
       "A"},
      {"500 title and detail", 500, R"({"title":"A","detail":"B"})", "application/json",
       std::nullopt, ErrorKind::Api, "B"},
      {"500 null detail", 500, R"({"title":"A","detail":null})", "application/json", std::nullopt,
       ErrorKind::Api, "A"},
      {"500 empty detail", 500, R"({"title":"A","detail":""})", "application/json", std::nullopt,
       ErrorKind::Api, ""},
      {"500 other members ignored", 500, R"({"type":"x","title":"A","status":500})",
       "application/json", std::nullopt, ErrorKind::Api, "A"},
      {"500 detail without title", 500, R"({"detail":"B"})", "application/json", std::nullopt,
       ErrorKind::Api, k500},
      {"500 numeric title", 500, R"({"title":5})", "application/json", std::nullopt, ErrorKind::Api,
       k500},
      {"500 numeric detail", 500, R"({"title":"A","detail":5})", "application/json", std::nullopt,
       ErrorKind::Api, k500},
      {"500 problem then garbage", 500, R"({"title":"A"} {})", "application/json", std::nullopt,
       ErrorKind::Api, k500},
      {"500 problem then blanks", 500, "{\"title\":\"A\"}  \n", "application/json", std::nullopt,
       ErrorKind::Api, "A"},
      {"500 array", 500, R"([{"title":"A"}])", "application/json", std::nullopt, ErrorKind::Api,
       k500},
      {"500 html", 500, html, "text/html", std::nullopt, ErrorKind::Api, k500},
      {"500 empty", 500, "", "text/plain", std::nullopt, ErrorKind::Api, k500},
      {"502 html", 502, html, "text/html", std::nullopt, ErrorKind::Api,
       "Сервер ответил 502 Bad Gateway"},
      {"403 russian problem", 403, R"({"title":"Forbidden","detail":"Доступ закрыт"})",
       "application/json", std::nullopt, ErrorKind::Api, "Доступ закрыт"},
      {"599 unknown phrase", 599, "", "text/plain", std::nullopt, ErrorKind::Api,
       "Сервер ответил 599 <unknown status code>"},
      {"300 reads the problem", 300, R"({"title":"Choose"})", "application/json", std::nullopt,
       ErrorKind::Api, "Choose"},
      {"304 has no body", 304, "", "text/plain", std::nullopt, ErrorKind::Api,
       "Сервер ответил 304 Not Modified"},
  };
  ScriptedServer scripted;
  ApiClient api = build_api_client(scripted.server.url(), test_http());
  // One server and one client serve every case; answer() runs before each send, so the route
  // returns that case's reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted.answer(c.status, c.body, c.content_type);
    auto result = api_send(api, get(api.url("/reply")));
    if (c.json_value) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(compact_json(*result), *c.json_value);
      continue;
    }
    // The streamed message is built only when the assertion fails, that is only when `result`
    // holds a value, so `*result` is valid there.
    ASSERT_FALSE(result.has_value()) << compact_json(*result);
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().display();
    if (c.text) {
      EXPECT_EQ(result.error().text(), *c.text);
    }
  }
}

TEST(ApiSend, TransportFailuresAreNet) {
  FakeServer server;
  server.get("/closed", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  // An error status whose body breaks off: the status still decides.
  server.get("/error-closed", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    // The provider claims a 1 MiB (1 << 20 = 1048576 bytes) body and fails at once, so the
    // connection ends before any body byte arrives.
    res.set_content_provider(1 << 20, "application/json",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
  });
  server.get("/need-login-closed", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content_provider(1 << 20, "application/json",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
  });
  server.start();
  // The close fault cuts the connection without a reply even though the route would answer, so no
  // status arrives and the error is Net.
  server.fault("/closed", {.close = true});
  ApiClient api = build_api_client(server.url(), test_http());

  auto closed = api_send(api, get(api.url("/closed")));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::Net);

  auto error_closed = api_send(api, get(api.url("/error-closed")));
  ASSERT_FALSE(error_closed);
  EXPECT_EQ(error_closed.error().kind(), ErrorKind::Api);
  // No body ever arrived, so the text comes from the status line alone.
  EXPECT_EQ(error_closed.error().text(), "Сервер ответил 500 Internal Server Error");

  auto need_login = api_send(api, get(api.url("/need-login-closed")));
  ASSERT_FALSE(need_login);
  EXPECT_EQ(need_login.error().kind(), ErrorKind::NeedLogin);

  // Nothing listens on a port we just closed.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  ApiClient refused =
      build_api_client(fmt::format("https://127.0.0.1:{}", ntohs(addr.sin_port)), test_http());
  auto result = api_send(refused, get(refused.url("/api/v1/servers")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Net);
}

TEST(ApiSend, StalledReplyFailsAsNetInsteadOfHanging) {
  FakeServer server;
  server.get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.start();
  // The reply never comes while the request runs: only the stall rule can end it.
  auto held = std::make_shared<test::Gate>();
  server.fault("/slow", {.hold = held});
  // A one-second stall limit keeps the test short.
  ApiClient api = build_api_client(server.url(), test_http(/*stall_seconds=*/1));
  auto result = api_send(api, get(api.url("/slow")));
  held->open();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Net);
}

TEST(ApiSend, RepliesBeyondTheirCapAreNetWithALogLine) {
  auto json_text = [](size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; };
  struct Case {
    const char* name;
    int status;
    std::string body;
    size_t cap;
    bool fits;
  } cases[] = {
      {"an API reply of exactly the cap", 200, json_text(kApiReplyCap), kApiReplyCap, true},
      {"an API reply one byte over", 200, json_text(kApiReplyCap + 1), kApiReplyCap, false},
      {"an error page one byte over", 500, std::string(kApiReplyCap + 1, 'x'), kApiReplyCap, false},
      {"a document under its own cap", 200, json_text(kApiReplyCap + 1), kDocumentReplyCap, true},
  };
  test::LogCapture log;
  ScriptedServer scripted;
  ApiClient api = build_api_client(scripted.server.url(), test_http());
  // `over` counts the failing cases so far; each one must add exactly one "launcher" log line that
  // names the URL and the cap.
  size_t over = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted.answer(c.status, c.body);
    ApiRequest request = get(api.url("/reply"));
    request.reply_cap = c.cap;
    auto result = api_send(api, request);
    if (c.fits) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(result->get_ref<const std::string&>().size(), c.body.size() - 2);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Net);
    // The error the user sees is the same as a plain Net error's, so the URL and the cap appear
    // only in the log.
    EXPECT_EQ(user_error_texts(result.error()), user_error_texts(LauncherError::net("")));
    std::vector<std::string> lines = log.messages("launcher");
    ASSERT_EQ(lines.size(), ++over);
    EXPECT_NE(lines.back().find(api.url("/reply")), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(std::to_string(c.cap)), std::string::npos) << lines.back();
  }
}

TEST(ApiSend, CancelFlagEndsAnExchangeWhateverTheServerDoes) {
  FakeServer server;
  server.get("/silent", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.get("/quick", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.start();
  // The silent reply is held back until the test ends: only the flag can end that exchange.
  auto held = std::make_shared<test::Gate>();
  server.fault("/silent", {.hold = held});
  ApiClient api = build_api_client(server.url(), test_http());
  std::atomic<bool> cancelled{false};

  // A flag that stays clear changes nothing.
  ApiRequest quick = get(api.url("/quick"));
  // api_send reads the flag through this pointer, so the flag must outlive the call.
  quick.cancelled = &cancelled;
  auto answered = api_send(api, quick);
  ASSERT_TRUE(answered.has_value()) << answered.error().display();
  EXPECT_EQ(compact_json(*answered), R"({"ok":true})");

  ApiRequest silent = get(api.url("/silent"));
  silent.cancelled = &cancelled;
  Result<nlohmann::json> result;
  // The exchange runs on another thread, and held->open() is handed to the worker as its second
  // action so the held reply can be let go.
  test::ScopedWorker worker([&] { result = api_send(api, silent); }, [&] { held->open(); });
  // The flag is set only once the request has reached the server, so the test cancels an exchange
  // already under way, not one still connecting.
  ASSERT_TRUE(test::eventually([&] { return !server.requests_to("/silent").empty(); }))
      << "the exchange never reached the server";
  cancelled = true;
  ASSERT_TRUE(worker.returns_within(std::chrono::seconds(60)))
      << "the cancelled exchange went on waiting for its reply";
  worker.join();
  ASSERT_FALSE(result.has_value());
  // Cancelling gives Stopped, not Net.
  EXPECT_EQ(result.error().kind(), ErrorKind::Stopped);
}

TEST(ApiSend, UntrustedCertificateIsNet) {
  FakeServer server;
  server.get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.start();
  HttpClient::Options options;
  options.user_agent = ZERN_USER_AGENT;
  // No extra_ca_file here, so the test CA is unknown and the TLS handshake fails. No HTTP request
  // reaches the server's log.
  ApiClient api = build_api_client(server.url(), std::make_shared<HttpClient>(options));
  auto result = api_send(api, get(api.url("/x")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Net);
  EXPECT_TRUE(server.requests().empty());
}

// Only trailing slashes are stripped: a bare "/" or "///" becomes empty, and blanks around the URL
// are kept. url() appends the path to the trimmed base.
TEST(BuildHttpClient, TrailingSlashTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.zern.net", "https://api.zern.net"},
      {"https://api.zern.net/", "https://api.zern.net"},
      {"https://api.zern.net///", "https://api.zern.net"},
      {"https://api.zern.net/v2/", "https://api.zern.net/v2"},
      {"/", ""},
      {"///", ""},
      {"", ""},
      {" https://api.zern.net/ ", " https://api.zern.net/ "},
  };
  for (const auto& [input, base] : cases) {
    ApiClient api = build_http_client(input);
    EXPECT_EQ(api.base, base) << input;
    EXPECT_EQ(api.url("/api/v1/servers"), base + "/api/v1/servers");
  }
  ApiClient api = build_http_client("https://api.zern.net");
  EXPECT_EQ(api.http->options().user_agent, "ZERN-Launcher/0.2.9");
  EXPECT_EQ(api.http->options().connect_timeout_seconds, 10);
  EXPECT_EQ(api.http->options().stall_timeout_seconds, 60);
  // Copies share one client.
  ApiClient copy = api;
  EXPECT_EQ(copy.http.get(), api.http.get());
}

TEST(ApiSend, RequestShapeBasePathAgentBodyAndBearer) {
  FakeServer server;
  server.post("/prefix/api/v1/thing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.get("/api/v1/open", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[]", "application/json");
  });
  server.start();
  // "/prefix//" is trimmed to "/prefix", so the request path has no double slash.
  ApiClient api = build_api_client(server.url() + "/prefix//", test_http());
  ApiRequest request;
  request.method = "POST";
  request.url = api.url("/api/v1/thing");
  request.json_body = compact_json(json{{"server_id", "main"}, {"a", 1}});
  request.bearer = "tok-123";
  ASSERT_TRUE(api_send(api, request));

  ApiClient plain = build_api_client(server.url(), test_http());
  ASSERT_TRUE(api_send(plain, get(plain.url("/api/v1/open"))));

  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/prefix/api/v1/thing");
  // compact_json sorts keys, so "a" comes before "server_id" whatever order the body was built in.
  EXPECT_EQ(log[0].body, R"({"a":1,"server_id":"main"})");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(log[0].header("User-Agent"), "ZERN-Launcher/0.2.9");
  EXPECT_EQ(log[1].method, "GET");
  // The empty value stands for an absent header: a request without a bearer sends no
  // Authorization.
  EXPECT_EQ(log[1].header("Authorization"), "");
  EXPECT_EQ(log[1].header("User-Agent"), "ZERN-Launcher/0.2.9");
}

TEST(ApiSend, RedirectsNeverCarryTheTokenToAnotherHostAndStayOnHttps) {
  FakeServer other;
  other.get("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"landed":true})", "application/json");
  });
  other.start();
  FakeServer api_server;
  api_server.get("/same", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/landing");
  });
  api_server.get("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"landed":"home"})", "application/json");
  });
  api_server.get("/away", [&other](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", other.url() + "/landing");
  });
  api_server.get("/plain", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://127.0.0.1:1/landing");
  });
  api_server.get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  api_server.start();
  test::LogCapture log;
  ApiClient api = build_api_client(api_server.url(), test_http());
  // Every redirect case carries a bearer, so the checks below show where the token does and does
  // not go.
  auto with_bearer = [&](const std::string& path) {
    ApiRequest request = get(api.url(path));
    request.bearer = "secret-token";
    return api_send(api, request);
  };

  auto same = with_bearer("/same");
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ((*same)["landed"], "home");
  auto home_landing = api_server.requests_to("/landing");
  ASSERT_EQ(home_landing.size(), 1u);
  // A redirect within the same host keeps the Authorization header.
  EXPECT_EQ(home_landing[0].header("Authorization"), "Bearer secret-token");

  auto away = with_bearer("/away");
  ASSERT_TRUE(away) << away.error().display();
  auto landing = other.requests_to("/landing");
  ASSERT_EQ(landing.size(), 1u);
  // A redirect to another host arrives there without the token.
  EXPECT_EQ(landing[0].header("Authorization"), "");

  auto plain = with_bearer("/plain");
  ASSERT_FALSE(plain);
  // A redirect from HTTPS to plain HTTP is refused as Net.
  EXPECT_EQ(plain.error().kind(), ErrorKind::Net);

  auto loop = with_bearer("/loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind(), ErrorKind::Net);
  // A self-redirect ends as Net after a bounded number of hops; at most 6 requests may reach
  // /loop.
  EXPECT_LE(api_server.requests_to("/loop").size(), 6u);
  // The token must appear in none of the captured log lines.
  EXPECT_TRUE(log.leaked({"secret-token"}).empty());
}

// A problem is read only when the whole text is one JSON object with a string title and a detail
// that is a string, null or absent.
TEST(ReadProblem, Variants) {
  EXPECT_EQ(read_problem(R"({"title":"A"})")->message(), "A");
  EXPECT_EQ(read_problem(R"({"title":"A","detail":"B"})")->message(), "B");
  EXPECT_EQ(read_problem(R"({"title":"A","detail":null})")->message(), "A");
  EXPECT_EQ(read_problem(R"({"title":"A","detail":""})")->message(), "");
  EXPECT_FALSE(read_problem(""));
  EXPECT_FALSE(read_problem("null"));
  EXPECT_FALSE(read_problem(R"({"detail":"B"})"));
  EXPECT_FALSE(read_problem(R"({"title":null})"));
  EXPECT_FALSE(read_problem(R"({"title":"A","detail":[]})"));
  EXPECT_FALSE(read_problem(R"({"title":"A"}x)"));
  EXPECT_FALSE(read_problem("<html></html>"));
}

// Known codes get their standard phrase; any other code, even one inside 2xx such as 299, gets the
// "<unknown status code>" marker.
TEST(StatusLine, Phrases) {
  EXPECT_EQ(status_line(500), "500 Internal Server Error");
  EXPECT_EQ(status_line(502), "502 Bad Gateway");
  EXPECT_EQ(status_line(403), "403 Forbidden");
  EXPECT_EQ(status_line(404), "404 Not Found");
  EXPECT_EQ(status_line(429), "429 Too Many Requests");
  EXPECT_EQ(status_line(304), "304 Not Modified");
  EXPECT_EQ(status_line(599), "599 <unknown status code>");
  EXPECT_EQ(status_line(299), "299 <unknown status code>");
}

TEST(CompactJson, AscendingKeysNoBlanks) {
  json body = {{"refresh_token", "r"}, {"grant_type", "refresh_token"}};
  EXPECT_EQ(compact_json(body), R"({"grant_type":"refresh_token","refresh_token":"r"})");
  EXPECT_EQ(compact_json(json{{"device_name", "ZERN Launcher · linux"}}),
            R"({"device_name":"ZERN Launcher · linux"})");
}

}  // namespace
}  // namespace zern
