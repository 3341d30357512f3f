/*
 * Tests a fast JSON scanner against the nlohmann SAX parser and against the library-based reader.
 * check() asks json_scan_sure whether the scanner takes a text. If it does, the library must
 * accept the text too, and Recorder must log the same event sequence from both. For every text,
 * taken or not, read_json_value and read_json_value_lexed must give the same value or error, both
 * alone and with a StreamedRecorder for the "files" member. Inputs come from a hand-written table,
 * from single bytes inserted at each offset of a long string, and from a seeded Generator that
 * also mutates its texts; a separate test checks append_json_string escaping.
 */
#include "manifest/json_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "manifest/canonical_json.h"
#include "manifest/json_value_reader.h"

namespace zern {
namespace {

using nlohmann::json;

// Every call a reader makes, written down in order.
struct Recorder {
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // Each SAX event as a short text, in arrival order, so comparing two vectors catches a wrong,
  // missing, extra or reordered event.
  std::vector<std::string> calls;

  bool null() { return add("null"); }
  bool boolean(bool value) { return add(value ? "true" : "false"); }
  bool number_integer(number_integer_t value) { return add(fmt::format("int {}", value)); }
  bool number_unsigned(number_unsigned_t value) { return add(fmt::format("unsigned {}", value)); }
  // Both the parsed value and the raw lexeme are recorded, so the scanner must hand over the same
  // raw text the library does.
  bool number_float(number_float_t value, const string_t& raw) {
    return add(fmt::format("float {} {}", value, raw));
  }
  bool string(string_t& value) { return add("string " + value); }
  bool binary(binary_t&) { return add("binary"); }
  // The size argument is recorded exactly as received, so the scanner must pass the same value the
  // library passes.
  bool start_object(std::size_t size) { return add(fmt::format("start_object {}", size)); }
  bool key(string_t& key) { return add("key " + key); }
  bool end_object() { return add("end_object"); }
  bool start_array(std::size_t size) { return add(fmt::format("start_array {}", size)); }
  bool end_array() { return add("end_array"); }
  // Returning false makes sax_parse stop and report failure; in check this is reached only when
  // the library refuses a text the scanner took, which fails the expectation.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    add("parse_error");
    return false;
  }

  // Returns true so that parsing continues after every recorded event.
  bool add(std::string call) {
    calls.push_back(std::move(call));
    return true;
  }
};

// A streamed "files" member, written down element by element.
struct StreamedRecorder : StreamedMember {
  // Every callback of the streamed member, logged so the two readers can be compared call for
  // call.
  std::vector<std::string> calls;
  std::string_view key() const override { return "files"; }
  bool flat_elements() const override { return true; }
  // Records whether start was told the member is streamed, since that flag may differ between the
  // two readers.
  void start(bool streamed) override { calls.push_back(streamed ? "start streamed" : "start"); }
  void element(const std::string& key, json&& value) override {
    calls.push_back("element " + key + " " + typed(value));
  }
  void flat_element(std::span<FlatMember> members) override {
    std::string call = "flat";
    // One entry per flat_element call, listing each member as key=typed value in the order
    // received.
    for (const FlatMember& m : members) call += " " + m.key + "=" + typed(m.value());
    calls.push_back(call);
  }

  // The value with the kind of every number: 1, 1u and 1.0 compare equal as values.
  static std::string typed(const json& value) {
    switch (value.type()) {
      case json::value_t::object: {
        std::string out = "{";
        // Keys go through json(k).dump() so escapes and quotes show in the output; items() walks
        // nlohmann's object map in key order.
        for (const auto& [k, v] : value.items()) out += json(k).dump() + ":" + typed(v) + ",";
        return out + "}";
      }
      case json::value_t::array: {
        std::string out = "[";
        for (const json& v : value) out += typed(v) + ",";
        return out + "]";
      }
      default:
        // A scalar becomes its type name, a colon and its dump; for example true becomes
        // "boolean:true" and the string a becomes "string:\"a\"".
        return std::string(value.type_name()) + ":" + value.dump();
    }
  }
};

// Makes a trace label: only the first 200 bytes are kept, and every byte outside printable ASCII,
// as well as the backslash, becomes \xHH. So "a\n" prints as a\x0A, and a literal \x in the text
// cannot be mistaken for an escape.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 200)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02X}", c);
    }
  }
  // Appends ... only when bytes were cut off.
  return text.size() > 200 ? out + "..." : out;
}

// Success and failure fold into one string, so a single EXPECT_EQ compares the kind of outcome,
// the value's typed form and the error's display text.
std::string outcome(const Result<json>& value) {
  return value ? "value " + StreamedRecorder::typed(*value) : "error " + value.error().display();
}

// Checks one text both ways; returns whether the scan took it.
bool check(std::string_view text) {
  SCOPED_TRACE(printable(text));
  // The scanner's verdict. Only texts it claims are checked against the library's SAX parse; all
  // texts still go through the reader comparisons below.
  const bool sure = json_scan_sure(text);
  if (sure) {
    Recorder library;
    // strict=true makes the library refuse anything after the value, and comments stay errors,
    // matching what the scanner is required to refuse.
    EXPECT_TRUE(json::sax_parse(text.begin(), text.end(), &library, json::input_format_t::json,
                                /*strict=*/true, /*ignore_comments=*/false))
        << "the scan took a text the library refuses";
    Recorder ours;
    EXPECT_TRUE(json_scan_emit(text, ours));
    // The scanner must emit the library's events exactly, including number kinds and raw float
    // text.
    EXPECT_EQ(ours.calls, library.calls);
  }
  // Both readers get the same key list and no streamed member, so only the scan path versus the
  // lexed path differs.
  EXPECT_EQ(outcome(read_json_value(text, {"a", "files"})),
            outcome(read_json_value_lexed(text, nullptr, {"a", "files"})));
  // Each reader gets its own recorder, so the two call logs can be compared afterwards.
  StreamedRecorder streamed, streamed_lexed;
  EXPECT_EQ(outcome(read_json_value(text, streamed, {"files"})),
            outcome(read_json_value_lexed(text, &streamed_lexed, {"files"})));
  EXPECT_EQ(streamed.calls, streamed_lexed.calls);
  return sure;
}

// Arrays and objects in turn, the innermost an array.
std::string nested(int levels, std::string_view inside = "") {
  std::string text;
  // Opens from the outermost level down: odd i opens an object with key k and even i opens an
  // array, and closing runs i upward so brackets pair. For example, nested(3, "1") gives
  // [{"k":[1]}], so levels counts exactly the containers.
  for (int i = levels - 1; i >= 0; --i) text += i % 2 ? "{\"k\":" : "[";
  text += inside;
  for (int i = 0; i < levels; ++i) text += i % 2 ? "}" : "]";
  return text;
}

using namespace std::string_literals;

struct Case {
  std::string text;
  // This must equal what check returns. Cases marked false still have to read the same through
  // both readers.
  bool sure;  // whether the scan takes it rather than the library
};

TEST(JsonScan, AwkwardTexts) {
  // Texts the scanner refuses here, such as negatives, fractions and BOMs, may still be valid
  // JSON; for those the test only requires the scanner to step aside, not the library to refuse
  // them.
  const std::vector<Case> cases = {
      // escapes of every kind
      {R"(["\"\\\/\b\f\n\r\t"])", true},
      {R"("\u0041\u00e9\u00E9\u20AC\uffff")", true},
      {R"("\u0000")", true},
      {R"({"\u0000":"a\u0000b"})", true},
      {R"("\ud83d\ude00\uD83D\uDE00")", true},
      {R"("\udbff\udfff\ud800\udc00")", true},
      {R"("\ud83d")", false},
      {R"("\ud83dx")", false},
      {R"("\ud83d\u0041")", false},
      {R"("\ude00")", false},
      {R"("\u12")", false},
      {R"("\u12g4")", false},
      {R"("\x41")", false},
      {R"("\)", false},
      {R"("\')", false},
      // UTF-8 of two, three and four bytes, and each way to get it wrong
      {"\"\xC2\x80\xDF\xBF\xD0\xB4\"", true},
      {"\"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xE2\x82\xAC\"", true},
      {"\"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\xF3\xBF\xBF\xBF\"", true},
      {"\"\x7F\"", true},
      {"\"\xC0\x80\"", false},
      {"\"\xC1\xBF\"", false},
      {"\"\xE0\x9F\xBF\"", false},
      {"\"\xED\xA0\x80\"", false},
      {"\"\xF0\x8F\xBF\xBF\"", false},
      {"\"\xF4\x90\x80\x80\"", false},
      {"\"\xF5\x80\x80\x80\"", false},
      {"\"\xFF\"", false},
      {"\"\x80\"", false},
      {"\"\xC2\"", false},
      {"\"\xC2\x41\"", false},
      {"\"\xE2\x82\"", false},
      {"\"\xF0\x9F\x98\"", false},
      {"\"\xE2\x82", false},
      // control bytes, NUL inside and outside strings
      {"\"a\x01\"", false},
      {"\"\x1F\"", false},
      {"\"a\tb\"", false},
      {"\"a\nb\"", false},
      {"\"a\0b\""s, false},
      {"[1]\0"s, false},
      {"[1]\0garbage"s, false},
      {"\0"s, false},
      {"[\0]"s, false},
      // numbers at the edges
      {"0", true},
      {"[0,1,9,10,1234567890]", true},
      {"18446744073709551615", true},
      {"[18446744073709551615]", true},
      {"18446744073709551616", false},
      {"99999999999999999999", false},
      {"100000000000000000000", false},
      {"9223372036854775808", true},
      {"09", false},
      {"00", false},
      {"[01]", false},
      {"-0", false},
      {"-1", false},
      {"[-9223372036854775808]", false},
      {"1e5", false},
      {"1E5", false},
      {"1.0", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e400", false},
      {"[1,]", false},
      // literals
      {"[true,false,null]", true},
      {"tru", false},
      {"truex", false},
      {"True", false},
      {"nul", false},
      {"[nulll]", false},
      // containers
      {"[]", true},
      {"{}", true},
      {"[[],{},[{}]]", true},
      {R"({"a":{},"b":[]})", true},
      {R"({"a":1,"a":2})", true},
      {R"({"b":1,"b":2})", true},
      {R"({"files":[{"path":"x","size":1},{"path":"y","n":{"z":1}},"t",[2]]})", true},
      {R"({"files":{"a":1}})", true},
      {R"({"files":1,"files":[{"a":1}]})", true},
      {R"([1 2])", false},
      {R"({"a" 1})", false},
      {R"({"a":1,})", false},
      {R"({1:2})", false},
      {R"({"a"})", false},
      {"[", false},
      {"{", false},
      {R"({"a":)", false},
      {"]", false},
      {"[1}", false},
      // nesting at the limit and past it
      {nested(static_cast<int>(kMaxJsonDepth)), true},
      {nested(static_cast<int>(kMaxJsonDepth), "1"), true},
      {nested(static_cast<int>(kMaxJsonDepth) + 1), false},
      {nested(static_cast<int>(kMaxJsonDepth) + 1, "[]"), false},
      {nested(1000), false},
      // whitespace and what lies around the value
      {" \t\r\n[ 1 , \"a\" , { \"k\" :\ttrue } ]\n\r\t ", true},
      {"", false},
      {"  ", false},
      {"\f1", false},
      {"1\f", false},
      {"\v1", false},
      {"1 2", false},
      {"[]]", false},
      {"{}x", false},
      {"\xEF\xBB\xBF[]", false},
      {"\xEF\xBB[]", false},
      {"/* */ []", false},
      {"'a'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.text));
    // The returned verdict must match the table, and check has already compared both readers.
    EXPECT_EQ(check(c.text), c.sure);
  }
}

// Strings are read in blocks: a byte that needs a look of its own is found wherever it stands
// in a long string, at every offset from the block's start.
TEST(JsonScan, EveryPlaceInALongString) {
  // Each insert with whether the whole string, built from it, should be taken by the scanner.
  const std::vector<Case> inserts = {{"\x00"s, false}, {"\x01", false},    {"\x1F", false},
                                     {"\x7F", true},   {"\x80", false},    {"\xC0\x80", false},
                                     {"\xFF", false},  {"\xC3\xA9", true}, {"\xE2\x82\xAC", true},
                                     {"\\n", true},    {"\\u0041", true},  {"\\q", false},
                                     {"\"", false},    {"\\\"", true},     {"\\\\", true}};
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (const Case& insert : inserts) {
    // The insert moves across the first 25 positions of a 36-character string, so it lands at
    // varying distances from any block boundary.
    for (size_t at = 0; at <= 24; ++at) {
      // For example, at=3 with \n gives ["abc\ndefg…"], with the insert inside the quoted string.
      std::string text = "[\"" + plain.substr(0, at) + insert.text + plain.substr(at) + "\"]";
      SCOPED_TRACE(printable(text));
      EXPECT_EQ(check(text), insert.sure);
    }
  }
}

// Written strings are looked through in blocks too: every byte at every offset from a block's
// start goes out escaped exactly when it must be, and as itself otherwise.
TEST(JsonScan, WrittenStringsEscapeEveryByteWherever) {
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int c = 0; c < 256; ++c) {
    std::string escaped(1, static_cast<char>(c));
    if (c == '"') escaped = "\\\"";
    if (c == '\\') escaped = "\\\\";
    if (c < 0x20) {
      static const std::map<int, std::string> kShort = {
          {0x08, "\\b"}, {0x09, "\\t"}, {0x0A, "\\n"}, {0x0C, "\\f"}, {0x0D, "\\r"}};
      auto it = kShort.find(c);
      escaped = it != kShort.end() ? it->second : fmt::format("\\u{:04x}", c);
    }
    for (size_t at = 0; at <= 24; ++at) {
      std::string text = plain, want = plain;
      text.insert(at, 1, static_cast<char>(c));
      want.insert(at, escaped);
      std::string out;
      // out starts empty, so the result must be the whole quoted string and nothing else.
      append_json_string(text, out);
      EXPECT_EQ(out, "\"" + want + "\"") << "byte " << c << " at " << at;
    }
  }
}

// Random texts from a fixed seed: valid ones of every construct, and the same with one byte
// changed, added, dropped or cut off.
class Generator {
 public:
  // A fixed seed gives the same sequence of texts on every run, so a failure can be reproduced.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string valid() {
    std::string out;
    value(out, 0);
    // Optional whitespace goes on both sides of the value, which the scanner must skip.
    return space() + out + space();
  }

  std::string mutated(std::string text) {
    static const std::string kBytes =
        "\x00\x01\x1F \"\\/,:[]{}0-.eEu\x7F\x80\xBF\xC0\xC2\xE0\xED\xF0\xF4\xF5\xFF"s;
    // An empty text is returned as is, because pick(0) would take a modulo by zero.
    if (text.empty()) return text;
    const size_t at = pick(text.size());
    // One time in four any byte at all; otherwise a byte from kBytes, which holds bytes that
    // structure, escape or break JSON and UTF-8.
    const char byte = pick(4) == 0 ? static_cast<char>(pick(256)) : kBytes[pick(kBytes.size())];
    // Replace, insert, erase or truncate. Truncating to at < size always removes at least the last
    // byte.
    switch (pick(4)) {
      case 0:
        text[at] = byte;
        break;
      case 1:
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte);
        break;
      case 2:
        text.erase(at, 1);
        break;
      default:
        text.resize(at);
    }
    return text;
  }

 private:
  // Gives a value in [0, n); n must be above zero.
  size_t pick(size_t n) { return rng_() % n; }

  std::string space() {
    static const char kSpace[] = {' ', '\t', '\n', '\r'};
    std::string out;
    while (pick(4) == 0) out.push_back(kSpace[pick(4)]);
    return out;
  }

  void value(std::string& out, int depth) {
    // Kind 0 is an object, 1 an array, 2–3 a string, 4–5 a number and 6 a literal. From depth 6
    // only kinds 2–6 are picked, so generated texts never nest deeper than seven containers.
    const size_t kind = depth >= 6 ? 2 + pick(5) : pick(7);
    switch (kind) {
      case 0: {
        out += "{";
        // Zero to four members, so empty objects also occur.
        const size_t n = pick(5);
        for (size_t i = 0; i < n; ++i) {
          if (i) out += ",";
          out += space();
          // Few distinct keys, so that keys repeat, and sometimes the ones read specially.
          static const char* kKeys[] = {"a", "b", "files", "path", "k\\u0041", "\\u00e9"};
          // Keys are written raw between quotes, so escaped keys keep their escapes and the reader
          // must decode them.
          out += "\"" + std::string(kKeys[pick(std::size(kKeys))]) + "\"" + space() + ":";
          out += space();
          value(out, depth + 1);
          out += space();
        }
        out += space() + "}";
        break;
      }
      case 1: {
        out += "[";
        const size_t n = pick(5);
        for (size_t i = 0; i < n; ++i) {
          if (i) out += ",";
          out += space();
          value(out, depth + 1);
          out += space();
        }
        out += space() + "]";
        break;
      }
      case 2:
      case 3:
        string(out);
        break;
      case 4:
      case 5:
        number(out);
        break;
      default: {
        static const char* kWords[] = {"true", "false", "null"};
        out += kWords[pick(3)];
      }
    }
  }

  void string(std::string& out) {
    // Each piece is valid string content by itself, so any concatenation of pieces stays a valid
    // string, with escapes, surrogate pairs and multi-byte UTF-8 mixed in.
    static const char* kPieces[] = {"plain text ",
                                    "/",
                                    "\\\"",
                                    "\\\\",
                                    "\\/",
                                    "\\b",
                                    "\\f",
                                    "\\n",
                                    "\\r",
                                    "\\t",
                                    "\\u0000",
                                    "\\u001f",
                                    "\\u0041",
                                    "\\u00E9",
                                    "\\u07ff",
                                    "\\u0800",
                                    "\\uFFFF",
                                    "\\ud800\\udc00",
                                    "\\uDBFF\\uDFFF",
                                    "\\ud83d\\ude00",
                                    "\xC2\xA9",
                                    "\xD0\xB4",
                                    "\xE2\x82\xAC",
                                    "\xEF\xBF\xBD",
                                    "\xF0\x9F\x98\x80",
                                    "\xF4\x8F\xBF\xBF",
                                    "\x7F",
                                    "x"};
    out += "\"";
    // Zero to five pieces, so the empty string occurs.
    const size_t n = pick(6);
    for (size_t i = 0; i < n; ++i) out += kPieces[pick(std::size(kPieces))];
    out += "\"";
  }

  void number(std::string& out) {
    // Edge values include negatives, fractions, exponents and integers past the unsigned range.
    // These make the scanner refuse some valid texts, so the fallback path is tested on valid
    // input too.
    static const char* kEdges[] = {"0",
                                   "18446744073709551615",
                                   "18446744073709551616",
                                   "9999999999999999999",
                                   "10000000000000000000",
                                   "-0",
                                   "-1",
                                   "-9223372036854775808",
                                   "-9223372036854775809",
                                   "1.5",
                                   "1e5",
                                   "2E-3",
                                   "1e400"};
    if (pick(3) == 0) {
      out += kEdges[pick(std::size(kEdges))];
    } else {
      // Shifting a 32-bit draw right by 0–31 bits spreads the magnitudes from ten digits down to
      // one; the value is never negative, and to_string adds no leading zeros.
      out += std::to_string(rng_() >> pick(32));
    }
  }

  std::mt19937 rng_;
};

TEST(JsonScan, RandomTextsReadAsTheLibraryReadsThem) {
  Generator generator(20261215);
  int valid_taken = 0, mutated_taken = 0;
  constexpr int kTexts = 3000;
  for (int i = 0; i < kTexts; ++i) {
    const std::string text = generator.valid();
    // check returns whether the scanner took the text, counted here as 0 or 1.
    valid_taken += check(text);
    // The mutated text comes from the same valid text, so it is often only just broken.
    mutated_taken += check(generator.mutated(text));
    // Stops at the first failing text rather than flooding the output with failures.
    if (testing::Test::HasFailure()) break;
  }
  // The scan must be doing the work for most valid texts, and refuse most broken ones, or the
  // comparisons above would test little.
  EXPECT_GT(valid_taken, kTexts / 4);
  EXPECT_GT(mutated_taken, 0);
  // Fewer mutated texts than valid ones may be taken; otherwise mutation would not be breaking the
  // scanner's input.
  EXPECT_LT(mutated_taken, valid_taken);
}

}  // namespace
}  // namespace zern
