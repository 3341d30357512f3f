// The downloader's pieces on their own: which addresses it fetches, the temporary files and
// their resume arithmetic, the digest check and the pool that hashes files already in place.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/fd.h"
#include "base/paths.h"
#include "download/digest_validator.h"
#include "download/file_sink.h"
#include "download/folder_listing.h"
#include "download/url_policy.h"
#include "support/bytes.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

// --- url policy ------------------------------------------------------------------------------

TEST(UrlPolicy, OnlyWebAddressesAndNoRedirectDownFromHttps) {
  struct Case {
    const char* url;
    std::optional<std::string> from;
    const char* refusal;  // nullptr: fetched
  } cases[] = {
      {"https://h/x.jar", std::nullopt, nullptr},
      {"http://h/x.jar", std::nullopt, nullptr},
      {"HTTPS://h/x.jar", std::nullopt, nullptr},
      {"https://h/x.jar", "http", nullptr},
      {"http://h/x.jar", "http", nullptr},
      {"https://h/x.jar", "https", nullptr},
      {"http://h/x.jar", "https", "redirect from https to http refused"},
      {"file:///etc/passwd", std::nullopt, "unsupported URL scheme: file:///etc/passwd"},
      {"ftp://h/x", std::nullopt, "unsupported URL scheme: ftp://h/x"},
      {"file:///etc/passwd", "https", "unsupported URL scheme: file:///etc/passwd"},
      {"not a url", std::nullopt, "invalid URL: not a url"},
      {"", std::nullopt, "invalid URL: "},
  };
  for (const auto& c : cases) {
    Status got = check_download_url(c.url, c.from);
    if (!c.refusal) {
      EXPECT_TRUE(got.has_value()) << c.url;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.url;
    EXPECT_EQ(got.error(), LauncherError::net(c.refusal)) << c.url;
  }
}

TEST(UrlPolicy, SchemeIsLowerCasedOrNothing) {
  EXPECT_EQ(url_scheme("HtTpS://h/x"), "https");
  EXPECT_EQ(url_scheme("http://h"), "http");
  EXPECT_EQ(url_scheme("x-custom://h"), "x-custom");
  EXPECT_EQ(url_scheme("/relative/path"), std::nullopt);
}

// --- temporary files ---------------------------------------------------------------------------

TEST(FileSinkNames, TemporaryNameReplacesTheExtension) {
  struct Case {
    const char* dest;
    const char* part;
  } cases[] = {
      {"/b/x.jar", "/b/x.part"},     {"/b/x.tar.gz", "/b/x.tar.part"},
      {"/b/.cfg", "/b/.cfg.part"},   {"/b/x", "/b/x.part"},
      {"/b/d.d/x", "/b/d.d/x.part"}, {"/b/x.part", "/b/x.part"},
      {"/b/x.", "/b/x.part"},        {"/b/.a.b", "/b/.a.part"},
      {"/b/.a", "/b/.a.part"},       {"/b/..", "/b/...part"},
      {"/b/.", "/b/..part"},         {"/b/d/", "/b/d/.part"},
      {"x.jar", "x.part"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(part_path_for(c.dest), fs::path(c.part)) << c.dest;
    // The same as the standard library's idea of an extension.
    EXPECT_EQ(part_path_for(c.dest), fs::path(c.dest).replace_extension("part")) << c.dest;
  }
}

TEST(FileSinkNames, CollidingNamesGetTheNextFreeOne) {
  struct Case {
    std::vector<const char*> dests;
    std::vector<const char*> parts;
  } cases[] = {
      {{"/b/x.jar"}, {"x.part"}},
      {{"/b/x.jar", "/b/y.jar"}, {"x.part", "y.part"}},
      // Two extensions of one name: the second takes its full name.
      {{"/b/x.jar", "/b/x.zip"}, {"x.part", "x.zip.part"}},
      // A destination named like a temporary file: nobody writes into it.
      {{"/b/x.jar", "/b/x.part"}, {"x.jar.part", "x.part.part"}},
      {{"/b/x.part"}, {"x.part.part"}},
      // The full name is taken too: numbered.
      {{"/b/x.jar", "/b/x.zip", "/b/x.zip.part"}, {"x.part", "x.zip.1.part", "x.zip.part.part"}},
      // The same file listed twice and a name in another folder.
      {{"/b/x.jar", "/b/./x.jar", "/b/d/x.jar"}, {"x.part", "x.jar.part", "x.part"}},
      // Several destinations that are not in normal form, the last one meeting the first.
      {{"/b/./x.jar", "/b/./y.jar", "/b//z.jar", "/b/d/../x.zip"},
       {"x.part", "y.part", "z.part", "x.zip.part"}},
  };
  for (const auto& c : cases) {
    auto plan = [&] {
      PartNames names(c.dests.size(), [&](size_t i) -> std::string_view { return c.dests[i]; });
      std::vector<fs::path> planned;
      for (size_t i = 0; i < c.dests.size(); ++i) planned.push_back(names.name(i, c.dests[i]));
      return planned;
    };
    std::vector<fs::path> want(c.parts.begin(), c.parts.end());
    EXPECT_EQ(plan(), want) << c.dests.size() << " " << c.dests.back();
    // The choice depends on the list only.
    EXPECT_EQ(plan(), plan());
  }
}

// A declared size is exact; a size of 0 only beside the digest of empty content. An item
// without a size falls back to its own cap, or else to the one every such item has.
TEST(FileSinkArithmetic, SizeBound) {
  constexpr uint64_t kCap = 7'777;
  const ExpectedHash none = ExpectedHash::none();
  const ExpectedHash empty256 = ExpectedHash::sha256(sha256_hex(""));
  const ExpectedHash empty1 = ExpectedHash::sha1(test::sha1_hex(""));
  ExpectedHash empty256_upper = empty256;
  for (char& c : empty256_upper.hex) c = static_cast<char>(std::toupper(c));
  const ExpectedHash other256 = ExpectedHash::sha256(sha256_hex("x"));
  const ExpectedHash other1 = ExpectedHash::sha1(test::sha1_hex("x"));
  // The digest of empty content, of the other kind.
  const ExpectedHash empty256_as_sha1 = ExpectedHash::sha1(sha256_hex(""));
  struct Case {
    uint64_t size;
    bool unknown;
    uint64_t max_size;
    const ExpectedHash& expected;
    uint64_t bound;
  } cases[] = {
      {100, false, 0, none, 100},       {100, false, 500, other256, 100},
      {100, true, 0, other256, kCap},   {100, true, 500, none, 500},
      {0, false, 0, empty256, 0},       {0, false, 500, empty256, 0},
      {0, false, 0, empty256_upper, 0}, {0, false, 0, empty1, 0},
      {0, false, 0, none, kCap},        {0, false, 0, other256, kCap},
      {0, false, 0, other1, kCap},      {0, false, 0, empty256_as_sha1, kCap},
      {0, false, 500, other1, 500},     {0, true, 0, empty256, kCap},
      {0, true, 500, none, 500},
  };
  for (const auto& c : cases) {
    DownloadItem item;
    item.size = c.size;
    item.size_unknown = c.unknown;
    item.max_size = c.max_size;
    item.expected = c.expected;
    EXPECT_EQ(size_bound(item, kCap), c.bound)
        << c.size << " " << c.unknown << " " << c.max_size << " " << c.expected.hex;
  }
}

TEST(FileSinkArithmetic, ResumeOffset) {
  struct Case {
    uint64_t part_size;
    uint64_t bound;
    uint64_t offset;
  } cases[] = {
      {0, 0, 0},       {1, 0, 0},     {0, 100, 0},      {40, 100, 40},
      {100, 100, 100}, {101, 100, 0}, {0, kNoLimit, 0}, {5000, kNoLimit, 5000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resume_offset(c.part_size, c.bound), c.offset) << c.part_size << " " << c.bound;
}

TEST(FileSinkArithmetic, BodyLimit) {
  struct Case {
    uint64_t bound;
    uint64_t offset;
    std::optional<uint64_t> content_length;
    std::optional<uint64_t> limit;
  } cases[] = {
      {kNoLimit, 0, std::nullopt, kNoLimit},
      {kNoLimit, 0, 1234, 1234},
      {kNoLimit, 40, 1234, 1234},
      {0, 0, std::nullopt, 0},
      {0, 0, 0, 0},
      {0, 0, 1, std::nullopt},
      {100, 0, std::nullopt, 100},
      {100, 40, std::nullopt, 60},
      {100, 40, 60, 60},
      {100, 40, 10, 10},
      {100, 40, 61, std::nullopt},
      {100, 0, 101, std::nullopt},
      {100, 100, std::nullopt, 0},
      {100, 100, 0, 0},
      {100, 100, 1, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(body_limit(c.bound, c.offset, c.content_length), c.limit)
        << c.bound << " " << c.offset << " " << c.content_length.value_or(999);
}

TEST(PartFilesRegistry, OneWriterPerFile) {
  PartFiles parts;
  EXPECT_TRUE(parts.try_acquire("/b/x.part"));
  EXPECT_FALSE(parts.try_acquire("/b/x.part"));
  EXPECT_TRUE(parts.try_acquire("/b/y.part"));
  parts.release("/b/x.part");
  EXPECT_TRUE(parts.try_acquire("/b/x.part"));
  // Two registries know nothing of each other: the owner hands the one it has to everyone.
  PartFiles other;
  EXPECT_TRUE(other.try_acquire("/b/x.part"));
}

class FileSinkTest : public ::testing::Test {
 protected:
  // Claims `name` in the test's folder, opened as a download's attempt opens it.
  Result<std::optional<FileSink>> claim(const std::string& name, uint64_t bound) {
    OpenFolder folder = TRY(folders.open(dir / name));
    return FileSink::claim(parts, std::move(folder), name, bound);
  }
  TempDir dir;
  FolderResolver folders{dir.path()};
  PartFiles parts;
};

TEST_F(FileSinkTest, ClaimResumesWhatFitsAndDropsWhatIsTooLong) {
  struct Case {
    const char* existing;  // nullptr: no file
    uint64_t bound;
    uint64_t offset;
    bool kept;
  } cases[] = {
      {nullptr, kNoLimit, 0, false}, {nullptr, 10, 0, false}, {"abcd", 10, 4, true},
      {"abcd", kNoLimit, 4, true},   {"abcd", 4, 4, true},    {"abcd", 3, 0, false},
      {"abcd", 0, 0, false},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "x.part");
    if (c.existing) write_file(dir / "x.part", c.existing);
    auto sink = claim("x.part", c.bound);
    ASSERT_TRUE(sink.has_value());
    ASSERT_TRUE(sink->has_value());
    EXPECT_EQ((*sink)->offset(), c.offset) << (c.existing ? c.existing : "-") << " " << c.bound;
    EXPECT_EQ(fs::exists(dir / "x.part"), c.kept) << (c.existing ? c.existing : "-");
  }
}

TEST_F(FileSinkTest, ClaimedFileIsNotClaimedTwiceUntilTheSinkEnds) {
  auto first = claim("x.part", kNoLimit);
  ASSERT_TRUE(first && *first);
  auto second = claim("x.part", kNoLimit);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  {
    FileSink moved = std::move(**first);
    first->reset();
    auto again = claim("x.part", kNoLimit);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());  // the moved-to sink still holds it
  }
  auto third = claim("x.part", kNoLimit);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->has_value());
}

TEST_F(FileSinkTest, SymbolicLinkIsRefused) {
  write_file(dir / "target", "x");
  fs::create_symlink(dir / "target", dir / "x.part");
  auto sink = claim("x.part", kNoLimit);
  ASSERT_FALSE(sink.has_value());
  EXPECT_EQ(sink.error().kind(), ErrorKind::Message);
  EXPECT_TRUE(parts.try_acquire(fs::canonical(dir.path()) / "x.part"));  // a refusal claims nothing
}

TEST_F(FileSinkTest, AppendsWhenResumedRewritesOtherwiseAndPlaces) {
  write_file(dir / "x.part", "abc");
  {
    auto sink = claim("x.part", kNoLimit);
    ASSERT_TRUE(sink && *sink);
    ASSERT_TRUE((*sink)->open(true).has_value());
    ASSERT_TRUE((*sink)->write("def", 3).has_value());
    ASSERT_TRUE((*sink)->place_beside("x.jar").has_value());
  }
  EXPECT_EQ(read_file(dir / "x.jar"), "abcdef");
  EXPECT_FALSE(fs::exists(dir / "x.part"));

  write_file(dir / "y.part", "old bytes");
  {
    auto sink = claim("y.part", kNoLimit);
    ASSERT_TRUE(sink && *sink);
    ASSERT_TRUE((*sink)->open(false).has_value());
    ASSERT_TRUE((*sink)->write("new", 3).has_value());
    ASSERT_TRUE((*sink)->place_beside("y.jar").has_value());
  }
  EXPECT_EQ(read_file(dir / "y.jar"), "new");
}

TEST_F(FileSinkTest, DiscardRemovesTheFile) {
  {
    auto sink = claim("x.part", kNoLimit);
    ASSERT_TRUE(sink && *sink);
    ASSERT_TRUE((*sink)->open(false).has_value());
    ASSERT_TRUE((*sink)->write("abc", 3).has_value());
    (*sink)->discard();
  }
  EXPECT_FALSE(fs::exists(dir / "x.part"));
}

// --- folder listings ---------------------------------------------------------------------------

TEST(FolderListings, DestinationsSplitIntoAFolderAndAName) {
  struct Case {
    const char* dest;
    std::optional<std::pair<std::string_view, std::string_view>> split;
  } cases[] = {
      {"/b/x.jar", std::pair{"/b", "x.jar"}},
      {"/b/./d/x", std::pair{"/b/./d", "x"}},
      {"/b/d/", std::nullopt},
      {"/b/.", std::nullopt},
      {"/b/..", std::nullopt},
      {"/x.jar", std::nullopt},
      {"x.jar", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = transfer::split_destination(c.dest);
    ASSERT_EQ(got.has_value(), c.split.has_value()) << c.dest;
    if (got) {
      EXPECT_EQ(got->folder, c.split->first) << c.dest;
      EXPECT_EQ(got->name, c.split->second) << c.dest;
    }
  }
}

TEST(FolderListings, AFolderIsListedOnceAndAListingOnlySaysWhatWasNotThere) {
  TempDir dir;
  write_file(dir / "a.jar", "x");
  fs::create_directories(dir / "d");
  const std::string folder = dir.path().native();
  transfer::FolderListings listings;
  EXPECT_EQ(listings.find(folder), nullptr);
  auto listing = listings.list(folder);
  ASSERT_NE(listing, nullptr);
  EXPECT_FALSE(listing->lacks("a.jar"));
  EXPECT_FALSE(listing->lacks("d"));
  EXPECT_TRUE(listing->lacks("b.jar"));
  // What comes later is not seen: the folder is not listed again.
  write_file(dir / "b.jar", "later");
  EXPECT_EQ(listings.find(folder), listing);
  EXPECT_EQ(listings.list(folder), listing);
  // A folder that is not there (yet) holds nothing.
  auto missing = listings.list((dir / "none").native());
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(missing->lacks("a.jar"));
}

TEST(FolderListings, ListingsOfFoldersLongLeftAreDropped) {
  TempDir dir;
  transfer::FolderListings listings;
  auto folder = [&](int i) { return (dir / fmt::format("f{}", i)).native(); };
  for (int i = 0; i < 5'000; ++i) ASSERT_NE(listings.list(folder(i)), nullptr);
  EXPECT_EQ(listings.find(folder(0)), nullptr);
  EXPECT_NE(listings.find(folder(4'999)), nullptr);
}

// --- digests -----------------------------------------------------------------------------------

TEST(Digests, CompareIgnoringCaseAndNeedEqualLength) {
  EXPECT_TRUE(digest_matches("ABCdef01", "abcdef01"));
  EXPECT_FALSE(digest_matches("abcdef0", "abcdef01"));
  EXPECT_FALSE(digest_matches("abcdef02", "abcdef01"));
  EXPECT_TRUE(digest_matches("", ""));
}

TEST(Digests, HashFileGivesLowerCaseHexOfEitherKind) {
  TempDir dir;
  std::string bytes = test::pattern_bytes(200'000);  // more than one 64 KiB block
  write_file(dir / "f", bytes);
  EXPECT_EQ(hash_file(dir / "f", ExpectedHash::Kind::Sha256).value(), sha256_hex(bytes));
  EXPECT_EQ(hash_file(dir / "f", ExpectedHash::Kind::None).value(), sha256_hex(bytes));
  EXPECT_EQ(hash_file(dir / "f", ExpectedHash::Kind::Sha1).value(), test::sha1_hex(bytes));
  EXPECT_EQ(hash_file(dir / "f", ExpectedHash::Kind::Sha1).value().size(), 40u);
  EXPECT_FALSE(hash_file(dir / "missing", ExpectedHash::Kind::Sha256).has_value());
  fs::create_symlink(dir / "f", dir / "link");
  auto linked = hash_file(dir / "link", ExpectedHash::Kind::Sha256);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().kind(), ErrorKind::Message);
}

TEST(Digests, ValidatorHoldsStreamedAndResumedBytesToTheDigest) {
  const std::string bytes = test::pattern_bytes(150'000, 7);
  const std::string sha256 = sha256_hex(bytes), sha1 = test::sha1_hex(bytes);
  TempDir dir;
  write_file(dir / "head", bytes.substr(0, 100'000));
  auto upper = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  struct Case {
    ExpectedHash expected;
    size_t resumed;  // bytes read back from the file before the stream
    bool matches;
  } cases[] = {
      {ExpectedHash::sha256(sha256), 0, true},   {ExpectedHash::sha256(upper(sha256)), 0, true},
      {ExpectedHash::sha1(sha1), 0, true},       {ExpectedHash::sha256(sha256), 100'000, true},
      {ExpectedHash::sha1(sha1), 100'000, true}, {ExpectedHash::sha256(sha1), 0, false},
      {ExpectedHash::sha1(sha256), 0, false},    {ExpectedHash::sha256(sha256.substr(1)), 0, false},
      {ExpectedHash::none(), 0, true},           {ExpectedHash::none(), 100'000, true},
  };
  for (const auto& c : cases) {
    DigestValidator validator(c.expected);
    EXPECT_EQ(validator.checks(), c.expected.kind != ExpectedHash::Kind::None);
    if (c.resumed > 0) {
      UniqueFd fd(::open((dir / "head").c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(validator.resume_from(fd.get(), c.resumed));
    }
    // The rest arrives in uneven pieces.
    for (size_t at = c.resumed; at < bytes.size();) {
      size_t n = std::min<size_t>(bytes.size() - at, 1 + at % 40'000);
      validator.update(bytes.data() + at, n);
      at += n;
    }
    Status got = validator.verify("x.jar");
    EXPECT_EQ(got.has_value(), c.matches) << c.expected.hex << " " << c.resumed;
    if (!c.matches && !got) {
      EXPECT_EQ(got.error(), LauncherError::hash_mismatch("x.jar"));
    }
  }
}

TEST(Digests, ResumeFailsWhenTheFileIsShorter) {
  TempDir dir;
  write_file(dir / "head", "abc");
  UniqueFd fd(::open((dir / "head").c_str(), O_RDONLY | O_CLOEXEC));
  DigestValidator checking(ExpectedHash::sha256(sha256_hex("abc")));
  EXPECT_FALSE(checking.resume_from(fd.get(), 4));
  DigestValidator unchecked(ExpectedHash::none());
  EXPECT_TRUE(unchecked.resume_from(fd.get(), 4));  // nothing to read back
}

}  // namespace
}  // namespace zern
