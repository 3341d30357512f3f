/*
 * Tests the decoding of the server list and of a pack's latest release from JSON text, the server
 * id check, the exact JSON written for a server row, and the state table that server_state
 * computes. Both decoders return a value or an error whose text() is compared. A list that is
 * valid JSON but has the wrong shape always fails with kListShapeError, while text that is not one
 * JSON value fails with the reader's own message. The state rows set the order in which status, an
 * update in progress, a missing release and the digest comparison decide the state.
 */
#include "api/servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_network/api_network.h"

namespace zern {
namespace {

using nlohmann::json;
using test::ApiNetwork;

// 64 lowercase 'a' characters, the length of a hex SHA-256. It is used both as a release's
// manifest digest and as the installed digest that matches it.
const std::string kDigestA(64, 'a');

// ---------------------------------------------------------------- decoding

TEST(ServerList, AcceptedShapes) {
  // A complete entry. The unknown member "extra" must be ignored, not refused.
  const std::string one =
      R"({"id":"main","name":"Main","host":"mc.example","port":25565,"status":"live",)"
      R"("mc_version":"1.20.1","loader":"forge-47.2.0","online":12,"max":100,)"
      R"("pack_version":"1.0.0","extra":{"ignored":[1,2]}})";
  // The fields are in the order the JSON lists them: id, name, host, port, status, mc_version,
  // loader, online, max, pack_version.
  ServerInfo expected{"main",   "Main",         "mc.example", 25565, "live",
                      "1.20.1", "forge-47.2.0", 12,           100,   "1.0.0"};

  struct Row {
    std::string body;
    size_t count;
  };
  // Accepted forms: a bare array, an object whose "items" holds the array (with "total" before or
  // after it), empty lists, and whitespace around the value.
  Row rows[] = {
      {"[" + one + "]", 1},
      {R"({"items":[)" + one + "," + one + R"(],"total":2})", 2},
      {R"({"total":0,"items":[]})", 0},
      {"[]", 0},
      {" \n[" + one + "]\t\r\n ", 1},
  };
  for (const Row& row : rows) {
    auto list = decode_server_list(row.body);
    ASSERT_TRUE(list.has_value()) << row.body << ": " << list.error().text();
    ASSERT_EQ(list->size(), row.count);
    // Every row repeats the same entry, so each decoded server must equal expected.
    for (const auto& server : *list) EXPECT_EQ(server, expected);
  }

  // The limits at both ends: port 0 and 65535 and max 4294967295 are kept. A null online and a
  // missing max or pack_version decode as nullopt.
  auto nulls = decode_server_list(
      R"([{"id":"a","name":"A","host":"h","port":0,"status":"soon","mc_version":"v",)"
      R"("loader":"l","online":null,"max":4294967295},)"
      R"({"id":"b","name":"B","host":"h","port":65535,"status":"x","mc_version":"v","loader":"l"}])");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().text();
  EXPECT_EQ((*nulls)[0].online, std::nullopt);
  EXPECT_EQ((*nulls)[0].max, 4294967295u);
  EXPECT_EQ((*nulls)[0].pack_version, std::nullopt);
  EXPECT_EQ((*nulls)[1].port, 65535);
  EXPECT_EQ((*nulls)[1].max, std::nullopt);
}

TEST(ServerList, RefusedBodies) {
  // Builds an entry from the five string fields plus the given members. With ok_rest (port and
  // loader) it is valid.
  auto entry = [](const std::string& members) {
    return R"({"id":"main","name":"Main","host":"h","status":"live","mc_version":"v")" + members +
           "}";
  };
  const std::string ok_rest = R"(,"port":1,"loader":"l")";
  // The baseline decodes, so each refusal below fails only because of its own change.
  ASSERT_TRUE(decode_server_list("[" + entry(ok_rest) + "]").has_value());

  // Each body is valid JSON. It fails because of a missing loader, a port outside 0..65535, a
  // non-integer or string port, a negative online, a max one past 4294967295, a numeric
  // pack_version, a member given twice, a non-object element, the array under another name,
  // "items" twice or not an array, or a top level that is not an array or an "items" object.
  const std::string shape_refusals[] = {
      "[" + entry(R"(,"port":1)") + "]",                   // no loader
      "[" + entry(R"(,"port":70000,"loader":"l")") + "]",  // port out of range
      "[" + entry(R"(,"port":-1,"loader":"l")") + "]",
      "[" + entry(R"(,"port":1.0,"loader":"l")") + "]",  // not an integer
      "[" + entry(R"(,"port":"1","loader":"l")") + "]",
      "[" + entry(ok_rest + R"(,"online":-3)") + "]",  // negative online
      "[" + entry(ok_rest + R"(,"max":4294967296)") + "]",
      "[" + entry(ok_rest + R"(,"pack_version":7)") + "]",
      "[" + entry(ok_rest + R"(,"loader":"again")") + "]",  // a field given twice
      "[" + entry(ok_rest) + ",17]",
      R"({"servers":[)" + entry(ok_rest) + "]}",  // the array under another name
      R"({"items":[],"items":[]})",               // "items" twice
      R"({"items":{}})",
      R"({})",
      R"("main")",
      "null",
  };
  for (const auto& body : shape_refusals) {
    auto list = decode_server_list(body);
    ASSERT_FALSE(list.has_value()) << body;
    // Every shape failure gives the same error text.
    EXPECT_EQ(list.error().text(), kListShapeError) << body;
  }

  // Not one JSON value: the reader's own complaint.
  for (const std::string& body :
       {std::string("[] []"), std::string("[]x"), std::string(""), std::string("[")}) {
    // A trailing second value, trailing junk, empty text and a cut-off array are not one JSON
    // value. For these the error is not kListShapeError.
    auto list = decode_server_list(body);
    ASSERT_FALSE(list.has_value()) << body;
    EXPECT_NE(list.error().text(), kListShapeError) << body;
  }
}

TEST(PackLatestRecord, Decoding) {
  json release = ApiNetwork::sample_release("main", "stable");
  // An unknown member, which must be ignored.
  release["unknown"] = {1, 2, 3};
  auto decoded = decode_pack_latest(release.dump());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  // Field order: server, version, channel, manifest_url, manifest_sha256, signature, total_size,
  // published_at.
  EXPECT_EQ(*decoded,
            (PackLatest{"main", "1.0.0", "stable", "https://127.0.0.1/packs/main/manifest.json",
                        kDigestA, "c2lnbmF0dXJl", 1024, "2024-01-01T00:00:00Z"}));
  // A clone must compare equal to its source.
  EXPECT_EQ(clone_pack_latest(*decoded), *decoded);

  json big = ApiNetwork::sample_release("main", "stable");
  // total_size takes the full unsigned 64-bit range.
  big["total_size"] = UINT64_MAX;
  EXPECT_EQ(decode_pack_latest(big.dump())->total_size, UINT64_MAX);

  // Each of the eight members is required, and dropping any one refuses the record.
  for (const char* key : {"server", "version", "channel", "manifest_url", "manifest_sha256",
                          "signature", "total_size", "published_at"}) {
    json missing = ApiNetwork::sample_release("main", "stable");
    missing.erase(key);
    EXPECT_FALSE(decode_pack_latest(missing.dump()).has_value()) << key;
  }
  json negative = ApiNetwork::sample_release("main", "stable");
  // A negative size, a numeric version, a repeated member and a top-level array are each refused.
  negative["total_size"] = -1;
  EXPECT_FALSE(decode_pack_latest(negative.dump()).has_value());
  json wrong = ApiNetwork::sample_release("main", "stable");
  wrong["version"] = 1;
  EXPECT_FALSE(decode_pack_latest(wrong.dump()).has_value());
  std::string twice = ApiNetwork::sample_release("main", "stable").dump();
  // Inserting at offset 1 puts the extra "version" just after the opening brace, so the member
  // appears twice.
  twice.insert(1, R"("version":"0.1",)");
  EXPECT_FALSE(decode_pack_latest(twice).has_value());
  EXPECT_FALSE(decode_pack_latest("[]").has_value());
}

TEST(ServerIds, WellFormed) {
  struct Row {
    std::string id;
    bool ok;
  };
  // Accepted ids use only letters, digits, '-' and '_', with at most 64 characters. Refused: 65
  // characters, empty, '.', a space, '/', a two-dot id, non-ASCII letters and an embedded NUL.
  Row rows[] = {
      {"main", true},
      {"-", true},
      {"_", true},
      {"Rpg_2-x", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"a.b", false},
      {"a b", false},
      {"a/b", false},
      {"..", false},
      {"сервер", false},
      {std::string("a\0b", 3), false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_well_formed_server_id(row.id), row.ok) << row.id;
}

// ---------------------------------------------------------------- rows and states

TEST(ServerRows, JsonIsByteExact) {
  // The release fields come first, then installed, latest, latest_size, ping_ms and state.
  ServerRow full{
      {"main", "Main", "mc.example", 25565, "live", "1.20.1", "forge-47.2.0", 12, 100, "1.0.0"},
      "0.9",
      "1.0.0",
      1024,
      7,
      "outdated"};
  // The output is compared byte for byte: members come in field order, not sorted by key.
  EXPECT_EQ(server_row_to_json(full).dump(),
            R"({"id":"main","name":"Main","host":"mc.example","port":25565,"status":"live",)"
            R"("mc_version":"1.20.1","loader":"forge-47.2.0","online":12,"max":100,)"
            R"("pack_version":"1.0.0","installed":"0.9","latest":"1.0.0","latest_size":1024,)"
            R"("ping_ms":7,"state":"outdated"})");

  // The name checks escaping: the quote is escaped and the Cyrillic letter stays as raw UTF-8.
  // Empty optionals are written as null and never left out.
  ServerRow empty{{"f", "Ф \"x\"", "h", 0, "soon", "1.21", "forge-51.0.0", std::nullopt,
                   std::nullopt, std::nullopt},
                  std::nullopt,
                  std::nullopt,
                  std::nullopt,
                  std::nullopt,
                  "soon"};
  EXPECT_EQ(server_row_to_json(empty).dump(),
            R"({"id":"f","name":"Ф \"x\"","host":"h","port":0,"status":"soon",)"
            R"("mc_version":"1.21","loader":"forge-51.0.0","online":null,"max":null,)"
            R"("pack_version":null,"installed":null,"latest":null,"latest_size":null,)"
            R"("ping_ms":null,"state":"soon"})");
}

TEST(ServerRows, StateTable) {
  // Release digest variants: uppercase, empty and too short, each compared below against installed
  // digests.
  PackLatest release{"s", "1.0.0", "stable", "u", kDigestA, "sig", 1, "t"};
  PackLatest upper = release;
  upper.manifest_sha256 = std::string(64, 'A');
  PackLatest empty_digest = release;
  empty_digest.manifest_sha256 = "";
  PackLatest short_digest = release;
  short_digest.manifest_sha256 = "abc";
  const std::optional<std::string> some = "1.0.0";
  const std::optional<std::string> none;

  struct Row {
    std::string status;
    bool updating;
    std::optional<PackLatest> release;
    std::string installed_sha;
    std::optional<std::string> installed;
    std::string state;
  };
  // The rows set the order. A status of exactly "soon" comes first, even during an update. Then an
  // update gives "updating", and no release gives "missing". A valid release digest equal to the
  // installed one, ignoring case, gives "ready" whatever the installed version. Otherwise nothing
  // installed gives "missing" and anything installed gives "outdated". For example, an empty
  // release digest with version "1.0.0" installed gives "outdated", and "abc" against "abc" is not
  // ready.
  Row rows[] = {
      {"soon", true, release, kDigestA, some, "soon"},
      {"soon", false, std::nullopt, "", none, "soon"},
      {"live", true, std::nullopt, "", none, "updating"},
      {"maintenance", true, release, kDigestA, some, "updating"},
      {"live", false, std::nullopt, kDigestA, some, "missing"},
      {"live", false, release, kDigestA, some, "ready"},
      {"live", false, release, std::string(64, 'A'), some, "ready"},  // case-insensitive
      {"live", false, upper, kDigestA, some, "ready"},
      {"live", false, release, kDigestA, none, "ready"},  // digest decides, not the version
      {"live", false, release, std::string(64, 'b'), some, "outdated"},
      {"live", false, release, "", none, "missing"},
      {"live", false, release, kDigestA + "a", some, "outdated"},
      // An empty or malformed release digest never makes a server ready.
      {"live", false, empty_digest, "", none, "missing"},
      {"live", false, empty_digest, "", some, "outdated"},
      {"live", false, short_digest, "abc", some, "outdated"},
      {"Soon", false, release, kDigestA, some, "ready"},  // only exactly "soon"
  };
  // The status and installed digest are printed to name the row that failed.
  for (const Row& row : rows)
    EXPECT_EQ(server_state(row.status, row.updating, row.release, row.installed_sha, row.installed),
              row.state)
        << row.status << " " << row.installed_sha;
}

}  // namespace
}  // namespace zern
