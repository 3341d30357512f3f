/*
 * Checks the client id. A valid id is 8 to 64 printable ASCII bytes with no blank. New ids are 16
 * bytes written as lowercase hex, drawn at random or built from the clock and pid.
 * load_or_create_client_id keeps a valid stored id, trimmed, and writes a new one in place of a
 * malformed or missing file.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "app/client_id.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// A freshly made id is 16 bytes as 32 lowercase hex digits.
bool is_new_id(const std::string& id) {
  return std::regex_match(id, std::regex("[0-9a-f]{32}"));
}

// DEL, control bytes and the two-byte "ж" all fall outside printable ASCII, and a blank inside
// also fails.
TEST(ClientId, ValidIsEightToSixtyFourPrintableBytesWithoutBlank) {
  struct Case {
    std::string text;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{"abcdefgh", true},
                                         {"abcdefg", false},
                                         {std::string(64, 'x'), true},
                                         {std::string(65, 'x'), false},
                                         {"!~!~!~!~", true},
                                         {"abcd efgh", false},
                                         {"abcdefg\x7f", false},
                                         {"abcdefg\x1f", false},
                                         {"abcdefgж", false},
                                         {"", false}}) {
    EXPECT_EQ(is_valid_client_id(c.text), c.valid) << c.text;
  }
}

TEST(ClientId, HexDigitsInByteOrder) {
  std::array<uint8_t, 16> bytes{0x00, 0x01, 0x0a, 0xff, 0x10, 0x20, 0x30, 0x40,
                                0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0};
  EXPECT_EQ(client_id_from_bytes(bytes), "00010aff102030405060708090a0b0c0");
}

TEST(ClientId, ClockFallbackIsTheTimeXorThePidLeastSignificantByteFirst) {
  // Traced: the time's bytes, least significant first, are 08 07 06 05 04 03 02 01. XOR with pid
  // 0xffff flips the first two into f7 f8, and the last eight bytes stay zero. For time -5 the
  // result is what a time of zero with pid 1 gives.
  auto bytes = clock_client_id_bytes(0x0102030405060708, 0x0000ffff);
  EXPECT_EQ(client_id_from_bytes(bytes), "f7f80605040302010000000000000000");
  EXPECT_EQ(client_id_from_bytes(clock_client_id_bytes(-5, 1)), "01000000000000000000000000000000");
}

TEST(ClientId, RandomIdsDiffer) {
  EXPECT_NE(client_id_bytes(), client_id_bytes());
}

// Leading and trailing whitespace are trimmed on reading, but the file is not rewritten.
TEST(ClientId, AStoredIdIsTrimmedAndTheFileLeftAlone) {
  TempDir dir;
  write_file(dir / ".client_id", "  abcdefgh \n");
  EXPECT_EQ(load_or_create_client_id(dir.path()), "abcdefgh");
  EXPECT_EQ(read_file(dir / ".client_id"), "  abcdefgh \n");
}

TEST(ClientId, AMalformedOrMissingIdIsReplacedByANewOne) {
  for (const std::string& content :
       {std::string("abc"), std::string(65, 'z'), std::string("abcd efgh"),
        std::string("abcdefgh\xff"), std::string("")}) {
    TempDir dir;
    write_file(dir / ".client_id", content);
    std::string id = load_or_create_client_id(dir.path());
    EXPECT_TRUE(is_new_id(id)) << id;
    EXPECT_EQ(read_file(dir / ".client_id"), id);
    // The next start keeps it.
    EXPECT_EQ(load_or_create_client_id(dir.path()), id);
  }
  TempDir dir;
  // A folder that does not exist yet is created to hold the new file.
  std::string id = load_or_create_client_id(dir / "not-yet");
  EXPECT_TRUE(is_new_id(id));
  EXPECT_EQ(read_file(dir / "not-yet" / ".client_id"), id);
}

TEST(ClientId, AnUnwritableFileStillGivesAnId) {
  TempDir dir;
  // With a directory at the path nothing can be stored, so each call makes a fresh id and the
  // directory stays.
  fs::create_directory(dir / ".client_id");  // neither readable nor writable as a file
  std::string first = load_or_create_client_id(dir.path());
  EXPECT_TRUE(is_new_id(first));
  EXPECT_TRUE(fs::is_directory(dir / ".client_id"));
  EXPECT_NE(load_or_create_client_id(dir.path()), first);
}

TEST(ClientId, ALinkedIdFileIsNotFollowed) {
  TempDir dir;
  write_file(dir / "elsewhere", "abcdefghij");
  // The id file is a link to a valid id; the link is ignored and its target left as it was.
  fs::create_symlink(dir / "elsewhere", dir / ".client_id");
  std::string id = load_or_create_client_id(dir.path());
  EXPECT_TRUE(is_new_id(id));
  EXPECT_EQ(read_file(dir / "elsewhere"), "abcdefghij");
}

}  // namespace
}  // namespace zern
