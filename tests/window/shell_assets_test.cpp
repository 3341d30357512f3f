#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "shell/asset_scope.h"
#include "shell/content_type.h"
#include "shell/embedded_assets.h"
#include "support/test_support.h"

namespace zern::shell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Percent-encodes every byte except letters, digits and '-', '_', '.', '~'; even '/' is escaped,
// so "/a b" becomes "%2Fa%20b".
std::string encode_path(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // The loop variable is unsigned char, so bytes above 127, such as the parts of a UTF-8 letter,
    // are passed to isalnum without a negative value.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first, then low nibble: the byte 0x20 gives '2' and '0', so a space becomes
      // %20.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string asset_url(const fs::path& path) {
  // An absolute path starts with '/', so the URL always has %2F right after the host.
  return "asset://localhost/" + encode_path(path.string());
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  // Stops when read returns 0 at end of file or -1 on error, so an error gives back whatever was
  // read before it.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

TEST(AssetUrlPath, DecodesThePercentEncodedAbsolutePath) {
  struct Case {
    const char* url;
    const char* path;  // null: refused
  };
  // The query and fragment are dropped and a literal second slash is accepted; a relative path, an
  // encoded NUL, a cut or non-hex escape, another host or another scheme all give no path.
  for (const Case& c : std::initializer_list<Case>{
           {"asset://localhost/%2Fhome%2Fp%2Fshot%201.png", "/home/p/shot 1.png"},
           {"asset://localhost/%2Fdata%2F%D0%A1%D0%BA%D1%80%D0%B8%D0%BD.png", "/data/Скрин.png"},
           {"asset://localhost/%2Fa%2Fb.png?v=2#x", "/a/b.png"},
           {"asset://localhost//plain/path.png", "/plain/path.png"},
           {"asset://localhost/relative.png", nullptr},
           {"asset://localhost/%2Fa%00b", nullptr},
           {"asset://localhost/%2Fa%2", nullptr},
           {"asset://localhost/%2Fa%zz", nullptr},
           {"asset://evil/%2Fetc%2Fpasswd", nullptr},
           {"file:///etc/passwd", nullptr},
       }) {
    auto path = asset_url_path(c.url);
    if (c.path) {
      ASSERT_TRUE(path.has_value()) << c.url;
      EXPECT_EQ(path->string(), c.path) << c.url;
    } else {
      EXPECT_FALSE(path.has_value()) << c.url;
    }
  }
}

class AssetScopeTest : public ::testing::Test {
 protected:
  // The screenshot holds 7 bytes, which the serving test checks as its size; secret.txt sits in
  // the temp root beside data, so it is outside the allowed folder but reachable through '..' or a
  // symlink.
  void SetUp() override {
    fs::create_directories(tmp_ / "data" / "instances" / "tfg" / "screenshots");
    write_file(tmp_ / "data" / "instances" / "tfg" / "screenshots" / "a b.png", "PNGDATA");
    write_file(tmp_ / "secret.txt", "top secret");
    ASSERT_TRUE(scope_.allow_dir(tmp_ / "data"));
  }
  TempDir tmp_;
  AssetScope scope_;
};

TEST_F(AssetScopeTest, ServesAFileInsideTheScope) {
  auto opened =
      scope_.open(asset_url(tmp_ / "data" / "instances" / "tfg" / "screenshots" / "a b.png"));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->size, 7u);
  EXPECT_EQ(read_all(opened->fd.get()), "PNGDATA");
}

TEST_F(AssetScopeTest, RefusesFilesOutsideTheScope) {
  EXPECT_FALSE(scope_.open(asset_url(tmp_ / "secret.txt")).has_value());
  // The '..' leads from data back up to the temp root, so the real target lies outside the allowed
  // folder.
  EXPECT_FALSE(scope_.open(asset_url(tmp_ / "data" / ".." / "secret.txt")).has_value());
  EXPECT_FALSE(scope_.open(asset_url("/etc/passwd")).has_value());
}

TEST_F(AssetScopeTest, ASymlinkInsideCannotLeadOutside) {
  // link.png points at a file outside and up points at the temp root, so both are refused although
  // the paths used to reach them lie inside data.
  fs::create_symlink(tmp_ / "secret.txt", tmp_ / "data" / "link.png");
  fs::create_directory_symlink(tmp_.path(), tmp_ / "data" / "up");
  EXPECT_FALSE(scope_.open(asset_url(tmp_ / "data" / "link.png")).has_value());
  EXPECT_FALSE(scope_.open(asset_url(tmp_ / "data" / "up" / "secret.txt")).has_value());
}

TEST_F(AssetScopeTest, ASymlinkToAFileInsideIsServed) {
  fs::create_symlink(tmp_ / "data" / "instances" / "tfg" / "screenshots" / "a b.png",
                     tmp_ / "data" / "latest.png");
  EXPECT_TRUE(scope_.open(asset_url(tmp_ / "data" / "latest.png")).has_value());
}

TEST_F(AssetScopeTest, RefusesFoldersFifosAndMissingFiles) {
  // A FIFO named like an image inside the scope is still refused, as are a folder and a missing
  // file.
  ASSERT_EQ(::mkfifo((tmp_ / "data" / "pipe.png").c_str(), 0600), 0);
  EXPECT_FALSE(scope_.open(asset_url(tmp_ / "data" / "pipe.png")).has_value());
  EXPECT_FALSE(scope_.open(asset_url(tmp_ / "data" / "instances")).has_value());
  EXPECT_FALSE(scope_.open(asset_url(tmp_ / "data" / "missing.png")).has_value());
}

// Opening a device or a FIFO can itself do something (a FIFO's writer goes on): a path outside
// the scope is refused before anything is opened.
TEST_F(AssetScopeTest, PathsOutsideTheScopeAreNeverOpened) {
  const fs::path fifo = tmp_ / "outside.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, tmp_ / "data" / "fifo-link.png");
  // inotify queues an IN_OPEN event whenever the FIFO is opened; the nonblocking read further down
  // returns -1 only if no such event was queued.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
  for (const fs::path& path :
       {fifo, tmp_ / "data" / ".." / "outside.fifo", fs::path("/dev/zero")}) {
    auto opened = scope_.open(asset_url(path));
    ASSERT_FALSE(opened.has_value()) << path;
    // Each refusal must come from the scope check, with the text "outside the scope", not from
    // some later failure to open or read.
    EXPECT_NE(opened.error().display().find("outside the scope"), std::string::npos) << path;
  }
  char events[4096];
  // With IN_NONBLOCK and an empty queue, read fails at once instead of waiting.
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the FIFO outside the scope was opened";
  // A link inside the scope is followed only by the open, and the FIFO is still refused.
  EXPECT_FALSE(scope_.open(asset_url(tmp_ / "data" / "fifo-link.png")).has_value());
  ::close(watch);
}

// A second allowed folder is added beside the first, and files under the first one are still
// served afterwards.
TEST_F(AssetScopeTest, ScopeOnlyGrows) {
  fs::create_directories(tmp_ / "other");
  write_file(tmp_ / "other" / "x.png", "x");
  EXPECT_FALSE(scope_.open(asset_url(tmp_ / "other" / "x.png")).has_value());
  ASSERT_TRUE(scope_.allow_dir(tmp_ / "other"));
  EXPECT_TRUE(scope_.open(asset_url(tmp_ / "other" / "x.png")).has_value());
  EXPECT_TRUE(
      scope_.open(asset_url(tmp_ / "data" / "instances" / "tfg" / "screenshots" / "a b.png"))
          .has_value());
}

// allow_dir keeps the resolved folder, so a file is found both through the real folder and through
// the alias.
TEST_F(AssetScopeTest, AllowedFolderGivenThroughASymlinkIsKeptByItsRealPath) {
  fs::create_directories(tmp_ / "real");
  write_file(tmp_ / "real" / "x.png", "x");
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "alias");
  ASSERT_TRUE(scope_.allow_dir(tmp_ / "alias"));
  EXPECT_TRUE(scope_.open(asset_url(tmp_ / "real" / "x.png")).has_value());
  EXPECT_TRUE(scope_.open(asset_url(tmp_ / "alias" / "x.png")).has_value());
}

TEST_F(AssetScopeTest, RelativeFolderIsRefused) {
  EXPECT_FALSE(scope_.allow_dir("relative/dir").has_value());
}

TEST(ContentType, PageFilesHaveFixedTypes) {
  struct Case {
    const char* name;
    const char* type;
  };
  // Types are picked from the extension, without regard to case as "shot.PNG" shows, while the
  // bytes passed are empty.
  for (const Case& c : std::initializer_list<Case>{
           {"/index.html", "text/html"},
           {"/assets/index-KxWjnMla.js", "text/javascript"},
           {"/assets/index-BCSeBX5b.css", "text/css"},
           {"/assets/manrope-latin-B6Sd7_ZV.woff2", "font/woff2"},
           {"shot.PNG", "image/png"},
           {"photo.jpeg", "image/jpeg"},
           {"glyph.svg", "image/svg+xml"},
       }) {
    EXPECT_EQ(content_type_for(c.name, ""), c.type) << c.name;
  }
}

TEST(ContentType, OtherFilesAreGuessedFromTheirBytes) {
  // The length is passed because the literal holds NUL bytes that would otherwise end the string
  // early.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  EXPECT_EQ(content_type_for("screenshot", png), "image/png");
  // An unknown extension with unknown bytes still gets some non-empty type.
  EXPECT_FALSE(content_type_for("unknown.bin", std::string(16, '\0')).empty());
}

TEST(EmbeddedAssets, DecompressesTheBuiltPage) {
  const EmbeddedAsset* index = find_embedded_asset(page_assets(), "/index.html");
  ASSERT_NE(index, nullptr);
  auto html = decompress_asset(*index);
  ASSERT_TRUE(html.has_value());
  // plain_size is the stored uncompressed length, and the decoded page must match it exactly.
  EXPECT_EQ(html->size(), index->plain_size);
  EXPECT_NE(html->find("<div id=\"root\">"), std::string::npos);
  EXPECT_NE(html->find("/assets/index-"), std::string::npos);
  // Every file the page names is in the table.
  for (size_t at = html->find("/assets/"); at != std::string::npos;
       at = html->find("/assets/", at + 1)) {
    // If no quote follows, find gives npos and substr keeps the rest of the page, which then fails
    // the lookup.
    const std::string path = html->substr(at, html->find('"', at) - at);
    EXPECT_NE(find_embedded_asset(page_assets(), path), nullptr) << path;
  }
}

TEST(EmbeddedAssets, DamagedOrMislabelledStreamsFail) {
  const std::string plain = "hello, page";
  // BrotliEncoderMaxCompressedSize bounds the output buffer; on success size is cut down to the
  // bytes actually written.
  std::vector<uint8_t> stored(BrotliEncoderMaxCompressedSize(plain.size()));
  size_t size = stored.size();
  // Quality 11 is the encoder's highest setting and 22 its default window size.
  ASSERT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                    stored.data()));
  EmbeddedAsset good{"/x", stored.data(), size, plain.size()};
  ASSERT_TRUE(decompress_asset(good).has_value());
  EXPECT_EQ(*decompress_asset(good), plain);

  // A declared plain size one byte too long or too short, or a stream cut in half, must each fail
  // rather than return padded or partial text.
  EmbeddedAsset wrong_length{"/x", stored.data(), size, plain.size() + 1};
  EXPECT_FALSE(decompress_asset(wrong_length).has_value());
  EmbeddedAsset too_short{"/x", stored.data(), size, plain.size() - 1};
  EXPECT_FALSE(decompress_asset(too_short).has_value());
  EmbeddedAsset truncated{"/x", stored.data(), size / 2, plain.size()};
  EXPECT_FALSE(decompress_asset(truncated).has_value());
}

}  // namespace
}  // namespace zern::shell
