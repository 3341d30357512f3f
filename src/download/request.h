#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zern {

// The digest a downloaded file must have. Hex digests compare ignoring ASCII case; a text of
// the wrong length never matches.
struct ExpectedHash {
  enum class Kind { Sha256, Sha1, None };

  Kind kind = Kind::None;
  std::string hex;  // empty for None

  static ExpectedHash sha256(std::string hex) { return {Kind::Sha256, std::move(hex)}; }
  static ExpectedHash sha1(std::string hex) { return {Kind::Sha1, std::move(hex)}; }
  static ExpectedHash none() { return {Kind::None, {}}; }

  bool operator==(const ExpectedHash&) const = default;
};

// One file to bring into place.
struct DownloadItem {
  ExpectedHash expected;
  std::string url;  // http or https only
  // Absolute, under the base folder. Kept as plain text: a list of tens of thousands of items
  // does not hold every path split into its components.
  std::string dest;
  // The file's size in bytes: the progress counters take it. Unless `size_unknown`, it is the
  // size the file's source declares (a signed manifest, an asset index, a version file) and it
  // is exact: a transfer that brings more fails. A size of 0 is exact only for an item that
  // expects the digest of empty content, and then admits no byte at all; any other item of
  // size 0 comes without a size, since sources write 0 for a file they did not measure.
  uint64_t size = 0;
  // The item comes without a size: `size` is then a guess for the progress counters only (0
  // when there is none), never a bound.
  bool size_unknown = false;
  // Without a size to hold it to, the most a body may bring, so an endless body cannot fill
  // the disk. 0: kUnsizedCap.
  uint64_t max_size = 0;
};

// The most an item without a size may bring unless it names its own `max_size`: room for a
// whole Java runtime archive, and an end to a host that never ends its body.
inline constexpr uint64_t kUnsizedCap = uint64_t{1} << 30;

// The tail of a download list: `count` items, each made on demand into a given item whose
// storage it reuses, so that a tail of tens of thousands of files keeps no texts per file;
// `make` is called from several threads at once. `size_sum` is the sum of their sizes.
struct ListTail {
  size_t count = 0;
  uint64_t size_sum = 0;
  std::function<void(size_t index, DownloadItem& item)> make;
};
// Hands out, while the tail is still being made, a file that it will probably list: a thread
// with nothing else to do checks it at once, and when the finished list holds that destination
// with that digest, its job costs no second read. A file offered and never listed costs only
// its check; an offer without a digest is ignored.
using CheckAhead = std::function<void(std::string_view dest, const ExpectedHash& expected)>;
// Makes the tail on the calling thread, offering files ahead as it goes.
using ItemsToCome = std::function<Result<ListTail>(const CheckAhead& ahead)>;
// What follows a list's first items: a tail known now (none by default), or one still to come.
using RestOfList = std::variant<ListTail, ItemsToCome>;

// Knobs the callers normally leave alone; tests shorten the stall window.
struct DownloadOptions {
  // A transfer that receives no byte for this long (while not paused) fails its attempt.
  // Zero takes the HTTP client's stall time-out.
  std::chrono::milliseconds stall_timeout{0};
  // The clock that window is measured on; null: the steady clock. A test moves its own by
  // hand, so that a transfer has been silent too long only when the test says so.
  std::function<std::chrono::steady_clock::time_point()> stall_clock{};
  // Transfers (and digest checks) in progress at once.
  int max_parallel = 8;
  // Redirects followed per request; from https only to https.
  int max_redirects = 5;
  // A second flag that stops the downloads as `control.cancelled` does: for a download that
  // keeps its own counters but must still end when the player cancels.
  const std::atomic<bool>* cancelled = nullptr;
  // The most an item without a size and without a `max_size` of its own may bring. Tests
  // lower it, so that a body that never ends stops soon.
  uint64_t unsized_cap = kUnsizedCap;
};

}  // namespace zern
