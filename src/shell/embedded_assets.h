#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zern::shell {

// One file of a folder compiled into the executable, stored as a brotli stream.
struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  const unsigned char* data;
  size_t stored_size;
  size_t plain_size;
};

// The built page (generated from frontend/dist at build time).
std::span<const EmbeddedAsset> page_assets();
// The application icons (generated from icons/ at build time).
std::span<const EmbeddedAsset> icon_assets();

// The entry stored under exactly `path`, or null.
const EmbeddedAsset* find_embedded_asset(std::span<const EmbeddedAsset> table,
                                         std::string_view path);

// The file's bytes; fails when the stream is damaged or its length is not the recorded one.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace zern::shell
