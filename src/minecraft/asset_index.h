#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zern {

// One asset object worth downloading: its hash exactly as the index writes it (40 hexadecimal
// digits of either case) and its size.
struct AssetObject {
  std::array<char, 40> hash;
  uint64_t size;

  std::string_view hex() const { return {hash.data(), hash.size()}; }
};

// The objects of an asset index, in ascending order of their names, each hash text once (the
// first name keeps it). An entry is left out unless it is an object with a text `hash` of 40
// hexadecimal digits and a non-negative integer `size`; a name given twice means its last
// entry, and so does a member given twice. Bytes that are not JSON are a Json error naming
// `path`. Tens of thousands of entries are read without building the document. `seen`, when
// given, hears every entry with a hash and a size as soon as it has been read whole, before
// the order and the duplicates are settled (and before the rest of the text is known to be
// JSON).
Result<std::vector<AssetObject>> read_asset_objects(
    std::string_view bytes, const std::filesystem::path& path,
    const std::function<void(const AssetObject&)>& seen = {});

}  // namespace zern
