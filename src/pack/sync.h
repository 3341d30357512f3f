#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/pack_latest.h"
#include "app/app.h"
#include "manifest/manifest.h"
#include "minecraft/game_services.h"
#include "net/http_client.h"
#include "pack/install_record.h"

namespace zern {

// What one pack sync works on; everything is taken before the sync starts.
struct SyncInputs {
  std::string server;
  std::filesystem::path instance;  // canonical, inside the data directory
  std::shared_ptr<const HttpClient> client;
  PackLatest release;
  std::shared_ptr<UpdateControl> control;
  std::filesystem::path runtime;  // canonical, inside the data directory
  std::optional<std::string> java_path;
};

// The two game-runtime steps that end a pack sync.
struct RuntimeSteps {
  std::function<Result<std::filesystem::path>(const SyncInputs&, uint32_t java_major)> ensure_java;
  std::function<Status(const SyncInputs&, const std::filesystem::path& java, const Manifest&,
                       const std::string& forge)>
      install_game;
};

// The pack's client files to install, one per path (keyed after normalisation), ordered by
// path; and the previously installed paths the new release no longer has.
struct PackPlan {
  std::vector<FileEntry> wanted;  // path holds the normalised key
  std::vector<std::string> stale;
};

PackPlan plan_pack_files(const std::vector<FileEntry>& files, const Installed& previous);

// The record a sync writes for a manifest.
Installed installed_record_for(const Manifest& manifest, const PackLatest& release);

// The part of a loader text after its last "-" (the whole text without one).
std::string forge_version_of(std::string_view loader);

// Brings the instance folder to the release: manifest fetched and verified, files downloaded,
// stale files removed, both records written; then Java and the game runtime (the app's
// stand-ins when it has them).
Status sync_pack(const App& app, const SyncInputs& inputs);

// The manifest signature is checked against this key (standard base64); the build's key when
// empty. Tests sign their packs with a key of their own.
void override_pack_signing_key(std::string key);

}  // namespace zern
