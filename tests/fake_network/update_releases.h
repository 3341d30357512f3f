#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_network/download_host.h"

namespace zern::test {

// A minisign key pair made by the real minisign tool, in a folder of its own.
class UpdateSigner {
 public:
  UpdateSigner();
  ~UpdateSigner();
  UpdateSigner(const UpdateSigner&) = delete;
  UpdateSigner& operator=(const UpdateSigner&) = delete;

  // The base64 text of the whole public-key file (152 characters).
  std::string pubkey_base64() const;
  // The base64 text of the signature file minisign writes for `bytes`.
  std::string sign(const std::string& bytes, const std::string& trusted_comment) const;

 private:
  std::filesystem::path dir_;
};

struct BundleMember {
  enum class Type { File, Symlink, Folder, HardLink };
  BundleMember(std::string name, std::string bytes, Type type = Type::File, std::string link = {})
      : name(std::move(name)), bytes(std::move(bytes)), type(type), link(std::move(link)) {}
  std::string name;
  std::string bytes;
  Type type = Type::File;
  std::string link;  // target of a link
};

// A gzip-compressed tar of the members, in order.
std::string make_bundle(const std::vector<BundleMember>& members);
// The usual bundle: one member "zern-launcher" with the executable's bytes.
std::string make_bundle(const std::string& executable);

// "zern-launcher version=X target=linux-x86_64".
std::string release_comment(const std::string& version);

// Where publish_release serves the bundle of `version`: launcher/zern-launcher-X.tar.gz.
std::string release_bundle_path(const std::string& version);

// Serves launcher/latest.json for `version` with the bundle at release_bundle_path(version)
// and the given signature; returns the feed's URL.
std::string publish_release(DownloadHost& host, const std::string& version,
                            const std::string& bundle, const std::string& signature_base64);

// A slow bundle host: the bundle of `version` comes up to `first_bytes` and then holds, until
// the test lets it go with host.release_stalls() (or the host stops).
void hold_bundle(DownloadHost& host, const std::string& version, uint64_t first_bytes);

}  // namespace zern::test
