/*
 * Hex-encodes SHA-256 digests and compares hex digest text case-insensitively; the manifest check
 * also requires the release digest to be 64 hex digits.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include <algorithm>

namespace zern {

std::string hex_of(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // High nibble first: byte 0x3A gives '3', then 'a'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // For SHA-256, EVP_Digest sets length to 32, giving 64 lower-case hex digits.
  return hex_of(digest, length);
}

bool digest_matches(std::string_view expected_hex, std::string_view actual_hex) {
  // Compared in place: a check of tens of thousands of files copies no digest text.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The four-iterator std::equal returns false when the lengths differ, so a prefix never matches.
  return std::equal(expected_hex.begin(), expected_hex.end(), actual_hex.begin(), actual_hex.end(),
                    [&](char a, char b) { return lower(a) == lower(b); });
}

bool manifest_digest_matches(std::string_view installed, std::string_view release) {
  bool hex = std::all_of(release.begin(), release.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  // A release digest of the wrong length or with a non-hex character never matches, even when the
  // installed text is identical.
  return release.size() == 64 && hex && digest_matches(installed, release);
}

}  // namespace zern
