#pragma once

#include <filesystem>

#include "base/error.h"

namespace zern {

// Unpacks a downloaded Java runtime archive into `dest` (created when missing). A name ending in
// ".zip" is read as ZIP (errors: Archive), anything else as gzip-compressed tar (errors: Io).
// Entry paths lose a leading "/", entries with a ".." component and links that would point
// outside `dest` or through another link are left out, nothing is written through a symbolic
// link, ownership is never restored and set-user-id, set-group-id and sticky bits are dropped.
// The unpack fails when a link of the finished tree resolves outside `dest`, and before the
// unpacked files would pass 2 GiB or 64 times the archive's size.
Status extract_runtime_archive(const std::filesystem::path& archive,
                               const std::filesystem::path& dest);

}  // namespace zern
