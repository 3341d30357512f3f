#pragma once

// Packs made and signed at test time and served by the fake download host: the tests' own
// Ed25519 key stands in for the build's pack-signing key.

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/pack_latest.h"
#include "base/digest.h"
#include "fake_network/download_host.h"
#include "manifest/canonical_json.h"
#include "manifest/manifest.h"
#include "pack/sync.h"
#include "support/bytes.h"

namespace zern::test {

inline std::string base64(const unsigned char* bytes, size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A fresh signing key pair; the public half in the form the launcher takes it.
struct PackKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};

  static PackKey generate() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
    PackKey key;
    crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
    return key;
  }
  std::string public_base64() const { return base64(public_key.data(), public_key.size()); }

  // The detached signature of the canonical form of a manifest value, in standard base64.
  std::string sign(const nlohmann::json& manifest) const {
    std::string message;
    canonical_json(manifest, message);
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key.data());
    return base64(signature.data(), signature.size());
  }
};

// What a release of a pack holds, before it is signed.
struct PackSpec {
  std::string server = "tfg";
  std::string version = "1.0.0";
  std::string mc = "1.20.1";
  std::string loader = "forge-47.2.0";
  uint32_t java_major = 17;
  std::vector<FileEntry> files;
};

inline nlohmann::json manifest_value(const PackSpec& spec) {
  nlohmann::json files = nlohmann::json::array();
  for (const FileEntry& f : spec.files) {
    files.push_back({{"path", f.path},
                     {"sha256", f.sha256},
                     {"size", f.size},
                     {"url", f.url},
                     {"side", f.side},
                     {"optional", f.optional}});
  }
  return {{"server", spec.server},
          {"version", spec.version},
          {"mc", spec.mc},
          {"loader", spec.loader},
          {"java", {{"major", spec.java_major}}},
          {"files", files}};
}

// Serves files and signed manifests on a download host, with a key of its own: the launcher
// under test takes its public half as the pack-signing key.
class PackPublisher {
 public:
  explicit PackPublisher(DownloadHost& host) : host_(host), key_(PackKey::generate()) {}
  PackPublisher(const PackPublisher&) = delete;
  PackPublisher& operator=(const PackPublisher&) = delete;

  // Serves the bytes under a host path of their own and returns the manifest entry of them.
  FileEntry file(std::string path, const std::string& bytes, bool optional = false,
                 std::string side = "client") {
    FileEntry entry;
    entry.path = std::move(path);
    entry.sha256 = sha256_hex(bytes);
    entry.size = bytes.size();
    entry.url = host_.url(blob_path(entry.sha256));
    entry.side = std::move(side);
    entry.optional = optional;
    host_.add_file(blob_path(entry.sha256), bytes);
    return entry;
  }
  static std::string blob_path(const std::string& sha256) { return "blobs/" + sha256; }

  // Signs the release, serves its manifest under `name` and returns the release as the API
  // would describe it.
  PackLatest publish(const PackSpec& spec, const std::string& name = "manifest.json") {
    nlohmann::json value = manifest_value(spec);
    std::string body = value.dump(2);
    host_.add_file(name, body);
    PackLatest release;
    release.server = spec.server;
    release.version = spec.version;
    release.channel = "stable";
    release.manifest_url = host_.url(name);
    release.manifest_sha256 = sha256_hex(body);
    release.signature = key_.sign(value);
    release.total_size = 0;
    for (const FileEntry& f : spec.files) release.total_size += f.size;
    release.published_at = "2026-01-02T03:04:05Z";
    return release;
  }

  const PackKey& key() const { return key_; }

 private:
  DownloadHost& host_;
  PackKey key_;
};

}  // namespace zern::test
