// A download list whose tail is made while its first items are checked.
#include "integration/download_fixture.h"

#include <poll.h>
#include <sys/inotify.h>

#include <fmt/format.h>

#include "base/fd.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ok;
using test::read_file;
using test::write_file;

// Waits until files in the folder watched by `watch` have been closed `count` times after
// reading only; false after 20 s.
bool closed_after_reading(int watch, size_t count) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  alignas(inotify_event) char events[4096];
  while (count > 0 && std::chrono::steady_clock::now() < until) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    ssize_t n = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if ((event->mask & IN_CLOSE_NOWRITE) && count > 0) --count;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return count == 0;
}

ListTail tail_of(std::vector<DownloadItem> items) {
  ListTail tail{items.size(), 0, nullptr};
  for (const auto& item : items) tail.size_sum += item.size;
  tail.make = [items = std::move(items)](size_t i, DownloadItem& item) { item = items[i]; };
  return tail;
}

// A watch on a folder, made before the download starts so that no read of its files is missed.
UniqueFd watch_reads(const fs::path& folder) {
  UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ::inotify_add_watch(watch.get(), folder.c_str(), IN_CLOSE_NOWRITE);
  return watch;
}

// The tail of a list made while its first items are checked: nothing goes on the wire and
// nothing is counted before it is there; then every item is worked once, in place or not.
TEST_F(DownloadTest, ListTailMadeWhileTheFirstItemsAreCheckedCountsEverythingOnce) {
  std::string in_place = test::pattern_bytes(3'000, 1);
  std::string rest_in_place = test::pattern_bytes(2'000, 2);
  std::vector<DownloadItem> first = {serve("a/in-place.jar", in_place),
                                     serve("a/outdated.jar", test::pattern_bytes(5'000, 3))};
  std::vector<DownloadItem> rest = {
      serve("b/in-place.bin", rest_in_place, ExpectedHash::Kind::Sha1),
      serve("b/missing.bin", test::pattern_bytes(7'000, 4), ExpectedHash::Kind::Sha1)};
  write_file(base_ / "a/in-place.jar", in_place);
  write_file(base_ / "a/outdated.jar", "an older release");
  write_file(base_ / "b/in-place.bin", rest_in_place);
  UniqueFd first_read = watch_reads(base_ / "a");
  bool quiet_while_made = false;
  ItemsToCome tail = [&](const CheckAhead&) -> Result<ListTail> {
    // Both first items have been checked, one in place and one to fetch.
    quiet_while_made = closed_after_reading(first_read.get(), 2) && host_.requests().empty() &&
                       control_.total.load() == 0 && control_.done.load() == 0;
    return tail_of(rest);
  };
  ASSERT_TRUE(ok(download_all(first, tail, client_, parts_, base_, control_, options())));
  EXPECT_TRUE(quiet_while_made);
  EXPECT_EQ(control_.total.load(), 17'000u);
  EXPECT_EQ(control_.done.load(), 17'000u);
  EXPECT_EQ(host_.requests().size(), 2u);
  EXPECT_EQ(host_.request_count("a/outdated.jar"), 1u);
  EXPECT_EQ(host_.request_count("b/missing.bin"), 1u);
  EXPECT_EQ(read_file(base_ / "a/outdated.jar"), test::pattern_bytes(5'000, 3));
  EXPECT_EQ(read_file(base_ / "b/missing.bin"), test::pattern_bytes(7'000, 4));
}

// Files the maker of the tail offers ahead are checked by the threads that wait for it. One
// found in place then is not read again for the finished list: these are overwritten after
// that check, so a second read would fetch them. An offer that was not found in place, or
// whose digest differs from the listed one, is worked as usual; one never listed costs
// nothing but its check.
TEST_F(DownloadTest, FilesOfferedAheadAreCheckedWhileTheTailIsMadeAndNotReadAgain) {
  std::vector<DownloadItem> found, rest;
  for (int i = 0; i < 13; ++i) {
    std::string bytes = test::pattern_bytes(1'000 + i, i);
    found.push_back(serve(fmt::format("o/{}.bin", i), bytes, ExpectedHash::Kind::Sha1));
    write_file(found.back().dest, bytes);
  }
  std::string listed_bytes = test::pattern_bytes(2'000, 20);
  DownloadItem other_digest = serve("o/other-digest.bin", listed_bytes, ExpectedHash::Kind::Sha1);
  write_file(other_digest.dest, listed_bytes);
  DownloadItem missing = serve("o/missing.bin", test::pattern_bytes(3'000, 21));
  std::string never_bytes = test::pattern_bytes(500, 22);
  DownloadItem never_listed = serve("o/never.bin", never_bytes);
  write_file(never_listed.dest, never_bytes);
  rest = found;
  rest.push_back(other_digest);
  rest.push_back(missing);

  bool checked_ahead = false;
  ItemsToCome tail = [&](const CheckAhead& ahead) -> Result<ListTail> {
    UniqueFd watch = watch_reads(base_ / "o");
    ahead(other_digest.dest, ExpectedHash::sha1(test::sha1_hex("not these bytes")));
    ahead(missing.dest, missing.expected);
    ahead(never_listed.dest, never_listed.expected);
    for (const auto& item : found) ahead(item.dest, item.expected);
    // Every offered file that is there is read once: the found ones, the one of another
    // digest and the one never listed.
    checked_ahead = closed_after_reading(watch.get(), found.size() + 2);
    for (const auto& item : found) write_file(item.dest, "changed after the check");
    return tail_of(rest);
  };
  ASSERT_TRUE(ok(download_all({}, tail, client_, parts_, base_, control_, options())));
  EXPECT_TRUE(checked_ahead);
  EXPECT_EQ(host_.requests().size(), 1u);
  EXPECT_EQ(host_.request_count("o/missing.bin"), 1u);
  EXPECT_EQ(read_file(missing.dest), test::pattern_bytes(3'000, 21));
  for (const auto& item : found) EXPECT_EQ(read_file(item.dest), "changed after the check");
  uint64_t listed = 0;
  for (const auto& item : rest) listed += item.size;
  EXPECT_EQ(control_.total.load(), listed);
  EXPECT_EQ(control_.done.load(), listed);
}

TEST_F(DownloadTest, ListTailThatFailsTransfersAndCountsNothing) {
  std::string in_place = test::pattern_bytes(3'000, 1);
  std::vector<DownloadItem> first = {serve("in-place.jar", in_place),
                                     serve("outdated.jar", test::pattern_bytes(5'000, 3))};
  write_file(base_ / "in-place.jar", in_place);
  write_file(base_ / "outdated.jar", "an older release");
  UniqueFd first_read = watch_reads(base_);
  bool checked = false;
  ItemsToCome tail = [&](const CheckAhead&) -> Result<ListTail> {
    // The first items have been checked, and one of them waits to be fetched.
    checked = closed_after_reading(first_read.get(), 2);
    return fail(LauncherError::json("index.json: invalid JSON"));
  };
  auto result = download_all(first, tail, client_, parts_, base_, control_, options());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Json);
  EXPECT_TRUE(checked);
  EXPECT_TRUE(host_.requests().empty());
  EXPECT_EQ(control_.total.load(), 0u);
  EXPECT_EQ(control_.done.load(), 0u);
  EXPECT_EQ(read_file(base_ / "outdated.jar"), "an older release");
}

}  // namespace
}  // namespace zern
