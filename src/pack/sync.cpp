#include "pack/sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/paths.h"
#include "download/transfer_job.h"
#include "log/log.h"
#include "net/api_client.h"
#include "net/remote_json.h"
#include "pack/mods.h"
#include "pack/progress.h"

namespace zern {

namespace {

bool is_client_file(const FileEntry& entry) {
  return entry.side != "server";
}

// Deletes a file named by a manifest path under the instance; every failure is ignored.
void remove_quietly(const std::filesystem::path& instance, const std::string& relative) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Resolving creates missing parent folders: a file that is not there (a stale file in a
  // folder the player deleted) must not bring its folders back. Mostly nothing is there: one
  // look, with no path object made.
  struct stat st;
  if (::lstat((instance.native() + '/' + relative).c_str(), &st) != 0) return;
  auto resolved = resolve_in_data_dir(instance, instance / relative);
  if (!resolved) return;
  if (fs::is_regular_file(fs::symlink_status(*resolved, ec))) fs::remove(*resolved, ec);
}

// The plan leaves out client entries whose path is unsafe; each of them is named once.
void warn_unsafe_paths(const Manifest& manifest) {
  for (const FileEntry& entry : manifest.files) {
    if (is_client_file(entry) && !manifest_path_key(entry.path))
      write_log_line("WARN", "pack",
                     fmt::format("manifest entry skipped, unsafe path {}",
                                 compact_json(nlohmann::json(entry.path))));
  }
}

Result<std::string> fetch_manifest(const HttpClient& client, const std::string& url,
                                   const UpdateControl& control) {
  RemoteDocument manifest = TRY(fetch_remote_document(
      client, url, DocumentFetch{.log_target = "pack", .cancelled = &control.cancelled}));
  if (manifest.failed())
    return fail(LauncherError::net(
        fmt::format("HTTP status {} for url ({})", status_line(manifest.status), url)));
  return std::move(manifest.body);
}

}  // namespace

std::string forge_version_of(std::string_view loader) {
  size_t dash = loader.rfind('-');
  return std::string(dash == std::string_view::npos ? loader : loader.substr(dash + 1));
}

PackPlan plan_pack_files(const std::vector<FileEntry>& files, const Installed& previous) {
  PackPlan plan;
  plan.wanted.reserve(files.size());
  for (const FileEntry& entry : files) {
    if (!is_client_file(entry)) continue;
    auto key = manifest_path_key(entry.path);
    if (!key) continue;
    plan.wanted.push_back({std::move(*key), &entry});
  }
  // A later entry for the same (normalised) path replaces an earlier one: sorted stably, the
  // last of each run of one path is kept. Packs mostly list their files in order already.
  auto by_path = [](const PlannedFile& a, const PlannedFile& b) { return a.path < b.path; };
  if (!std::is_sorted(plan.wanted.begin(), plan.wanted.end(), by_path))
    std::stable_sort(plan.wanted.begin(), plan.wanted.end(), by_path);
  size_t kept = 0;
  for (size_t i = 0; i < plan.wanted.size(); ++i) {
    if (i + 1 < plan.wanted.size() && plan.wanted[i + 1].path == plan.wanted[i].path) continue;
    if (kept != i) plan.wanted[kept] = std::move(plan.wanted[i]);
    ++kept;
  }
  plan.wanted.erase(plan.wanted.begin() + static_cast<std::ptrdiff_t>(kept), plan.wanted.end());
  // A recorded path that names a wanted file under another spelling ("a/./b" for "a/b") is
  // that file, not a stale one: removing it would delete what was just downloaded.
  for (const auto& [path, digest] : previous.files) {
    auto key = manifest_path_key(path);
    const std::string& wanted_path = key ? *key : path;
    auto it = std::lower_bound(
        plan.wanted.begin(), plan.wanted.end(), wanted_path,
        [](const PlannedFile& file, const std::string& p) { return file.path < p; });
    if (it == plan.wanted.end() || it->path != wanted_path) plan.stale.push_back(path);
  }
  return plan;
}

Installed installed_record_for(const Manifest& manifest, const PackLatest& release) {
  Installed record;
  record.version = manifest.version;
  record.manifest_sha256 = release.manifest_sha256;
  record.forge = forge_version_of(manifest.loader);
  for (const FileEntry& entry : manifest.files) {
    if (!is_client_file(entry)) continue;
    if (auto key = manifest_path_key(entry.path)) record.files.insert_or_assign(*key, entry.sha256);
  }
  return record;
}

Status sync_pack(const SyncInputs& in, const RuntimeSteps& steps, ShellServices& shell) {
  emit_pack_phase(shell, in.server, "pack");
  std::string body = TRY(fetch_manifest(*in.client, in.release.manifest_url, *in.control));
  if (!digest_matches(in.release.manifest_sha256, sha256_hex(body)))
    return fail(LauncherError::hash_mismatch("manifest.json"));
  Manifest manifest = TRY(verify_manifest(std::move(body), in.release.signature, in.signing_key));
  warn_unsafe_paths(manifest);

  // The previous record is read once, after the manifest's text is gone (both are large for a
  // large pack): for the switched-off files now and for the stale ones later (only this sync
  // writes it meanwhile).
  Installed previous = read_installed(in.instance);
  // Both the switched-off files and the twins to remove are answered from one listing of each
  // folder.
  TwinListing twins(in.instance);
  std::vector<std::string> disabled_list = list_disabled_files(previous, twins);
  std::set<std::string> disabled(disabled_list.begin(), disabled_list.end());

  PackPlan plan = plan_pack_files(manifest.files, previous);
  previous.files.clear();  // the plan holds the stale paths

  // A switched-off optional file stays switched off: it is brought up to date under its
  // twin's name. Otherwise a twin left from earlier goes.
  std::vector<bool> to_twin(plan.wanted.size());
  ListTail files{plan.wanted.size(), 0, nullptr};
  for (size_t i = 0; i < plan.wanted.size(); ++i) {
    const auto& [path, entry] = plan.wanted[i];
    to_twin[i] = entry->optional && disabled.contains(path);
    if (!to_twin[i] && twins.twin_of(path) != TwinListing::Twin::None)
      remove_quietly(in.instance, path + ".disabled");
    files.size_sum += entry->size;
  }
  // Items are made as they are worked, so a pack of tens of thousands of files holds no copy
  // of its texts beyond the manifest's.
  const std::string prefix = (in.instance / "").native();
  files.make = [&](size_t i, DownloadItem& item) {
    const auto& [path, entry] = plan.wanted[i];
    item.expected.kind = ExpectedHash::Kind::Sha256;
    item.expected.hex.assign(entry->sha256);
    item.url.assign(entry->url);
    item.dest.assign(prefix).append(path).append(to_twin[i] ? ".disabled" : "");
    item.size = entry->size;
    item.size_unknown = false;
    item.max_size = 0;
  };
  TRY(download_all({}, std::move(files), *in.client, *in.part_files, in.instance, *in.control));
  std::vector<PlannedFile>().swap(plan.wanted);

  for (const std::string& path : plan.stale) {
    if (!is_safe_relative_path(path)) continue;
    remove_quietly(in.instance, path);
    remove_quietly(in.instance, path + ".disabled");
  }

  // One record's text at a time beside the manifest: for a large pack each is megabytes.
  TRY(write_manifest(in.instance, manifest));
  Installed record = installed_record_for(manifest, in.release);
  TRY(write_installed(in.instance, serialize_installed(record)));

  emit_pack_phase(shell, in.server, "java");
  std::filesystem::path java = TRY(steps.ensure_java(in, manifest.java.major));
  emit_pack_phase(shell, in.server, "runtime");
  return steps.install_game(in, java, manifest, record.forge);
}

}  // namespace zern
