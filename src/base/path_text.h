#pragma once

// Paths as text: how they compare, what a safe relative one is and how one is shown. Nothing
// here touches the disk.
#include <filesystem>
#include <string>
#include <string_view>

namespace zern {

namespace fs = std::filesystem;

// The test every relative path from a pack manifest passes before it is joined to a folder.
bool is_safe_relative_path(std::string_view text);

// True when `inner` equals `outer` or lies below it, comparing whole components.
bool path_is_within(const fs::path& outer, const fs::path& inner);

// True when the two paths have the same components, links not resolved: repeated and trailing
// separators and "." components other than a leading one do not count.
bool same_path_components(const fs::path& a, const fs::path& b);

// The display form of a path in messages.
std::string path_display(const fs::path& path);

}  // namespace zern
