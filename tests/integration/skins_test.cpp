/*
 * Tests fetch_skin and SkinCache against a fake API network and a manual clock, so cache expiry is
 * set by advancing time rather than by waiting. Every fixture test fetches through the same cache,
 * and skin_requests() counts the requests that reached the skins path to tell a cache hit from a
 * new request. The cases cover UUID checks made before any request, lower-casing, five-minute
 * caching of a missing skin, body size and signature limits, status and connection failures that
 * are never cached, emptying of the whole cache past 200 entries, and the skin command run through
 * App.
 */
#include "api/skins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/commands.h"
#include "base/settings.h"
#include "fake_network/api_network.h"
#include "support/manual_clock.h"
#include "support/recording_shell.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern {
namespace {

using namespace std::chrono_literals;
using test::ApiNetwork;
using test::CannedReply;
using test::ManualClock;

constexpr const char* kUuid = "0f3c2a9e-5b1d-4c7e-9a2b-8d6e4f1a3b5c";
// The first four bytes of the PNG signature; a body must begin with them to be accepted.
const std::string kSignature = "\x89PNG";

class SkinsTest : public ::testing::Test {
 protected:
  // Counts only requests under the skins path, so a cache hit leaves the count unchanged.
  size_t skin_requests() {
    size_t n = 0;
    for (const auto& r : net_.server().requests())
      if (r.path.starts_with("/api/v1/skins/")) ++n;
    return n;
  }
  Result<std::optional<std::string>> fetch(std::string_view uuid) {
    return fetch_skin(net_.client(), cache_, uuid);
  }

  ApiNetwork net_;
  ManualClock clock_;
  // Built on the manual clock, so entry ages change only when clock_ advances.
  SkinCache cache_{clock_};
};

TEST_F(SkinsTest, UuidIsCheckedBeforeAnyRequest) {
  const char* bad[] = {
      "0f3c2a9e5b1d4c7e9a2b8d6e4f1a3b5c",       // 32 digits without hyphens
      "0f3c2a9e-5b1d-4c7e-9a2b-8d6e4f1a3b5c0",  // 37 characters
      "0f3c2a9e-5b1d-4c7e-9a2b-8d6e4f1a3b5g",   // not hexadecimal
      "0f3c2a9e-5b1d-4c7e-9a2b-8d6e4f1a3b/c",   // a path separator
      "",
  };
  for (const char* uuid : bad) {
    auto result = fetch(uuid);
    ASSERT_FALSE(result.has_value()) << uuid;
    EXPECT_EQ(result.error(), LauncherError::message("Неверный UUID"));
  }
  // None of the bad forms reached the network.
  EXPECT_EQ(skin_requests(), 0u);

  // Where the hyphens stand is not checked: 36 hyphens pass and are requested.
  EXPECT_EQ(fetch(std::string(36, '-')).value(), std::nullopt);
  // The network does not know this id, so the 404 yields no skin. The request path carries the
  // hyphens unchanged.
  auto requests = net_.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v1/skins/" + std::string(36, '-') + ".png");
}

TEST_F(SkinsTest, UpperCaseIsRequestedInLowerCaseAndSharesTheEntry) {
  net_.set_skin_png(kUuid, kSignature + "rest of the image");
  // The upper-case id is requested in lower case with no Authorization header, and the lower-case
  // fetch after it hits the same cache entry.
  auto upper = fetch("0F3C2A9E-5B1D-4C7E-9A2B-8D6E4F1A3B5C");
  ASSERT_TRUE(upper.has_value());
  ASSERT_TRUE(upper->has_value());
  EXPECT_TRUE(upper->value().starts_with("data:image/png;base64,iVBOR"));
  auto requests = net_.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, std::string("/api/v1/skins/") + kUuid + ".png");
  EXPECT_EQ(requests[0].header("Authorization"), "");

  EXPECT_EQ(fetch(kUuid).value(), upper.value());
  EXPECT_EQ(skin_requests(), 1u);
}

TEST_F(SkinsTest, NoSkinIsCachedForFiveMinutes) {
  auto first = fetch(kUuid);  // unknown to the network: 404
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, std::nullopt);
  // Expiry counts whole seconds: at 299 s and 299.999 s the cached missing skin is still served.
  // At 300 s the cache asks again and picks up the skin published in the meantime.
  clock_.advance(299s);
  EXPECT_EQ(fetch(kUuid).value(), first.value());
  EXPECT_EQ(skin_requests(), 1u);
  clock_.advance(999ms);  // 299.999 s: still 299 whole seconds
  EXPECT_EQ(fetch(kUuid).value(), first.value());
  EXPECT_EQ(skin_requests(), 1u);
  clock_.advance(1ms);  // 300 s
  net_.set_skin_png(kUuid, kSignature);
  auto again = fetch(kUuid);
  EXPECT_EQ(skin_requests(), 2u);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "data:image/png;base64,iVBORw==");
}

TEST_F(SkinsTest, BodySizesAndSignature) {
  struct Row {
    std::string body;
    bool accepted;
  };
  // The body limit is kMaxSkinBytes in total: the signature plus kMaxSkinBytes - 4 bytes is
  // accepted, and one byte more is refused. Bodies that are short, empty or have a wrong signature
  // are refused too.
  Row rows[] = {
      {kSignature, true},
      {kSignature + std::string(kMaxSkinBytes - 4, 'x'), true},
      {kSignature + std::string(kMaxSkinBytes - 3, 'x'), false},
      {kSignature + std::string(2 * kMaxSkinBytes, 'x'), false},
      {"\x89PN", false},
      {"", false},
      {"GIF89a-not-a-png", false},
      {"\x89PNx", false},
  };
  for (const Row& row : rows) {
    cache_.store(kUuid, std::nullopt);  // something stale to be replaced or kept
    // Advancing 301 s expires the stale entry, so each row causes a fresh request.
    clock_.advance(301s);
    net_.set_skin(kUuid, CannedReply::bytes(row.body, "image/png"));
    auto result = fetch(kUuid);
    if (row.accepted) {
      ASSERT_TRUE(result.has_value()) << row.body.size();
      ASSERT_TRUE(result->has_value());
      // The base64 length is 4 * ceil(n / 3), so the 4-byte signature alone gives 8 characters
      // after the prefix.
      EXPECT_EQ(result->value().size(),
                std::string("data:image/png;base64,").size() + 4 * ((row.body.size() + 2) / 3));
    } else {
      ASSERT_FALSE(result.has_value()) << row.body.size();
      EXPECT_EQ(result.error(), LauncherError::api("Скин не PNG"));
      // A failure is not stored: the stale entry stays stale and the next call asks again.
      size_t before = skin_requests();
      (void)fetch(kUuid);
      EXPECT_EQ(skin_requests(), before + 1);
    }
  }
}

TEST_F(SkinsTest, OtherStatusesFailWithTheStatusLine) {
  struct Row {
    int status;
    std::string text;
  };
  Row rows[] = {
      {500, "Сервер ответил 500 Internal Server Error"},
      {401, "Сервер ответил 401 Unauthorized"},  // never "Нужно войти заново"
      {302, "Сервер ответил 302 Found"},
      {599, "Сервер ответил 599 <unknown status code>"},
  };
  for (const Row& row : rows) {
    net_.set_skin(kUuid, CannedReply::problem(row.status, "title", std::string("detail")));
    auto result = fetch(kUuid);
    ASSERT_FALSE(result.has_value()) << row.status;
    EXPECT_EQ(result.error(), LauncherError::api(row.text));
  }
  // No failed status left an entry in the cache.
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(SkinsTest, NoConnectionIsNet) {
  // Nothing is expected to answer on port 1 of the loopback address, so the failure is a
  // connection error of kind Net rather than an API error.
  ApiClient nowhere = net_.client_for("https://127.0.0.1:1");
  auto result = fetch_skin(nowhere, cache_, kUuid);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Net);
  EXPECT_EQ(cache_.size(), 0u);
}

TEST(SkinCacheTest, EmptiedWholeWhenMoreThanTwoHundredEntries) {
  SkinCache cache;
  // 201 new ids fit. The 202nd new id finds more than 200 entries held, so the whole cache is
  // emptied and then holds only that id.
  for (int i = 0; i < 201; ++i) cache.store("id-" + std::to_string(i), std::nullopt);
  EXPECT_EQ(cache.size(), 201u);
  EXPECT_TRUE(cache.lookup("id-0").has_value());
  cache.store("id-201", std::string("data:x"));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.lookup("id-0").has_value());
  EXPECT_EQ(cache.lookup("id-201"), std::optional<SkinCache::Value>(std::string("data:x")));

  // Replacing an entry when exactly 200 are held does not empty the cache.
  SkinCache small;
  for (int i = 0; i < 200; ++i) small.store("id-" + std::to_string(i), std::nullopt);
  // Storing an existing id while exactly 200 entries are held replaces it in place.
  small.store("id-0", std::string("data:y"));
  EXPECT_EQ(small.size(), 200u);
}

TEST(SkinCommand, UsesTheApiClientOfApp) {
  ApiNetwork net;
  test::TempDir dir;
  auto app = test::make_test_app(net.client(), dir.path());
  test::RecordingShell shell;
  ThreadOwner tasks;
  const std::string uuid = "11111111-2222-3333-4444-555555555555";
  net.set_skin_png(uuid, kSignature);
  auto skin = [&](const std::string& id) {
    // The command takes the uuid argument and fetches through the App's API client, the one built
    // from net.
    return run_command(*app, shell, tasks, "skin", nlohmann::json{{"uuid", id}});
  };
  CommandOutcome found = skin(uuid);
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.value, "data:image/png;base64,iVBORw==");
  // A refused id makes ok false and puts the error text in value.
  CommandOutcome refused = skin("not-a-uuid");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Неверный UUID");
}

}  // namespace
}  // namespace zern
