#pragma once

#include <filesystem>
#include <vector>

#include "base/error.h"
#include "base/update_control.h"
#include "download/file_sink.h"
#include "download/request.h"
#include "net/http_client.h"

namespace zern {

// Brings every item of the list, `items` then `rest`, into place under `base`, at most eight
// transfers at a time, items started in list order by one thread per processor (the calling
// thread is one of them), each driving its transfers with a libcurl multi handle and keeping
// its connections for the whole list; temporary files are claimed in `parts`. Files already
// present with the right digest cost one read (on the thread that took them) and no request.
// Adds the sum of the sizes to `control.total` once, counts bytes into `control.done`, and
// honours `control.paused` / `control.cancelled` (a cancel ends every transfer within a tenth
// of a second, whatever the hosts do). A body longer than the item's size or than its
// response's Content-Length fails its attempt. Works the whole list; returns the first failure
// in finishing order (`Stopped` after a cancel).
//
// A tail still to come (ItemsToCome) runs on the calling thread while the other threads check
// the first items and then what it offers ahead; no transfer starts and nothing is counted
// until it has returned, and the sum of all sizes goes to `control.total` once, then. When it
// fails, nothing is transferred or counted and its error is returned.
Status download_all(std::vector<DownloadItem> items, RestOfList rest, const HttpClient& client,
                    PartFiles& parts, const std::filesystem::path& base, UpdateControl& control,
                    const DownloadOptions& options = {});

}  // namespace zern
