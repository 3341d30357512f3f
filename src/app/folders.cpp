/*
 * Backs the open_folder and list_screenshots commands. Both resolve a base folder from the current
 * settings, then confine the target to the current data directory through
 * ensure_in_current_data_dir. list_screenshots then collects ".png" entries, orders them newest
 * first by each entry's own modification time, and keeps at most 60.
 */
#include "app/folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/data_folders.h"
#include "base/paths.h"

namespace zern {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxScreenshots = 60;
constexpr std::array<std::string_view, 5> kOpenableFolders = {"logs", "mods", "reports",
                                                              "screenshots", "crash-reports"};

// The data directory and the folder under it are resolved under the settings lock, so the
// data directory cannot change between the two.
Result<fs::path> ensure_in_current_data_dir(Guarded<Settings>& settings, const fs::path& folder) {
  auto current = settings.lock();
  return ensure_inside_data_root(effective_data_dir(*current), folder);
}

struct ModTime {
  bool known = false;
  // Meaningful only when known is true; a failed lstat leaves it zero.
  struct timespec time {};
};

ModTime modification_time(const fs::path& path) {
  struct stat st;
  // lstat is used, so a symbolic link is timed by itself and not by its target.
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_mtim};
}

bool newer(const ModTime& a, const ModTime& b) {
  if (!a.known) return false;
  if (!b.known) return true;
  // Seconds decide first, then nanoseconds: {5 s, 100 ns} is newer than {5 s, 50 ns}. Two unknown
  // times are neither newer than the other, so they compare equal.
  if (a.time.tv_sec != b.time.tv_sec) return a.time.tv_sec > b.time.tv_sec;
  return a.time.tv_nsec > b.time.tv_nsec;
}

}  // namespace

Status open_folder(const ServerDirectory& directory, Guarded<Settings>& settings,
                   ShellServices& shell, const std::optional<std::string>& server,
                   std::string_view sub) {
  // The folder name is checked against the fixed list before the server, so a bad name rejects
  // even with an unknown server.
  if (std::find(kOpenableFolders.begin(), kOpenableFolders.end(), sub) == kOpenableFolders.end())
    return fail(LauncherError::message("Такую папку нельзя открыть"));
  fs::path base;
  if (server) {
    ServerId id = TRY(directory.validate_server(*server));
    base = TRY(current_instance_dir(settings, id.value()));
  } else {
    fs::path runtime = TRY(current_runtime_dir(settings));
    // A runtime path with no parent, or a root that is its own parent, leaves no data directory.
    // Otherwise "/d/runtime" gives the base "/d".
    if (!runtime.has_parent_path() || runtime.parent_path() == runtime)
      return fail(LauncherError::message("Нет каталога данных"));
    base = runtime.parent_path();
  }
  fs::path folder = TRY(ensure_in_current_data_dir(settings, base / sub));
  if (auto opened = shell.open_path(folder); !opened)
    return fail(LauncherError::message(opened.error().text().empty() ? opened.error().display()
                                                                     : opened.error().text()));
  return {};
}

bool has_png_extension(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  // "a.png" passes, while ".png" (dot at 0), "a.PNG" and "a.png.bak" do not.
  if (dot == std::string_view::npos || dot == 0) return false;
  return file_name.substr(dot + 1) == "png";
}

bool screenshot_newer_first(const fs::path& a, const fs::path& b) {
  return newer(modification_time(a), modification_time(b));
}

void sort_screenshots(std::vector<fs::path>& entries) {
  // Each time is read once, so a file that changes meanwhile cannot upset the ordering.
  std::vector<std::pair<ModTime, fs::path>> keyed;
  keyed.reserve(entries.size());
  for (auto& entry : entries) keyed.emplace_back(modification_time(entry), std::move(entry));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return newer(a.first, b.first); });
  for (size_t i = 0; i < entries.size(); ++i) entries[i] = std::move(keyed[i].second);
}

Result<std::vector<std::string>> list_screenshots(Guarded<Settings>& settings,
                                                  const ServerId& server) {
  fs::path instance = TRY(current_instance_dir(settings, server.value()));
  fs::path folder = TRY(ensure_in_current_data_dir(settings, instance / "screenshots"));

  std::vector<fs::path> shots;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An unreadable or absent folder gives an empty list rather than a rejection. A later iteration
  // error keeps the entries gathered so far.
  if (ec) return std::vector<std::string>{};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    if (has_png_extension(entry.filename().native())) shots.push_back(folder / entry.filename());
  }
  // Sorting comes before truncation, so the 60 entries kept are the newest; the sort is skipped
  // for zero or one entry.
  if (shots.size() > 1) sort_screenshots(shots);
  if (shots.size() > kMaxScreenshots) shots.resize(kMaxScreenshots);

  std::vector<std::string> out;
  out.reserve(shots.size());
  for (const auto& shot : shots) out.push_back(path_display(shot));
  return out;
}

}  // namespace zern
