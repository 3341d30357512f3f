#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/pack_latest.h"
#include "base/shell_services.h"
#include "base/update_control.h"
#include "download/file_sink.h"
#include "manifest/manifest.h"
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
  // The temporary files being written in this process: App's, which every download shares; a
  // sync run on its own has a registry of its own.
  std::shared_ptr<PartFiles> part_files = std::make_shared<PartFiles>();
  std::filesystem::path runtime;  // canonical, inside the data directory
  std::optional<std::string> java_path;
  // The key the manifest must be signed with (standard base64).
  std::string signing_key;
};

// The two game-runtime steps that end a pack sync: the Java runtime and the vanilla game with
// Forge. The launcher passes its real installation; tests pass stand-ins.
struct RuntimeSteps {
  std::function<Result<std::filesystem::path>(const SyncInputs&, uint32_t java_major)> ensure_java;
  std::function<Status(const SyncInputs&, const std::filesystem::path& java, const Manifest&,
                       const std::string& forge)>
      install_game;
};

// One file to install: its path (the normalised key) and the manifest entry that wins for it.
struct PlannedFile {
  std::string path;
  const FileEntry* entry;
};

// The pack's client files to install, one per path (keyed after normalisation), ordered by
// path; and the previously installed paths the new release no longer has. The plan points into
// the list it was made from, which must outlive it.
struct PackPlan {
  std::vector<PlannedFile> wanted;
  std::vector<std::string> stale;
};

PackPlan plan_pack_files(const std::vector<FileEntry>& files, const Installed& previous);

// The record a sync writes for a manifest.
Installed installed_record_for(const Manifest& manifest, const PackLatest& release);

// The part of a loader text after its last "-" (the whole text without one).
std::string forge_version_of(std::string_view loader);

// Brings the instance folder to the release: manifest fetched and verified, files downloaded,
// stale files removed, both records written; then Java and the game runtime. The stage events
// go to the shell.
Status sync_pack(const SyncInputs& inputs, const RuntimeSteps& steps, ShellServices& shell);

}  // namespace zern
