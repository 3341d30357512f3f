/*
 * Checks read_asset_objects. It reads an asset index text into AssetObjects ordered by name and
 * keeps the last entry for a name given twice. It drops entries whose hash or size is unusable,
 * and keeps a hash only under the first name, in name order, that carries it. An optional callback
 * hears each usable entry as soon as it is read. Text that is not JSON gives a Json error naming
 * the file.
 */
#include "minecraft/asset_index.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zern {
namespace {

// Forty lowercase hex digits each; kUpperA has the digits of kA with its letters in upper case.
const std::string kA = "0123456789abcdef0123456789abcdef01234567";
const std::string kB = "89abcdef0123456789abcdef0123456789abcdef";
const std::string kUpperA = "0123456789ABCDEF0123456789ABCDEF01234567";

// The size is pasted in as raw JSON text, so cases can pass strings, fractions or out-of-range
// numbers.
std::string entry(const std::string& hash, const std::string& size) {
  return R"({"hash":")" + hash + R"(","size":)" + size + "}";
}

struct Case {
  const char* what;
  std::string document;
  std::vector<std::pair<std::string, uint64_t>> want;  // hash, size in list order
};

// Traced example: with a→(kB,2), b→(kB,5), both names carry kB. a comes first in name order, so a
// keeps (kB,2) and b is dropped. For z and m sharing kA, m sorts first, so its size 1 is the one
// kept.
TEST(AssetIndex, ReadsTheObjectsAsTheDocumentMeansThem) {
  const std::vector<Case> cases = {
      {"names in order",
       R"({"objects":{"a":)" + entry(kA, "1") + R"(,"b":)" + entry(kB, "2") + "}}",
       {{kA, 1}, {kB, 2}}},
      {"names out of order are put in order",
       R"({"objects":{"b":)" + entry(kB, "2") + R"(,"a":)" + entry(kA, "1") + "}}",
       {{kA, 1}, {kB, 2}}},
      {"a name given twice means its last entry",
       R"({"objects":{"a":)" + entry(kA, "1") + R"(,"b":)" + entry(kB, "5") + R"(,"a":)" +
           entry(kB, "2") + "}}",
       {{kB, 2}}},
      {"a last entry that is no object drops the name",
       R"({"objects":{"a":)" + entry(kA, "1") + R"(,"a":"gone"}})",
       {}},
      {"a hash under two names: the first name keeps it",
       R"({"objects":{"z":)" + entry(kA, "9") + R"(,"m":)" + entry(kA, "1") + "}}",
       {{kA, 1}}},
      {"hashes differing in case both count",
       R"({"objects":{"a":)" + entry(kA, "1") + R"(,"b":)" + entry(kUpperA, "1") + "}}",
       {{kA, 1}, {kUpperA, 1}}},
      {"a member given twice means its last value",
       R"({"objects":{"a":{"hash":")" + kA + R"(","size":1,"hash":")" + kB + R"("}}})",
       {{kB, 1}}},
      {"unusable hashes and sizes leave the entry out",
       R"({"objects":{"a":)" + entry(kA.substr(1), "1") + R"(,"b":)" + entry(kA + "0", "1") +
           R"(,"c":)" + entry(kA.substr(1) + "g", "1") + R"(,"d":{"hash":5,"size":1})" +
           R"(,"e":)" + entry(kA, "-1") + R"(,"f":)" + entry(kA, "1.5") + R"(,"g":)" +
           entry(kA, "\"1\"") + R"(,"h":)" + entry(kA, "18446744073709551616") +
           R"(,"i":{"hash":")" + kA + R"("},"j":{"hash":")" + kA +
           R"(","size":1,"size":-1},"k":{"hash":")" + kA + R"(","size":[1]}}})",
       {}},
      {"zero and the largest size count",
       R"({"objects":{"a":)" + entry(kA, "0") + R"(,"b":)" + entry(kB, "18446744073709551615") +
           "}}",
       {{kA, 0}, {kB, 18446744073709551615ull}}},
      {"other members and nested values are passed over",
       R"({"virtual":true,"objects":{"a":{"extra":{"hash":")" + kB + R"(","size":7},"hash":")" +
           kA + R"(","list":[{"size":3}],"size":1}},"more":{"x":)" + entry(kB, "2") + "}}",
       {{kA, 1}}},
      {"only the top level's objects count",
       R"({"other":{"objects":{"a":)" + entry(kA, "1") + "}}}",
       {}},
      {"a later objects member replaces an earlier one",
       R"({"objects":{"a":)" + entry(kA, "1") + R"(},"objects":{"b":)" + entry(kB, "2") + "}}",
       {{kB, 2}}},
      {"objects that is no object", R"({"objects":[)" + entry(kA, "1") + "]}", {}},
      {"a document that is no object", "[" + entry(kA, "1") + "]", {}},
      {"an empty index", R"({"objects":{}})", {}},
  };
  // The path is used only for error text; it is the same for each case.
  for (const auto& c : cases) {
    auto objects = read_asset_objects(c.document, "/r/assets/indexes/5.json");
    ASSERT_TRUE(objects) << c.what;
    std::vector<std::pair<std::string, uint64_t>> got;
    for (const auto& object : *objects) got.emplace_back(std::string(object.hex()), object.size);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(AssetIndex, BytesThatAreNotJsonAreAJsonErrorNamingTheFile) {
  // These four are an empty text, a cut-off document, text after the document, and single-quoted
  // strings.
  const std::vector<std::string> broken = {"", R"({"objects":{"a":)", R"({"objects":{}} trailing)",
                                           R"({"objects":{"a":{"hash":'x'}}})"};
  for (const std::string& bytes : broken) {
    auto objects = read_asset_objects(bytes, "/r/assets/indexes/5.json");
    ASSERT_FALSE(objects) << bytes;
    EXPECT_EQ(objects.error().kind(), ErrorKind::Json) << bytes;
    // The error text must hold the file's name so a user can tell which index was broken.
    EXPECT_NE(objects.error().display().find("5.json"), std::string::npos) << bytes;
  }
}

// Entries are heard as soon as each is read whole, in the text's order, before duplicates and
// order are settled and before the rest of the text is known to be JSON.
TEST(AssetIndex, HearsEachUsableEntryAsSoonAsItIsRead) {
  // The later "a" entry is heard though it replaces an earlier one, while "c" without a size is
  // never heard.
  const std::string usable = R"({"objects":{"b":)" + entry(kB, "2") + R"(,"a":)" + entry(kA, "1") +
                             R"(,"c":{"hash":")" + kA + R"("},"a":)" + entry(kB, "3");
  for (const auto& [document, valid] :
       {std::pair{usable + "}}", true}, std::pair{usable + ",", false}}) {
    std::vector<std::pair<std::string, uint64_t>> heard;
    auto objects = read_asset_objects(document, "/r/i.json", [&](const AssetObject& object) {
      heard.emplace_back(std::string(object.hex()), object.size);
    });
    EXPECT_EQ(objects.has_value(), valid) << document;
    EXPECT_EQ(heard, (std::vector<std::pair<std::string, uint64_t>>{{kB, 2}, {kA, 1}, {kB, 3}}))
        << document;
  }
}

}  // namespace
}  // namespace zern
