#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace zern::shell {

// A local file the page asked for through the asset protocol, opened for reading.
struct OpenedAsset {
  UniqueFd fd;
  std::filesystem::path real_path;
  uint64_t size = 0;
};

// The absolute path an asset URL names: "asset://localhost/" followed by the percent-encoded
// path (query and fragment ignored). Fails for another scheme or host, a bad escape, an
// embedded NUL, or a relative path.
Result<std::filesystem::path> asset_url_path(std::string_view url);

// The folders the page may read through the asset protocol. The scope only grows; it is
// shared by the main thread (requests) and any thread that adds a folder.
class AssetScope {
 public:
  // Adds `dir` and everything below it, as given and by its real path when it exists, so a
  // later request is compared with what is really on disk.
  Status allow_dir(const std::filesystem::path& dir);

  // Opens the file that `url` names when its path lies in the scope as written and it is a
  // regular file whose real path (after every symbolic link) lies in the scope too. Nothing
  // outside the scope as written is ever opened (opening a device or a FIFO can do something
  // by itself); the real path is checked on the opened file, so a link swapped in between
  // cannot lead outside.
  Result<OpenedAsset> open(std::string_view url) const;

 private:
  struct Folder {
    std::filesystem::path given;  // lexically normal
    std::filesystem::path real;
  };
  bool contains_as_written(const std::filesystem::path& path) const;
  bool contains_really(const std::filesystem::path& real_path) const;

  mutable std::mutex mutex_;
  std::vector<Folder> dirs_;
};

}  // namespace zern::shell
