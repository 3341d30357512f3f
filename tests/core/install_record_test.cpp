/*
 * Tests for the install record: an Installed holding a version, a manifest digest, a forge version
 * and a map from file path to digest. Golden cases from a shared file pin the exact bytes
 * serialize_installed writes and check that decode_installed gives the record back. A table pins
 * which inputs decode and which give nullopt. Disk tests show that reading .zern/installed.json
 * inside an instance yields an empty record when the file is missing, cut off or a link, and that
 * writing replaces the file whole and refuses a link.
 */
#include "pack/install_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/digest.h"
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

// Builds an Installed from a golden case's plain JSON description, taking the fields in the
// struct's order: version, manifest digest, forge, files.
Installed record_from(const json& r) {
  Installed record;
  record.version = r["version"].get<std::string>();
  record.manifest_sha256 = r["manifest_sha256"].get<std::string>();
  record.forge = r["forge"].get<std::string>();
  for (const auto& [path, digest] : r["files"].items())
    record.files.emplace(path, digest.get<std::string>());
  return record;
}

// A 64-character digest mixing lower and upper case, used where only its presence in a record
// matters.
const std::string kSha = std::string(32, 'a') + std::string(32, 'B');

TEST(InstallRecord, GoldenBytes) {
  json cases = manifest_golden("installed_cases.json");
  // At least four cases must load, so an empty or cut golden file cannot pass with no checks.
  ASSERT_GE(cases.size(), 4u);
  for (const json& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Installed record = record_from(c["record"]);
    std::string bytes = c["bytes"].get<std::string>();
    EXPECT_EQ(serialize_installed(record), bytes);
    EXPECT_EQ(decode_installed(bytes), record);
  }
}

TEST(InstallRecord, ReadTable) {
  Installed full{"1.0", kSha, "47.2.0", {{"mods/a.jar", "aa"}, {"mods/b.jar", "bb"}}};
  Installed no_files{"1.0", kSha, "47.2.0", {}};
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Installed> expected;
  };
  // Files are listed b before a. Every row built from body therefore also shows that file order in
  // the input does not change the decoded record.
  const std::string body = R"("version":"1.0","manifest_sha256":")" + kSha +
                           R"(","forge":"47.2.0","files":{"mods/b.jar":"bb","mods/a.jar":"aa"})";
  // Accepted: surrounding whitespace, any member order, unknown keys even when repeated, a
  // four-element array in field order, and a repeated file path where the later digest wins even
  // after a wrongly typed one. Refused: empty or cut input, a missing or repeated known member,
  // wrong member types, arrays of other lengths, trailing data, a byte order mark, and roots that
  // are not objects or arrays.
  const Case cases[] = {
      {"compact", "{" + body + "}", full},
      {"whitespace", " \n\t{\r\n" + body + "}\n\n", full},
      {"members in any order",
       R"({"files":{"mods/a.jar":"aa","mods/b.jar":"bb"},"forge":"47.2.0","version":"1.0",)"
       R"("manifest_sha256":")" +
           kSha + "\"}",
       full},
      {"unknown key ignored", "{\"extra\":[1,{\"x\":null}]," + body + "}", full},
      {"unknown key twice", "{\"x\":1,\"x\":2," + body + "}", full},
      {"array form",
       "[\"1.0\",\"" + kSha + "\",\"47.2.0\",{\"mods/a.jar\":\"aa\",\"mods/b.jar\":\"bb\"}]", full},
      {"empty files",
       "{\"version\":\"1.0\",\"manifest_sha256\":\"" + kSha +
           "\",\"forge\":\"47.2.0\",\"files\":{}}",
       no_files},
      {"repeated file path: later wins",
       "{\"version\":\"1.0\",\"manifest_sha256\":\"" + kSha +
           "\",\"forge\":\"47.2.0\",\"files\":{\"mods/a.jar\":\"zz\",\"mods/b.jar\":\"bb\","
           "\"mods/a.jar\":\"aa\"}}",
       full},
      {"zero bytes", "", std::nullopt},
      {"cut off", ("{" + body + "}").substr(0, 60), std::nullopt},
      {"missing forge", "{\"version\":\"1.0\",\"manifest_sha256\":\"" + kSha + "\",\"files\":{}}",
       std::nullopt},
      {"version twice", "{\"version\":\"0.9\"," + body + "}", std::nullopt},
      {"files twice", "{\"files\":{}," + body + "}", std::nullopt},
      {"version null", "{" + body + ",\"version\":null}", std::nullopt},
      {"forge a number",
       "{\"version\":\"1.0\",\"manifest_sha256\":\"x\",\"forge\":47,\"files\":{}}", std::nullopt},
      {"files an array",
       "{\"version\":\"1.0\",\"manifest_sha256\":\"x\",\"forge\":\"f\",\"files\":[]}",
       std::nullopt},
      {"file digest a number",
       "{\"version\":\"1.0\",\"manifest_sha256\":\"x\",\"forge\":\"f\",\"files\":{\"a\":1}}",
       std::nullopt},
      {"file digest a number, then given again as text",
       "{" + body.substr(0, body.size() - 1) + ",\"mods/b.jar\":1,\"mods/b.jar\":\"bb\"}}", full},
      {"file digest text, then given again as a number",
       "{" + body.substr(0, body.size() - 1) + ",\"mods/b.jar\":1}}", std::nullopt},
      {"file digest an object",
       "{" + body.substr(0, body.size() - 1) + ",\"mods/c.jar\":{\"mods/c.jar\":\"cc\"}}}",
       std::nullopt},
      {"array of three", "[\"1.0\",\"x\",\"f\"]", std::nullopt},
      {"array of five", "[\"1.0\",\"x\",\"f\",{},1]", std::nullopt},
      {"trailing data", "{" + body + "} {}", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{" + body + "}", std::nullopt},
      {"a string", "\"installed\"", std::nullopt},
      {"null", "null", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_installed(c.bytes), c.expected) << c.name;
  }
}

// Paths are written in byte order of their UTF-8: z (7A) before é (C3 A9) before я (D1 8F).
TEST(InstallRecord, NonAsciiPathsRoundTripInByteOrder) {
  Installed record{"v", kSha, "f", {{"mods/я.jar", "1"}, {"mods/z.jar", "2"}, {"mods/é.jar", "3"}}};
  std::string bytes = serialize_installed(record);
  size_t z = bytes.find("mods/z.jar"), e = bytes.find("mods/é.jar"), ya = bytes.find("mods/я.jar");
  EXPECT_LT(z, e);
  EXPECT_LT(e, ya);
  EXPECT_EQ(decode_installed(bytes), record);
}

// Reading creates the .zern folder even when there is no file, and returns a default Installed in
// that case.
TEST(InstallRecord, ReadInstalledFromDisk) {
  TempDir tmp;
  fs::path instance = tmp / "instances" / "srv";
  fs::create_directories(instance);
  fs::path file = instance / ".zern" / "installed.json";

  EXPECT_EQ(read_installed(instance), Installed{});  // no file
  EXPECT_TRUE(fs::is_directory(instance / ".zern"));

  Installed record{"3", kSha, "47.1.3", {{"mods/a.jar", "aa"}}};
  ASSERT_TRUE(write_installed(instance, serialize_installed(record)).has_value());
  EXPECT_EQ(read_file(file), serialize_installed(record));
  EXPECT_EQ(read_installed(instance), record);

  write_file(file, serialize_installed(record).substr(0, 40));  // a half-written file
  EXPECT_EQ(read_installed(instance), Installed{});

  fs::remove(file);
  write_file(tmp / "outside.json", serialize_installed(record));
  fs::create_symlink(tmp / "outside.json", file);
  EXPECT_EQ(read_installed(instance), Installed{});  // a link is refused, not followed
}

// A smaller record written over a larger one leaves exactly its own bytes. When the record path is
// a link, the write fails with the symlink message and leaves both the link and its target
// unchanged.
TEST(InstallRecord, WriteReplacesWholeAndRefusesLinks) {
  TempDir tmp;
  fs::path instance = tmp / "inst";
  fs::create_directories(instance);
  Installed big{"1", kSha, "f", {}};
  for (int i = 0; i < 100; ++i) big.files.emplace("mods/" + std::to_string(i) + ".jar", kSha);
  ASSERT_TRUE(write_installed(instance, serialize_installed(big)).has_value());
  Installed small{"2", kSha, "f", {}};
  ASSERT_TRUE(write_installed(instance, serialize_installed(small)).has_value());
  EXPECT_EQ(read_file(instance / ".zern" / "installed.json"), serialize_installed(small));
  // Nothing but the record in .zern: the temporary of the atomic write is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(instance / ".zern"), fs::directory_iterator()), 1);

  fs::remove(instance / ".zern" / "installed.json");
  write_file(tmp / "target.txt", "keep");
  fs::create_symlink(tmp / "target.txt", instance / ".zern" / "installed.json");
  auto refused = write_installed(instance, serialize_installed(small));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Message);
  EXPECT_TRUE(refused.error().text().starts_with("Симлинк запрещён: "));
  EXPECT_EQ(read_file(tmp / "target.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(instance / ".zern" / "installed.json"));
}

// A match needs two 64-character hex strings that are equal ignoring case. Empty, short, long or
// non-hex inputs never match, even when they equal each other.
TEST(InstallRecord, ManifestDigestMatches) {
  const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  struct Case {
    std::string installed, release;
    bool match;
  };
  const Case cases[] = {
      {lower, lower, true},
      {lower, upper, true},
      {upper, lower, true},
      {"", "", false},                                      // no record, no release digest
      {"abc", "abc", false},                                // too short
      {lower + "0", lower + "0", false},                    // too long
      {lower, lower.substr(0, 63) + "e", false},            // one character differs
      {std::string(64, 'g'), std::string(64, 'g'), false},  // not hexadecimal
      {std::string(64, 'G'), std::string(64, 'g'), false},
      {lower.substr(0, 63), lower, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manifest_digest_matches(c.installed, c.release), c.match)
        << "'" << c.installed << "' vs '" << c.release << "'";
  }
}

}  // namespace
}  // namespace zern
