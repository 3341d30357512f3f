#include "java/java_runtime.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <vector>

#include <fmt/format.h>

#include "download/transfer_job.h"
#include "java/runtime_archive.h"
#include "net/remote_json.h"

namespace zern {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kOs = "linux";
constexpr const char* kArch = "x64";
constexpr const char* kArchiveExtension = "tar.gz";
constexpr uint64_t kDefaultArchiveSize = 45'000'000;

bool exists_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<fs::path> configured_java(const std::string& java_path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(java_path), ec);
  if (ec) return fail(LauncherError::io(ec.message(), ec.value()));
  struct stat st;
  bool has_dotdot = false;
  for (const auto& part : resolved)
    if (part == "..") has_dotdot = true;
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || has_dotdot)
    return fail(LauncherError::message("Некорректный путь к Java"));
  return resolved;
}

struct ReleasePackage {
  std::string link;
  std::string checksum;
  uint64_t size = kDefaultArchiveSize;
  bool size_given = false;  // else `size` is the usual size of a runtime, for progress only
};

std::optional<ReleasePackage> read_release(const json& reply) {
  if (!reply.is_array() || reply.empty()) return std::nullopt;
  const json& first = reply.front();
  if (!first.is_object()) return std::nullopt;
  auto binary = first.find("binary");
  if (binary == first.end() || !binary->is_object()) return std::nullopt;
  auto package = binary->find("package");
  if (package == binary->end() || !package->is_object()) return std::nullopt;
  auto link = package->find("link");
  auto checksum = package->find("checksum");
  if (link == package->end() || !link->is_string() || checksum == package->end() ||
      !checksum->is_string())
    return std::nullopt;
  ReleasePackage out{link->get<std::string>(), checksum->get<std::string>()};
  if (auto size = package->find("size"); size != package->end() && size->is_number_unsigned()) {
    out.size = size->get<uint64_t>();
    out.size_given = true;
  }
  return out;
}

// A fresh folder name beside the runtime's final place; a leading dot keeps it from ever
// looking like a major version.
fs::path unpack_folder_for(const fs::path& final_folder) {
  uint64_t nonce = 0;
  if (getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) nonce = static_cast<uint64_t>(getpid());
  return final_folder.parent_path() /
         fmt::format(".{}.unpack-{:016x}", final_folder.filename().string(), nonce);
}

Status unpack_guarded(const fs::path& archive, const fs::path& dest) {
  // The unpack stands in for a task on the blocking pool: whatever escapes it is its failure,
  // not the caller's.
  try {
    return extract_runtime_archive(archive, dest);
  } catch (const std::exception& e) {
    return fail(LauncherError::message(e.what()));
  } catch (...) {
    return fail(LauncherError::message("unpack task failed"));
  }
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

std::optional<fs::path> probe_java_binary(const fs::path& dir) {
  for (const char* candidate : {"bin/java", "Contents/Home/bin/java"}) {
    fs::path path = dir / candidate;
    if (exists_following_links(path)) return path;
  }
  return std::nullopt;
}

std::optional<fs::path> find_java_binary(const fs::path& dir) {
  if (auto found = probe_java_binary(dir)) return found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto found = probe_java_binary(dir / it->path().filename())) return found;
  }
  return std::nullopt;
}

Result<fs::path> ensure_java(const HttpClient& client, PartFiles& parts,
                             const fs::path& runtime_folder,
                             const std::optional<std::string>& java_path, uint32_t major,
                             UpdateControl& control, std::string_view adoptium_api_base) {
  if (java_path && !java_path->empty()) return configured_java(*java_path);

  fs::path runtime = fs::absolute(runtime_folder);
  fs::path folder = runtime / "java" / std::to_string(major);
  if (auto found = find_java_binary(folder)) return *found;

  std::string url = fmt::format(
      "{}/v3/assets/latest/{}/hotspot?image_type=jre&os={}&architecture={}&vendor=eclipse",
      adoptium_api_base, major, kOs, kArch);
  json reply = TRY(fetch_remote_json(client, url, &control.cancelled));
  auto release = read_release(reply);
  if (!release) return fail(LauncherError::message("Adoptium не вернул ссылку на Java"));

  fs::path archive = runtime / fmt::format("java-{}.{}", major, kArchiveExtension);
  // Without a size the cap the downloads keep for an item without one bounds the archive; a
  // size of 0 beside the checksum of a real archive counts as none (and adds nothing to the
  // progress).
  std::vector<DownloadItem> items;
  items.push_back(DownloadItem{ExpectedHash::sha256(release->checksum), release->link, archive,
                               release->size, !release->size_given});
  TRY(download_all(std::move(items), {}, client, parts, runtime, control));

  // The runtime is unpacked aside and moved into place only once it holds a Java binary, so a
  // broken or partial unpack never counts as an installed runtime later.
  fs::path unpacking = unpack_folder_for(folder);
  if (Status unpacked = unpack_guarded(archive, unpacking); !unpacked) {
    remove_quietly(unpacking);
    return fail(unpacked.error());
  }
  std::error_code ec;
  fs::remove(archive, ec);

  if (!find_java_binary(unpacking)) {
    remove_quietly(unpacking);
    return fail(LauncherError::message("Java установлена, но не найдена"));
  }
  // Another provisioning of the same version may have finished meanwhile; its runtime wins.
  if (auto found = find_java_binary(folder)) {
    remove_quietly(unpacking);
    return *found;
  }
  // What stands there holds no Java binary (see above), so it is no runtime worth keeping.
  remove_quietly(folder);
  if (::rename(unpacking.c_str(), folder.c_str()) != 0) {
    int err = errno;
    remove_quietly(unpacking);
    if (auto found = find_java_binary(folder)) return *found;
    return fail(LauncherError::from_errno(err));
  }
  if (auto found = find_java_binary(folder)) return *found;
  return fail(LauncherError::message("Java установлена, но не найдена"));
}

}  // namespace zern
