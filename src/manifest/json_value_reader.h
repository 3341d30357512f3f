#pragma once

// The reader of the launcher's JSON records and of the pack manifest: the JSON library's strict
// reader with a bound on nesting and a few rules of the record format, with the fast scan of
// json_scan.h in front of it for the texts the scan is sure to read the same way.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zern {

// Reads one JSON value the way pack records are read: only space, tab, line feed and carriage
// return around it, at most kMaxJsonDepth (json_scan.h) levels of nesting, no byte order mark. A
// number without fraction or exponent is held as an unsigned or signed 64-bit integer when it
// fits and as a double otherwise; a number with fraction or exponent, and minus zero, is a
// double. A key given twice in one object keeps its later value, except that a key named in
// `unique_keys` given twice in the top-level object fails the read.
Result<nlohmann::json> read_json_value(std::string_view text,
                                       std::initializer_list<std::string_view> unique_keys = {});

// A member of an object that holds no array or object, as the reader met it.
struct FlatMember {
  enum class Kind { Null, Boolean, Unsigned, Integer, Float, String };
  std::string key;
  Kind kind = Kind::Null;
  std::string text;  // a String's content
  bool boolean = false;
  uint64_t unsigned_number = 0;
  int64_t integer = 0;
  double float_number = 0;

  nlohmann::json value() const;
};

// A top-level member whose array elements (or object members) are handed over one by one while
// they are read, instead of being kept: a list of tens of thousands of entries is never held as
// one JSON value.
struct StreamedMember {
  virtual ~StreamedMember() = default;
  // The top-level object has a member named `key()`, streamed when it is an array (or, when
  // `object()`, an object).
  virtual std::string_view key() const = 0;
  virtual bool object() const { return false; }
  // The member begins: a value whose elements follow (`streamed` true; the value read holds an
  // empty array or object in its place), or another value (kept in the value read as usual).
  // A key given again starts again: what came before is dropped, as a repeated key's earlier
  // value is.
  virtual void start(bool streamed) = 0;
  // One element, in order: an array's (with an empty key) or an object's member.
  virtual void element(const std::string& key, nlohmann::json&& value) = 0;
  // An element that is a string (with its key, taken, in an object); the same as `element`.
  virtual void text_element(std::string&& key, std::string&& text);
  // Whether an array element that is an object of scalar members comes to `flat_element` as
  // those members, in the order read, instead of as a value: no value is built for it.
  virtual bool flat_elements() const { return false; }
  virtual void flat_element(std::span<FlatMember> members);
};

// An object of the members in their order, a repeated key keeping its later value.
nlohmann::json flat_object(std::span<const FlatMember> members);
// read_json_value with the elements of one top-level member streamed out.
Result<nlohmann::json> read_json_value(std::string_view text, StreamedMember& streamed,
                                       std::initializer_list<std::string_view> unique_keys = {});

// read_json_value with every text read by the JSON library, as it was before the scan stood in
// front of it; the two must agree on every text.
Result<nlohmann::json> read_json_value_lexed(std::string_view text, StreamedMember* streamed,
                                             std::initializer_list<std::string_view> unique_keys);

}  // namespace zern
