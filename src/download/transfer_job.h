#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/update_control.h"
#include "download/file_sink.h"
#include "download/request.h"
#include "net/http_client.h"

namespace zern {

// Brings every item into place under `base`, at most eight transfers at a time, items started
// in list order by one thread per processor (the calling thread is one of them), each driving
// its transfers with a libcurl multi handle and keeping its connections for the whole list;
// temporary files are claimed in `parts`. Files already present with the right digest cost one
// read (on the thread that took them) and no request. Adds the sum of the sizes to
// `control.total` once, counts bytes into `control.done`, and honours `control.paused` /
// `control.cancelled` (a cancel ends every transfer within a tenth of a second, whatever the
// hosts do). A body longer than the item's size or than its response's Content-Length fails
// its attempt. Works the whole list; returns the first failure in finishing order (`Stopped`
// after a cancel).
Status download_all(std::vector<DownloadItem> items, const HttpClient& client, PartFiles& parts,
                    const std::filesystem::path& base, UpdateControl& control,
                    const DownloadOptions& options = {});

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
using ItemsToCome = std::function<Result<ListTail>(const CheckAhead& ahead)>;

// The same for a list made item by item as it is worked.
Status download_all(ListTail list, const HttpClient& client, PartFiles& parts,
                    const std::filesystem::path& base, UpdateControl& control,
                    const DownloadOptions& options = {});

// The same for the first `items` followed by the tail that `rest` returns. `rest` runs on the
// calling thread while the other threads check the first items and then what it offers ahead;
// no transfer starts and nothing is counted until it has returned, and the sum of all sizes
// goes to `control.total` once, then. When `rest` fails, nothing is transferred or counted and
// its error is returned.
Status download_all(std::vector<DownloadItem> items, const ItemsToCome& rest,
                    const HttpClient& client, PartFiles& parts, const std::filesystem::path& base,
                    UpdateControl& control, const DownloadOptions& options = {});

}  // namespace zern
