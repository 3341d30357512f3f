#pragma once

#include <filesystem>

#include "base/error.h"

namespace zern {

// Unpacks a downloaded Java runtime archive into `dest` (created when missing). A name ending in
// ".zip" is read as ZIP (errors: Archive), anything else as gzip-compressed tar (errors: Io).
// Entry paths lose a leading "/", entries with a ".." component and links that would point
// outside `dest` are left out, nothing is written through a symbolic link, ownership is never
// restored and set-user-id, set-group-id and sticky bits are dropped.
Status extract_runtime_archive(const std::filesystem::path& archive,
                               const std::filesystem::path& dest);

}  // namespace zern
