// One pack sync in a process of its own, so that a test can kill it half way:
//   zern-pack-sync-child INSTANCE RUNTIME MANIFEST_URL MANIFEST_SHA256 SIGNATURE PUBLIC_KEY CA_FILE
// Exits 0 when the sync succeeds, 1 when it fails, 2 on wrong arguments.

#include <cstdio>
#include <memory>
#include <string>

#include "net/http_client.h"
#include "pack/sync.h"
#include "support/recording_shell.h"

int main(int argc, char** argv) {
  using namespace zern;
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s INSTANCE RUNTIME URL SHA256 SIGNATURE KEY CA_FILE\n", argv[0]);
    return 2;
  }
  auto client = std::make_shared<const HttpClient>(
      HttpClient::Options{"ZERN-Test/1", std::filesystem::path(argv[7]), 5, 60});
  // Only the pack part of the sync is under test here.
  RuntimeSteps steps{
      .ensure_java = [](const SyncInputs&, uint32_t) -> Result<std::filesystem::path> {
        return std::filesystem::path("/usr/bin/java");
      },
      .install_game = [](const SyncInputs&, const std::filesystem::path&, const Manifest&,
                         const std::string&) -> Status { return {}; },
  };

  SyncInputs in;
  in.server = "tfg";
  in.instance = argv[1];
  in.client = client;
  in.release.server = "tfg";
  in.release.manifest_url = argv[3];
  in.release.manifest_sha256 = argv[4];
  in.release.signature = argv[5];
  in.control = std::make_shared<UpdateControl>();
  in.runtime = argv[2];
  in.signing_key = argv[6];
  test::RecordingShell shell;
  Status result = sync_pack(in, steps, shell);
  if (!result) {
    std::fprintf(stderr, "sync failed: %s\n", result.error().display().c_str());
    return 1;
  }
  return 0;
}
