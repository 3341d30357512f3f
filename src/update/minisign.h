#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zern {

// A minisign public key: its 8-byte key id and the Ed25519 key.
struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

// A minisign signature file: the prehashed file signature with its key id, the trusted comment
// and the global signature over the file signature and that comment.
struct MinisignSignature {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// The key from the standard base64 text of a whole minisign public-key file (its comment line
// and its key line). Anything else fails.
Result<MinisignKey> parse_minisign_public_key(std::string_view base64_file);

// A signature file's text. Only the prehashed kind ("ED": Ed25519 over BLAKE2b-512 of the file)
// is accepted.
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Streams a file's bytes into BLAKE2b-512.
class MinisignHasher {
 public:
  MinisignHasher();
  void update(std::string_view bytes);
  std::array<uint8_t, 64> finish();

 private:
  crypto_generichash_blake2b_state state_;
};

// Checks the key ids, the file signature over `file_blake2b` and the global signature over the
// trusted comment; then the trusted comment must equal `expected_comment` exactly.
Status verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                       const std::array<uint8_t, 64>& file_blake2b,
                       std::string_view expected_comment);

// The standard base64 text decoded strictly (no white space, padding required).
Result<std::string> decode_base64_strict(std::string_view text);

}  // namespace zern
