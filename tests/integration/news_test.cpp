/*
 * Integration tests for the news, friends and settlement commands, run through a test App against
 * a fake API network. SetUp gives each test a fresh App bound to the fake network's client and a
 * temporary folder. sign_in stores a session built from tokens the fake network issued, and
 * TearDown checks that neither token leaked into the captured log. Each test checks both the JSON
 * a command returns and what the fake server recorded: the path, the query and the Authorization
 * header.
 */
#include "api/news.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/settings.h"
#include "fake_network/api_network.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ApiNetwork;
using test::CannedReply;

class NewsTest : public ::testing::Test {
 protected:
  // SetUp runs before every test, so no App state carries over from one test to the next.
  void SetUp() override { app_ = test::make_test_app(net_.client(), dir_.path()); }
  // The commands' way to the three bodies.
  Result<json> news_of(std::string_view kind) { return news(app_->api_client.copy(), kind); }
  // friends is given the auth state so that it can demand a session; news is not given it and
  // sends no token.
  Result<json> friends_now() { return friends(app_->auth_state, app_->api_client.copy()); }
  Result<json> settlement_on(std::string_view server) {
    // TRY returns the validation error at once, so my_settlement is never reached for a rejected
    // id; the settlement test relies on this to find no settlement request.
    ServerId id = TRY(app_->server_directory().validate_server(server));
    return my_settlement(app_->auth_state, app_->api_client.copy(), id);
  }
  void TearDown() override {
    // Runs after every test and checks that neither token from sign_in appears in anything the log
    // captured.
    EXPECT_TRUE(log_.leaked({tokens_.access_token, tokens_.refresh_token}).empty());
  }
  void sign_in() {
    auto account = ApiNetwork::default_account();
    tokens_ = net_.issue_tokens(account.email);
    // The session expires an hour from now, so it stays valid for the whole test.
    app_->auth_state.session.set(Session{tokens_.access_token,
                                         User{account.id, account.nickname, account.uuid},
                                         std::chrono::steady_clock::now() + 1h});
  }
  std::vector<test::RecordedRequest> requests_to(const std::string& path) {
    return net_.server().requests_to(path);
  }

  // Members are built in declaration order and destroyed in reverse, so the log capture outlives
  // the App and the network and sees everything they log.
  test::LogCapture log_;
  test::TempDir dir_;
  ApiNetwork net_;
  // Declared after net_, so the App is destroyed before the fake network its client talks to.
  std::unique_ptr<App> app_;
  ApiNetwork::Tokens tokens_;
};

TEST_F(NewsTest, KindIsNewsUnlessExactlyChangelog) {
  net_.set_news("news", json::array({{{"title", "Hello"}, {"id", 1}}}));
  net_.set_news("changelog", json{{"z", 1}, {"a", 2}});
  struct Row {
    std::string kind;
    std::string asked;
  };
  // Only the exact, lower-case "changelog" asks for the changelog; a capitalised spelling and the
  // empty string both fall back to news.
  Row rows[] = {{"news", "news"}, {"changelog", "changelog"}, {"Changelog", "news"}, {"", "news"}};
  for (const Row& row : rows) {
    auto value = news_of(row.kind);
    ASSERT_TRUE(value.has_value()) << row.kind;
    json expected = row.asked == "news" ? json::array({{{"title", "Hello"}, {"id", 1}}})
                                        : json{{"a", 2}, {"z", 1}};
    EXPECT_EQ(*value, expected);
  }
  auto requests = requests_to("/api/v1/news");
  // One request per row, sent in row order, so requests[i] belongs to rows[i].
  ASSERT_EQ(requests.size(), std::size(rows));
  for (size_t i = 0; i < requests.size(); ++i) {
    // The query carries the normalised kind and a fixed limit of 20, whatever was asked.
    EXPECT_EQ(requests[i].query, "kind=" + rows[i].asked + "&limit=20");
    EXPECT_EQ(requests[i].header("Authorization"), "");
  }
  // Generic values come out with their members in key order.
  EXPECT_EQ(news_of("changelog")->dump(), R"({"a":2,"z":1})");
}

TEST_F(NewsTest, RepliesArePassedOnAndFailuresMapped) {
  // A 200 whose body is the JSON literal null is passed on as a null value, not treated as an
  // error.
  net_.set_news("news", CannedReply{200, "null"});
  auto null_value = news_of("news");
  ASSERT_TRUE(null_value.has_value());
  EXPECT_TRUE(null_value->is_null());

  net_.set_news("news", CannedReply{204, ""});
  // An empty 204 reply counts as a network failure.
  EXPECT_EQ(news_of("news").error().kind(), ErrorKind::Net);
  net_.set_news("news", CannedReply::problem(401, "Unauthorized", std::string("x")));
  // A 401 means the user must sign in again, whatever detail the problem body carries.
  EXPECT_EQ(news_of("news").error(), LauncherError::need_login());
  net_.set_news("news", CannedReply::problem(500, "Oops", std::nullopt));
  EXPECT_EQ(news_of("news").error(), LauncherError::api("Oops"));
  net_.set_news("news", CannedReply::html(502));
  // An HTML error page has no problem title, so the message is built from the status line.
  EXPECT_EQ(news_of("news").error(), LauncherError::api("Сервер ответил 502 Bad Gateway"));
}

TEST_F(NewsTest, FriendsNeedTheSession) {
  auto signed_out = friends_now();
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error(), LauncherError::need_login());
  // Without a session the command fails before it sends anything.
  EXPECT_TRUE(requests_to("/api/v1/me/friends").empty());

  sign_in();
  net_.set_friends(json::array({{{"nickname", "Alex"}, {"online", true}}}));
  auto value = friends_now();
  ASSERT_TRUE(value.has_value()) << value.error().display();
  EXPECT_EQ(*value, json::array({{{"nickname", "Alex"}, {"online", true}}}));
  auto requests = requests_to("/api/v1/me/friends");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + tokens_.access_token);

  net_.revoke_all_tokens();  // the API refuses the token: the page shows the sign-in
  EXPECT_EQ(friends_now().error(), LauncherError::need_login());
}

TEST_F(NewsTest, SettlementValidatesTheServerFirst) {
  // A malformed id is rejected before any request, not even the server list fetch.
  EXPECT_EQ(settlement_on("a/b").error(),
            LauncherError::message("Некорректный идентификатор сервера"));
  EXPECT_TRUE(net_.server().requests().empty());

  // Signed out: the id is checked (one list fetch), then no settlement request.
  EXPECT_EQ(settlement_on("main").error(), LauncherError::need_login());
  // Validating a well-formed id fetched the server list once; the missing session then stopped the
  // settlement call.
  EXPECT_EQ(requests_to("/api/v1/servers").size(), 1u);
  EXPECT_TRUE(requests_to("/api/v1/me/settlement").empty());

  sign_in();
  net_.set_settlement("main", json{{"name", "Town"}, {"members", 3}});
  auto value = settlement_on("main");
  ASSERT_TRUE(value.has_value()) << value.error().display();
  EXPECT_EQ(*value, (json{{"name", "Town"}, {"members", 3}}));
  // The second validation reuses the list already fetched.
  EXPECT_EQ(requests_to("/api/v1/servers").size(), 1u) << "the id is known now";
  auto requests = requests_to("/api/v1/me/settlement");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "server=main");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + tokens_.access_token);

  // An id missing from the list is a local error, while a known server the API has no settlement
  // for brings back the API's own message.
  EXPECT_EQ(settlement_on("nowhere").error(), LauncherError::message("Неизвестный сервер"));
  EXPECT_EQ(settlement_on("classic").error(), LauncherError::api("no settlement"));
}

}  // namespace
}  // namespace zern
