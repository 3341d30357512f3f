#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zern {

// Lower-case hexadecimal of the bytes.
std::string hex_of(const unsigned char* bytes, size_t size);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// Equal length and equal bytes ignoring ASCII case: how hexadecimal digests compare.
bool digest_matches(std::string_view expected_hex, std::string_view actual_hex);

// True when an installed manifest digest and a release's digest name the same manifest: both
// are 64 hexadecimal characters and equal when ASCII letters are compared without case. An
// empty or malformed release digest never matches, not even an empty record.
bool manifest_digest_matches(std::string_view installed, std::string_view release);

}  // namespace zern
