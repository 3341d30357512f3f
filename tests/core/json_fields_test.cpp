/*
 * Tests for the typed JSON readers. field_value turns one JSON value into a requested type, or
 * into an error naming the field and the value's kind or out-of-range value. RecordReader reads
 * members of an object that parse_json_with_duplicates produced, and refuses keys repeated within
 * that object. The tables fix the exact error texts, so changing their wording means updating
 * these strings.
 */
#include "base/json_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zern {
namespace {

using nlohmann::json;

// The text of a failed read, or "ok".
template <typename T>
std::string outcome(const json& value) {
  Result<T> read = field_value<T>("k", value);
  return read ? "ok" : read.error().text();
}

// Each row gives one value and its outcome for five target types. Integers fit u32 or u16 only
// within range, so -1 fails both and 70000 fails only u16. The float 1.0 never reads as an
// integer, and optional text accepts null as well as a string.
TEST(FieldValue, EveryKindAndItsRefusals) {
  struct Case {
    json value;
    std::string as_text, as_u32, as_u16, as_bool, as_optional_text;
  };
  const Case cases[] = {
      {"x", "ok", "invalid type for `k`: string, expected u32",
       "invalid type for `k`: string, expected u16",
       "invalid type for `k`: string, expected a boolean", "ok"},
      {7, "invalid type for `k`: integer, expected a string", "ok", "ok",
       "invalid type for `k`: integer, expected a boolean",
       "invalid type for `k`: integer, expected a string"},
      {-1, "invalid type for `k`: integer, expected a string",
       "invalid value for `k`: integer `-1`, expected u32",
       "invalid value for `k`: integer `-1`, expected u16",
       "invalid type for `k`: integer, expected a boolean",
       "invalid type for `k`: integer, expected a string"},
      {70000, "invalid type for `k`: integer, expected a string", "ok",
       "invalid value for `k`: integer `70000`, expected u16",
       "invalid type for `k`: integer, expected a boolean",
       "invalid type for `k`: integer, expected a string"},
      {1.0, "invalid type for `k`: floating point, expected a string",
       "invalid type for `k`: floating point, expected u32",
       "invalid type for `k`: floating point, expected u16",
       "invalid type for `k`: floating point, expected a boolean",
       "invalid type for `k`: floating point, expected a string"},
      {true, "invalid type for `k`: boolean, expected a string",
       "invalid type for `k`: boolean, expected u32", "invalid type for `k`: boolean, expected u16",
       "ok", "invalid type for `k`: boolean, expected a string"},
      {nullptr, "invalid type for `k`: null, expected a string",
       "invalid type for `k`: null, expected u32", "invalid type for `k`: null, expected u16",
       "invalid type for `k`: null, expected a boolean", "ok"},
      {json::array(), "invalid type for `k`: sequence, expected a string",
       "invalid type for `k`: sequence, expected u32",
       "invalid type for `k`: sequence, expected u16",
       "invalid type for `k`: sequence, expected a boolean",
       "invalid type for `k`: sequence, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(outcome<std::string>(c.value), c.as_text);
    EXPECT_EQ(outcome<uint32_t>(c.value), c.as_u32);
    EXPECT_EQ(outcome<uint16_t>(c.value), c.as_u16);
    EXPECT_EQ(outcome<bool>(c.value), c.as_bool);
    EXPECT_EQ(outcome<std::optional<std::string>>(c.value), c.as_optional_text);
  }
  // uint64_t accepts the largest unsigned 64-bit value.
  EXPECT_EQ(field_value<uint64_t>("k", json(UINT64_MAX)).value(), UINT64_MAX);
  EXPECT_EQ(field_value<std::optional<std::string>>("k", json(nullptr)).value(), std::nullopt);
}

TEST(RecordReaderTest, MissingRepeatedAndOptionalMembers) {
  auto doc = parse_json_with_duplicates(
      R"({"a": "x", "b": 1, "b": 2, "n": null, "inner": {"a": 1, "a": 2}})");
  ASSERT_TRUE(doc);
  // The third argument places the reader in the document: the empty path for the root, /inner for
  // the nested object. It decides whose repeated keys apply.
  RecordReader top(*doc, doc->value, "");
  EXPECT_EQ(top.text("a").value(), "x");
  // Reading a repeated key is an error rather than a choice between its values. A missing key
  // fails a required read but gives nullopt for an optional one, as an explicit null does.
  EXPECT_EQ(top.number<uint32_t>("b").error().text(), "duplicate field `b`");
  EXPECT_EQ(top.text("c").error().text(), "missing field `c`");
  EXPECT_EQ(top.optional_text("c").value(), std::nullopt);
  EXPECT_EQ(top.optional_text("n").value(), std::nullopt);
  EXPECT_EQ(top.optional_number<uint32_t>("n").value(), std::nullopt);
  // A repeated key counts only in the object that repeats it.
  RecordReader inner(*doc, doc->value["inner"], "/inner");
  EXPECT_EQ(inner.number<uint32_t>("a").error().text(), "duplicate field `a`");
  // check_object passes on an object. On an array it reports the value's kind and the expected
  // description.
  EXPECT_TRUE(top.check_object("struct Top"));
  EXPECT_EQ(RecordReader(json::array()).check_object("struct Top").error().text(),
            "invalid type: sequence, expected struct Top");
  // Without the document's duplicate keys the last one counts.
  EXPECT_EQ(RecordReader(doc->value).number<uint32_t>("b").value(), 2u);
  // Text after a complete value makes the parse fail with a Json-kind error.
  EXPECT_EQ(parse_json_with_duplicates("{} x").error().kind(), ErrorKind::Json);
}

}  // namespace
}  // namespace zern
