/*
 * Checks the manifest layer: the strict reader read_json_value and its canonical_json writer,
 * signature checking with verify_manifest, the stored manifest handled by write_manifest and
 * read_manifest, and manifest_path_key. Golden tables loaded through manifest_golden supply most
 * inputs and expected outputs. canonical_of is the read-then-canonicalize round trip checked
 * against them. The signature tests rebuild the signed message themselves as canonical text. The
 * Collected sink checks that streaming the top-level "files" member gives the same value and
 * canonical text as reading it whole.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "build_config.h"
#include "manifest/canonical_json.h"
#include "manifest/json_value_reader.h"
#include "support/manifest_golden.h"
#include "support/test_support.h"

namespace zern {
namespace {

using nlohmann::json;
using test::manifest_golden;
using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// The text is read with the strict reader and its canonical form appended to an empty string. On a
// parse failure this records a failed expectation showing the error text and returns an empty
// string.
std::string canonical_of(std::string_view text) {
  auto value = read_json_value(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << (value ? "" : value.error().display());
  std::string out;
  if (value) canonical_json(*value, out);
  return out;
}

// These names match the golden table's "expect" field. Any other error kind carries its display
// text, so a mismatch shows the real error.
std::string kind_name(const Result<Manifest>& r) {
  if (r) return "ok";
  switch (r.error().kind()) {
    case ErrorKind::Json:
      return "Json";
    case ErrorKind::Signature:
      return "Signature";
    default:
      return "other: " + r.error().display();
  }
}

TEST(CanonicalJson, GoldenTable) {
  json cases = manifest_golden("canonical_cases.json");
  // The size floor catches a golden file that loaded but lost its cases.
  ASSERT_GT(cases.size(), 30u);
  for (const json& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    EXPECT_EQ(canonical_of(c["input"].get<std::string>()), c["canonical"].get<std::string>());
  }
}

TEST(CanonicalJson, AppendsToTheBuffer) {
  std::string out = "prefix:";
  // Keys come out sorted, "a" before "b", while the array keeps its order. The result is appended
  // after the existing prefix rather than replacing it.
  canonical_json(json::parse(R"({"b":[1,"x"],"a":null})"), out);
  EXPECT_EQ(out, R"(prefix:{"a":null,"b":[1,"x"]})");
}

TEST(CanonicalJson, DoublesAtTheNotationBoundaries) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain decimals run from 1e-5 through 1.5e15, with ".0" on whole values. The exponent form
  // applies below that (9.5e-6) and from 1e16 up. The sign of zero is kept, and the smallest
  // normal double keeps all its digits.
  const Case cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1e-5, "0.00001"},
      {9.5e-6, "9.5e-6"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-1e100, "-1e+100"},
      {123456789.125, "123456789.125"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_double(c.value, out);
    EXPECT_EQ(out, c.text) << c.value;
  }
}

TEST(ReadJsonValue, NestingLimit) {
  auto nested = [](size_t depth, bool objects) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
    text += "1";
    for (size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
  };
  // 127 levels of arrays or of objects parse, and 128 fail as Json.
  for (bool objects : {false, true}) {
    EXPECT_TRUE(read_json_value(nested(127, objects)).has_value()) << objects;
    auto too_deep = read_json_value(nested(128, objects));
    ASSERT_FALSE(too_deep.has_value()) << objects;
    EXPECT_EQ(too_deep.error().kind(), ErrorKind::Json);
  }
  // A huge run of openers fails at the limit instead of building the whole tree.
  auto deep = read_json_value(std::string(10'000'000, '['));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind(), ErrorKind::Json);
}

TEST(ReadJsonValue, RefusesWhatTheRecordReaderRefuses) {
  const char* bad[] = {
      "\xEF\xBB\xBF{}",  // byte order mark
      "{} x",            // trailing data
      "{\"a\":1e400}",   // beyond the doubles
      "[-1e999]",        //
      "\"\xC3\x28\"",    // invalid UTF-8 in a string
      "\"\\ud800\"",     // lone surrogate
      "{\"a\":1,}",      // trailing comma
      "/* c */ {}",      // comments
      "\f{}",            // form feed is not whitespace here
      "",                //
  };
  // Every entry must fail, and fail as Json rather than some other kind.
  for (const char* text : bad) {
    auto value = read_json_value(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error().kind(), ErrorKind::Json) << text;
  }
  // Space, tab, carriage return and line feed around a value are accepted.
  EXPECT_TRUE(read_json_value(" \t\r\n{}\n").has_value());
}

TEST(ReadJsonValue, NumberForms) {
  // The number type follows the text's form. A minus zero is read as a float so its sign survives.
  // A value one past the largest 64-bit unsigned becomes a float instead of an error.
  EXPECT_TRUE(read_json_value("0")->is_number_unsigned());
  auto minus_zero = read_json_value("-0");
  ASSERT_TRUE(minus_zero->is_number_float());
  EXPECT_TRUE(std::signbit(minus_zero->get<double>()));
  EXPECT_TRUE(read_json_value("-1")->is_number_integer());
  EXPECT_TRUE(read_json_value("1.0")->is_number_float());
  EXPECT_TRUE(read_json_value("18446744073709551616")->is_number_float());
}

TEST(ReadJsonValue, UniqueTopLevelKeys) {
  // The second argument lists the top-level keys that must not repeat.
  auto dup = read_json_value(R"({"a":1,"b":2,"a":3})", {"a"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), ErrorKind::Json);
  // Other keys, and the same key in a nested object, may repeat: the later value counts.
  auto ok = read_json_value(R"({"a":1,"b":2,"b":3,"c":{"a":1,"a":2}})", {"a"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["b"], 3);
  EXPECT_EQ((*ok)["c"]["a"], 2);
}

// Collects what read_json_value streams out of "files" (an array, or an object when `as_object`).
struct Collected final : StreamedMember {
  explicit Collected(bool as_object = false) : as_object(as_object) {}
  std::string_view key() const override { return "files"; }
  bool object() const override { return as_object; }
  // The flag is kept in streamed, and the test later uses it to decide whether the elements
  // arrived here or in the returned value. Resetting elements on each start makes a repeated
  // "files" key begin again, so the later value counts, as in a whole read.
  void start(bool whole) override {
    streamed = whole;
    elements = as_object ? json::object() : json::array();
  }
  // In array mode each element arrives with an empty key. In object mode a repeated key overwrites
  // the earlier value.
  void element(const std::string& key, json&& value) override {
    if (as_object) {
      elements[key] = std::move(value);
    } else {
      EXPECT_EQ(key, "");
      elements.push_back(std::move(value));
    }
  }
  bool as_object;
  bool streamed = false;
  json elements;
};

// Streaming the top-level "files" array changes nothing of what is read or of its canonical
// text: elements of every kind, nesting, a repeated key (the later value wins, whatever kinds
// the two have), "files" below the top level, a root that is not an object.
TEST(ReadJsonValue, StreamedArrayReadsAsAWholeValueDoes) {
  const char* cases[] = {
      R"({"a":1,"files":[{"p":"x","n":{"files":[1]}},[1,[2]],"s",-0,null,{}],"z":true})",
      R"({"files":[]})",
      R"({"files":[1,"a"],"z":{"y":[2]}})",
      R"({"a":[0],"files":[{"k":"\u0001"}]})",
      R"({"files":[1,2],"files":[3]})",
      R"({"files":[1,2],"files":{"k":[4]}})",
      R"({"files":"text","files":[5,{"b":2,"a":1}]})",
      R"({"other":{"files":[1,2]}})",
      R"([{"files":[1]}])",
      R"("files")",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto whole = read_json_value(text);
    ASSERT_TRUE(whole.has_value());
    Collected collected;
    auto streamed = read_json_value(text, collected);
    ASSERT_TRUE(streamed.has_value());
    std::string expected, actual;
    canonical_json(*whole, expected);
    // When the sink streamed, the returned value holds an empty array under "files". The canonical
    // text is rebuilt by handing the elements' own canonical text to the three-argument
    // canonical_json. The elements are then put back so that the whole values can be compared.
    if (collected.streamed) {
      EXPECT_EQ((*streamed)["files"], json::array());
      std::string files_text;
      canonical_json(collected.elements, files_text);
      actual = canonical_json(*streamed, "files", std::move(files_text));
      (*streamed)["files"] = collected.elements;
    } else {
      canonical_json(*streamed, actual);
    }
    EXPECT_EQ(*streamed, *whole);
    EXPECT_EQ(actual, expected);
  }
  // An object member streams member by member the same way; an array there is kept whole.
  const char* object_cases[] = {
      R"({"a":1,"files":{"x":"1","n":{"files":{"k":[1]}},"x":"2","e":{}},"z":[true]})",
      R"({"files":{}})",
      R"({"files":{"k":1},"files":{"j":{"a":2}}})",
      R"({"files":[1,{"a":2}],"b":{"files":{"c":3}}})",
  };
  for (const char* text : object_cases) {
    SCOPED_TRACE(text);
    auto whole = read_json_value(text);
    ASSERT_TRUE(whole.has_value());
    Collected collected(true);
    auto streamed = read_json_value(text, collected);
    ASSERT_TRUE(streamed.has_value());
    if (collected.streamed) {
      EXPECT_EQ((*streamed)["files"], json::object());
      (*streamed)["files"] = collected.elements;
    }
    EXPECT_EQ(*streamed, *whole);
  }
  // The limits hold inside streamed elements too.
  Collected collected;
  // 200 nested brackets inside one element pass the nesting limit, and the second input is cut off
  // mid-array. Both must fail even though they are streamed.
  std::string deep = R"({"files":[)" + std::string(200, '[') + std::string(200, ']') + "]}";
  EXPECT_FALSE(read_json_value(deep, collected).has_value());
  EXPECT_FALSE(read_json_value(R"({"files":[1,)", collected).has_value());
}

TEST(VerifyManifest, GoldenSignatureTable) {
  json data = manifest_golden("signature_cases.json");
  const json& cases = data["cases"];
  // The size floor guards against a golden file that lost its cases.
  ASSERT_GT(cases.size(), 50u);
  size_t ok_cases = 0;
  for (const json& c : cases) {
    std::string name = c["name"].get<std::string>();
    SCOPED_TRACE(name);
    std::string body = c["body"].get<std::string>();
    auto result = verify_manifest(body, c["release_signature"].get<std::string>(),
                                  c["key"].get<std::string>());
    EXPECT_EQ(kind_name(result), c["expect"].get<std::string>());
    // For each case expected to pass, the canonical signed message and the stored serialization
    // are also checked against the golden text.
    if (c["expect"] == "ok" && result) {
      ++ok_cases;
      // The signed bytes: the body without its top-level signature, in canonical form.
      auto value = read_json_value(body);
      ASSERT_TRUE(value.has_value());
      // Only the top-level member is erased, so any nested "signature" stays part of the signed
      // bytes.
      if (value->is_object()) value->erase("signature");
      std::string message;
      canonical_json(*value, message);
      EXPECT_EQ(message, c["canonical"].get<std::string>());
      EXPECT_EQ(serialize_manifest(*result), c["stored"].get<std::string>());
    }
  }
  // This guarantees that the success branch above really ran for many cases.
  EXPECT_GT(ok_cases, 10u);
}

TEST(VerifyManifest, ReadsTheSignedManifest) {
  json data = manifest_golden("signature_cases.json");
  const json* base = nullptr;
  for (const json& c : data["cases"])
    if (c["name"] == "release_signature_no_embedded") base = &c;
  ASSERT_NE(base, nullptr);
  // The case is found by name and checked with the table's pack_key, not the built-in key.
  auto m = verify_manifest((*base)["body"].get<std::string>(),
                           (*base)["release_signature"].get<std::string>(),
                           data["pack_key"].get<std::string>());
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->server, "survival");
  EXPECT_EQ(m->version, "1.4.2");
  EXPECT_EQ(m->mc, "1.20.1");
  EXPECT_EQ(m->loader, "forge-1.20.1-47.2.0");
  EXPECT_EQ(m->java.major, 17u);
  ASSERT_EQ(m->files.size(), 4u);
  EXPECT_EQ(m->files[0].path, "mods/jei.jar");
  EXPECT_EQ(m->files[0].url, "https://cdn.example/packs/survival/mods/jei.jar");
  EXPECT_TRUE(m->files[0].optional);
  EXPECT_FALSE(m->files[1].optional);  // missing: false
  EXPECT_EQ(m->files[2].path, "config/сервер.toml");
  EXPECT_EQ(m->files[2].side, "Server");
  // A size equal to the largest 64-bit unsigned value is read without loss.
  EXPECT_EQ(m->files[3].size, 18446744073709551615ull);
  std::string forge_sha;
  // The expected value is 64 characters, built by repetition.
  for (int i = 0; i < 16; ++i) forge_sha += "5e8a";
  EXPECT_EQ(m->forge_installer_sha256, forge_sha);
}

TEST(VerifyManifest, BuildKeyIsCanonicalBase64OfAnEd25519Key) {
  std::string_view key = ZERN_PACK_SIGNING_KEY;
  // 44 base64 characters decode to 32 bytes plus padding, and the length check below demands
  // exactly 32.
  ASSERT_EQ(key.size(), 44u);
  unsigned char bytes[32];
  size_t len = 0;
  ASSERT_EQ(sodium_base642bin(bytes, sizeof bytes, key.data(), key.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(len, 32u);
  // The two-argument form checks against this key: a body signed by the test key fails.
  json data = manifest_golden("signature_cases.json");
  const json& c = data["cases"][0];
  auto r = verify_manifest(c["body"].get<std::string>(), c["release_signature"].get<std::string>());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Signature);
  // A body that does not parse reports Json even when the signature is empty.
  EXPECT_EQ(verify_manifest("{", "").error().kind(), ErrorKind::Json);
}

// The second file's path holds a quote, a backslash and a non-ASCII letter, so it tests escaping
// in the stored form. The field order in the initializers matches the stored JSON: path, sha256,
// size, url, side, optional.
Manifest sample_manifest() {
  Manifest m;
  m.server = "survival";
  m.version = "2.0";
  m.mc = "1.20.1";
  m.loader = "forge-47.2.0";
  m.java.major = 17;
  m.files.push_back({"mods/a.jar", std::string(64, 'a'), 10, "https://h/a", "client", true});
  m.files.push_back(
      {"config/\"q\"\\é.toml", std::string(64, 'b'), 0, "https://h/b", "both", false});
  return m;
}

TEST(StoredManifest, WriteThenRead) {
  TempDir tmp;
  fs::path instance = tmp / "instances" / "survival";
  fs::create_directories(instance);
  Manifest m = sample_manifest();
  ASSERT_TRUE(write_manifest(instance, m).has_value());
  // The stored form keeps a fixed field order rather than a sorted one. It writes non-ASCII text
  // raw and writes an absent installer hash as null.
  EXPECT_EQ(read_file(instance / ".zern" / "manifest.json"),
            "{\"server\":\"survival\",\"version\":\"2.0\",\"mc\":\"1.20.1\","
            "\"loader\":\"forge-47.2.0\",\"java\":{\"major\":17},\"files\":["
            "{\"path\":\"mods/a.jar\",\"sha256\":\"" +
                std::string(64, 'a') +
                "\",\"size\":10,\"url\":\"https://h/a\",\"side\":\"client\",\"optional\":true},"
                "{\"path\":\"config/\\\"q\\\"\\\\é.toml\",\"sha256\":\"" +
                std::string(64, 'b') +
                "\",\"size\":0,\"url\":\"https://h/b\",\"side\":\"both\",\"optional\":false}],"
                "\"forge_installer_sha256\":null}");
  auto back = read_manifest(instance);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, m);
  // Giving the hash a value and writing again must replace the stored file and read back equal.
  m.forge_installer_sha256 = "abc";
  ASSERT_TRUE(write_manifest(instance, m).has_value());
  EXPECT_EQ(read_manifest(instance).value(), m);
  // The write replaced the file whole and left no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(instance / ".zern"), fs::directory_iterator()), 1);
}

TEST(StoredManifest, ReadFailures) {
  TempDir tmp;
  fs::path instance = tmp / "inst";
  fs::create_directories(instance);

  // A missing manifest is an Io not-found error. Reading still leaves the .zern folder in place.
  auto missing = read_manifest(instance);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_TRUE(fs::is_directory(instance / ".zern"));  // created by the guarded resolution

  // Text that is not JSON, and JSON missing required fields, both fail as Json.
  write_file(instance / ".zern" / "manifest.json", "{not json");
  EXPECT_EQ(read_manifest(instance).error().kind(), ErrorKind::Json);
  write_file(instance / ".zern" / "manifest.json", R"({"server":"s"})");
  EXPECT_EQ(read_manifest(instance).error().kind(), ErrorKind::Json);

  fs::remove(instance / ".zern" / "manifest.json");
  write_file(tmp / "elsewhere.json", serialize_manifest(sample_manifest()));
  // A manifest reached through a symlink is refused with a Message error and a fixed text prefix,
  // even though its target is valid.
  fs::create_symlink(tmp / "elsewhere.json", instance / ".zern" / "manifest.json");
  auto link = read_manifest(instance);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().kind(), ErrorKind::Message);
  EXPECT_TRUE(link.error().text().starts_with("Симлинк запрещён: "));
}

TEST(ManifestPathKey, Table) {
  struct Case {
    const char* path;
    std::optional<std::string> key;
  };
  // Single "." segments are dropped and "..." is an ordinary name. Empty, absolute, doubled-slash,
  // trailing-slash, "..", backslash and colon paths yield no key.
  const Case cases[] = {
      {"mods/a.jar", "mods/a.jar"},
      {"mods/./a.jar", "mods/a.jar"},
      {"./mods/a.jar", "mods/a.jar"},
      {"mods/a.jar/.", "mods/a.jar"},
      {"./././x", "x"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {".hidden/.x", ".hidden/.x"},
      {".", std::nullopt},
      {"./.", std::nullopt},
      {"", std::nullopt},
      {"/etc/x", std::nullopt},
      {"a//b", std::nullopt},
      {"a/", std::nullopt},
      {"../x", std::nullopt},
      {"a/../b", std::nullopt},
      {"a\\b", std::nullopt},
      {"c:x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(manifest_path_key(c.path), c.key) << c.path;
}

}  // namespace
}  // namespace zern
