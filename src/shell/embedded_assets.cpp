/*
 * Looks up and unpacks files compiled into the executable. Lookup is a linear scan for an exact
 * path, and unpacking decodes the whole brotli stream into a buffer of the recorded plain size.
 */
#include "shell/embedded_assets.h"

#include <brotli/decode.h>

namespace zern::shell {

const EmbeddedAsset* find_embedded_asset(std::span<const EmbeddedAsset> table,
                                         std::string_view path) {
  for (const auto& asset : table) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.plain_size, '\0');
  size_t decoded = out.size();
  // An empty file still has a (tiny) brotli stream; the decoder wants a non-null buffer.
  uint8_t scratch = 0;
  auto* target = out.empty() ? &scratch : reinterpret_cast<uint8_t*>(out.data());
  // A stream longer than plain_size does not fit the buffer and fails, and a shorter one is caught
  // by comparing decoded.
  if (BrotliDecoderDecompress(asset.stored_size, asset.data, &decoded, target) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset.plain_size) {
    return fail(LauncherError::io("damaged embedded asset " + std::string(asset.path)));
  }
  return out;
}

}  // namespace zern::shell
