#pragma once

// Test data and digests shared by the tests and the benchmarks.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/digest.h"

namespace zern::test {

// Bytes that differ from one seed to the next at every offset.
inline std::string pattern_bytes(size_t size, uint32_t seed = 1) {
  std::string out(size, '\0');
  uint32_t x = 2463534242u ^ (seed * 2654435761u + 1);
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// Lower-case hexadecimal SHA-1, as the game maker's version files give it. (SHA-256 is the
// launcher's own sha256_hex.)
inline std::string sha1_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha1(), nullptr);
  return hex_of(out, length);
}

}  // namespace zern::test
