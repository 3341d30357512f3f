/*
 * Parses minisign public keys and signature files, and checks a signature against a BLAKE2b-512
 * digest that the caller streams through MinisignHasher. Both parsers split the text into lines
 * with file_lines, decode each base64 line with decode_base64_strict and cut the decoded bytes
 * into fixed fields. verify_minisign then checks the key id, the file signature, the global
 * signature and the trusted comment, in that order.
 */
#include "update/minisign.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/text_split.h"

namespace zern {

namespace {

// The lines of a minisign file: "\n"-separated, a "\r" before the "\n" tolerated, the last
// line's "\n" optional.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Only one trailing "\n" is dropped before splitting: "a\r\nb\n" gives "a" and "b", while
  // "a\n\n" gives "a" and an empty line, so a blank last line still counts.
  if (text.empty()) return lines;
  if (text.back() == '\n') text.remove_suffix(1);
  for (std::string_view line : split_text(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

LauncherError bad_key(std::string_view why) {
  return LauncherError::message("the update signing key is not a minisign public key: " +
                                std::string(why));
}

LauncherError bad_signature(std::string_view why) {
  return LauncherError::message("the update signature is malformed: " + std::string(why));
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

Result<std::string> decode_base64_strict(std::string_view text) {
  // The buffer allows three bytes per four characters plus some slack: 56 characters give a
  // 45-byte buffer. The decoded length then trims it.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, and end must reach the last character, so white space or anything
  // after the padding fails.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail(LauncherError::message("not standard base64"));
  out.resize(length);
  return out;
}

Result<MinisignKey> parse_minisign_public_key(std::string_view base64_file) {
  auto file = decode_base64_strict(base64_file);
  if (!file) return fail(bad_key("not base64"));
  const auto lines = file_lines(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return fail(bad_key("expected a comment line and a key line"));
  auto raw = decode_base64_strict(lines[1]);
  // The decoded key line is 42 bytes: two for the algorithm "Ed", eight for the key id and
  // thirty-two for the key.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return fail(bad_key("the key line is not an Ed25519 key"));
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  const auto lines = file_lines(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail(bad_signature("expected four lines"));
  auto raw = decode_base64_strict(lines[1]);
  // The decoded signature line is 74 bytes: two for the algorithm, eight for the key id and
  // sixty-four for the signature.
  if (!raw || raw->size() != 74) return fail(bad_signature("bad signature line"));
  // Only the prehashed kind: the legacy one signs the whole file in memory.
  if (raw->substr(0, 2) != "ED") return fail(bad_signature("not a prehashed signature"));
  auto global = decode_base64_strict(lines[3]);
  if (!global || global->size() != 64) return fail(bad_signature("bad global signature"));
  MinisignSignature signature;
  std::memcpy(signature.key_id.data(), raw->data() + 2, 8);
  std::memcpy(signature.signature.data(), raw->data() + 10, 64);
  // The comment keeps everything after its prefix, untrimmed, because that exact text is what the
  // global signature covers.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

MinisignHasher::MinisignHasher() {
  // The hash is unkeyed, with a 64-byte output to match the digest verify_minisign takes.
  crypto_generichash_blake2b_init(&state_, nullptr, 0, 64);
}

void MinisignHasher::update(std::string_view bytes) {
  crypto_generichash_blake2b_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()),
                                    bytes.size());
}

std::array<uint8_t, 64> MinisignHasher::finish() {
  std::array<uint8_t, 64> digest{};
  crypto_generichash_blake2b_final(&state_, digest.data(), digest.size());
  return digest;
}

Status verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                       const std::array<uint8_t, 64>& file_blake2b,
                       std::string_view expected_comment) {
  // libsodium is initialised before its signing functions are used; the call is made again on
  // every verification.
  if (sodium_init() < 0) return fail(LauncherError::message("libsodium cannot start"));
  // Key ids are compared first, so a bundle signed with another key gets that message rather than
  // a signature mismatch.
  if (signature.key_id != key.key_id)
    return fail(LauncherError::message("the update is signed with another key"));
  // The file signature covers the 64-byte digest, not the file's bytes.
  if (crypto_sign_verify_detached(signature.signature.data(), file_blake2b.data(),
                                  file_blake2b.size(), key.public_key.data()) != 0)
    return fail(LauncherError::message("the update signature does not match the bundle"));
  // The global signature covers the 64 signature bytes followed by the trusted comment's text.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.public_key.data()) != 0)
    return fail(LauncherError::message("the trusted comment of the update signature is forged"));
  // The comment is compared only after its signature holds, so a forged comment is reported as
  // forged, not as another release.
  if (signature.trusted_comment != expected_comment)
    return fail(LauncherError::message("the update signature is for another release: " +
                                       signature.trusted_comment));
  return {};
}

}  // namespace zern
