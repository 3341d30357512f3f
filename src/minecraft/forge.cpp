/*
 * Installs Forge when its version file is missing, then downloads the libraries that version file
 * lists. install_forge checks the version text and the installer's SHA-256, downloads the
 * installer jar and writes launcher_profiles.json when none exists. It then hands the jar to
 * run_installer, which runs it under Java, saves its log and reports a failure. Each running
 * installer sits in one process-wide list under a mutex, so stop_forge_installers can kill it from
 * another thread and run_installer can tell that stop from a real failure.
 */
#include "minecraft/forge.h"

#include <sys/stat.h>

#include <mutex>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/json_fields.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "log/log.h"
#include "minecraft/rules.h"
#include "minecraft/runtime_paths.h"

namespace zern {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t kTailLines = 15;
constexpr std::string_view kProfiles = R"({"profiles":{}})";

// Uses stat, not lstat, so a symbolic link counts only when its target exists; a dangling link
// reads as absent.
bool exists_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Exactly 64 hexadecimal digits of either case; an absent hash fails.
bool is_sha256_hex(const std::optional<std::string>& text) {
  if (!text || text->size() != 64) return false;
  for (char c : *text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string installer_log(const fs::path& installer, const fs::path& runtime,
                          const std::string& status, const std::string& out,
                          const std::string& err) {
  return fmt::format(
      "cmd: java -jar {} --installClient {}\nstatus: {}\n--- stdout ---\n{}\n--- stderr ---\n{}\n",
      path_display(installer), path_display(runtime), status, lossy_utf8(out), lossy_utf8(err));
}

// Builds the reported text: a fixed heading, the status, then the last kTailLines lines of stderr
// and of stdout, each in text order. Example: stderr "a\nb\n" gives the tail ["b", "a"], which is
// appended as "a" then "b".
std::string failure_text(const std::string& status, const std::string& out,
                         const std::string& err) {
  std::vector<std::string> lines{status, "--- stderr (tail) ---"};
  append_reversed(lines, tail_lines(lossy_utf8(err), kTailLines));
  lines.push_back("--- stdout (tail) ---");
  append_reversed(lines, tail_lines(lossy_utf8(out), kTailLines));
  std::string text = "Установщик Forge завершился с ошибкой:\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// An installer that runs now, listed for stop_forge_installers while it does.
class RunningInstaller {
 public:
  // Registers this object in the list under its lock; the destructor removes it, so the list only
  // points at installers still in scope.
  explicit RunningInstaller(ChildProcess& process);
  ~RunningInstaller();
  RunningInstaller(const RunningInstaller&) = delete;
  RunningInstaller& operator=(const RunningInstaller&) = delete;

  // The launcher's end killed it.
  bool stopped() const;
  void stop();

 private:
  ChildProcess& process_;
  bool stopped_ = false;  // under the list's lock
};

struct RunningInstallers {
  std::mutex lock;
  std::vector<RunningInstaller*> list;
};

// A function-local static, so the list is built on first use and then shared by all threads.
RunningInstallers& running_installers() {
  static RunningInstallers installers;
  return installers;
}

RunningInstaller::RunningInstaller(ChildProcess& process) : process_(process) {
  RunningInstallers& all = running_installers();
  std::lock_guard guard(all.lock);
  all.list.push_back(this);
}

RunningInstaller::~RunningInstaller() {
  RunningInstallers& all = running_installers();
  std::lock_guard guard(all.lock);
  // Erasing under the lock means stop_forge_installers never reaches an object that is being
  // destroyed.
  std::erase(all.list, this);
}

bool RunningInstaller::stopped() const {
  std::lock_guard guard(running_installers().lock);
  return stopped_;
}

// The caller holds the list's lock.
void RunningInstaller::stop() {
  // The flag is set before the kill, so by the time collect_output returns after that kill,
  // stopped() already reports true.
  stopped_ = true;
  process_.kill();
}

// Runs the installer, keeps its log, and fails when it did not succeed.
Status run_installer(const fs::path& runtime, const fs::path& installer,
                     const fs::path& java_executable, std::string_view mc, std::string_view forge,
                     const GameServices& services) {
  write_log_line("INFO", "forge",
                 fmt::format("installer start mc={} forge={} java={}", mc, forge,
                             path_display(java_executable)));
  // No time limit: the installer fetches its own libraries, which on a slow line takes what it
  // takes. This thread waits for it to the end, as ending with the launcher needs.
  ChildProcess process = TRY(ChildProcess::spawn({
      .program = java_executable,
      .arguments = {"-jar", installer.string(), "--installClient", runtime.string()},
      .working_folder = runtime,
      .ends_with_launcher = true,
  }));
  // Declared after `process`, so it is destroyed first and leaves the list before the ChildProcess
  // it refers to goes away.
  RunningInstaller running(process);
  ChildOutcome outcome = TRY(process.collect_output());
  std::string status = child_status_text(outcome);

  std::string log =
      redact_secrets(installer_log(installer, runtime, status, outcome.out, outcome.err));
  // The log is a courtesy for the report; the exit status alone decides the outcome.
  (void)write_guarded(runtime, runtime / "forge-installer.log", log);

  // A zero exit counts as success even if a stop arrived meanwhile; stopped() is asked only after
  // a failure.
  if (outcome.exited && outcome.exit_code == 0) {
    write_log_line(
        "INFO", "forge",
        fmt::format("installer done mc={} forge={}; log=runtime/forge-installer.log", mc, forge));
    return {};
  }
  if (running.stopped()) {
    // Not the installer's failure: the launcher is closing.
    write_log_line("INFO", "forge", fmt::format("installer stopped mc={} forge={}", mc, forge));
    return fail(LauncherError::stopped());
  }
  // The failure text and the full log both go to report_forge_failure when it is set; the returned
  // error carries only a short message.
  std::string failure = redact_secrets(failure_text(status, outcome.out, outcome.err));
  write_log_line("ERROR", "forge", failure);
  if (services.report_forge_failure) services.report_forge_failure(failure, log);
  return fail(LauncherError::message(
      "Не удалось установить Forge. Отправь отчёт — лог установщика уже сохранён."));
}

}  // namespace

// Example: mc "1.20.1" and forge "47.2.0" give "1.20.1-forge-47.2.0".
std::string forge_version_id(std::string_view mc, std::string_view forge) {
  return fmt::format("{}-forge-{}", mc, forge);
}

Result<std::optional<DownloadItem>> library_item(const json& library,
                                                 const fs::path& libraries_folder) {
  // Yields nothing, not an error, for an entry that is not an object, whose rules exclude this
  // platform, or whose artifact lacks a non-empty url text or a path text.
  if (!library.is_object() || !rules_allow(rules_member(library))) return std::nullopt;
  const json& artifact = json_member(json_member(library, "downloads"), "artifact");
  const json& url = json_member(artifact, "url");
  const json& path = json_member(artifact, "path");
  if (!artifact.is_object() || !url.is_string() || url.get_ref<const std::string&>().empty() ||
      !path.is_string())
    return std::nullopt;
  auto dest = path_under(libraries_folder, path.get_ref<const std::string&>());
  if (!dest)
    return fail(LauncherError::message(
        fmt::format("Недопустимый путь в файле версии: {}", path.get_ref<const std::string&>())));
  const json& sha1 = json_member(artifact, "sha1");
  const json& size = json_member(artifact, "size");
  // The sha1 is used only when it is a text, and the size only when it is an unsigned JSON
  // integer. A negative, fractional or missing size is passed as 0 with the last flag set.
  return DownloadItem{
      sha1.is_string() ? ExpectedHash::sha1(sha1.get<std::string>()) : ExpectedHash::none(),
      url.get<std::string>(), std::move(*dest),
      size.is_number_unsigned() ? size.get<uint64_t>() : 0, !size.is_number_unsigned()};
}

Result<std::vector<DownloadItem>> collect_library_items(const json& libraries,
                                                        const fs::path& libraries_folder) {
  std::vector<DownloadItem> items;
  if (!libraries.is_array()) return items;
  for (const auto& library : libraries) {
    // The first library with a path that path_under refuses stops the collection and fails the
    // whole list.
    auto item = TRY(library_item(library, libraries_folder));
    if (item) items.push_back(std::move(*item));
  }
  return items;
}

// Walks back from the end one line per pass. Example: "x\r\ny" with n = 2 gives ["y", "x"]. "y"
// keeps its text because no "\n" follows it. "x\r" loses its "\r" because a "\n" follows. Empty
// text gives no lines; "\n" alone gives one empty line.
std::vector<std::string> tail_lines(std::string_view text, size_t n) {
  std::vector<std::string> newest_first;
  size_t end = text.size();
  // A final "\n" ends the last line; it does not start another one.
  if (end > 0 && text[end - 1] == '\n') {
    --end;
  } else if (end == 0) {
    return newest_first;
  }
  while (newest_first.size() < n) {
    // With end at 0 there is nothing left to search, and end - 1 would wrap around.
    size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = text.substr(start, end - start);
    // Only a "\r" that stood right before a "\n" goes.
    bool before_newline = end < text.size();
    if (before_newline && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    newest_first.emplace_back(line);
    if (newline == std::string_view::npos) break;
    end = newline;
  }
  return newest_first;
}

void append_reversed(std::vector<std::string>& list, const std::vector<std::string>& tail) {
  list.insert(list.end(), tail.rbegin(), tail.rend());
}

Result<json> install_forge(const fs::path& runtime, const fs::path& java_executable,
                           std::string_view mc, std::string_view forge,
                           const std::optional<std::string>& forge_installer_sha256,
                           const HttpClient& client, PartFiles& parts, UpdateControl& control,
                           const GameServices& services) {
  // The Forge version becomes part of file names and of the installer's URL.
  if (!is_safe_version_text(forge))
    return fail(LauncherError::message(fmt::format("Недопустимый путь в файле версии: {}", forge)));
  std::string version_id = forge_version_id(mc, forge);
  fs::path version_file = runtime / "versions" / version_id / fmt::format("{}.json", version_id);

  // The version file alone says that Forge is installed.
  if (!exists_following_links(version_file)) {
    // The installer is never fetched without a well-formed SHA-256 to check it against.
    if (!is_sha256_hex(forge_installer_sha256))
      return fail(LauncherError::message(
          "Нет SHA-256 установщика Forge в подписанном манифесте — установка запрещена"));
    std::string ver = fmt::format("{}-{}", mc, forge);
    fs::path installer =
        TRY(resolve_in_data_dir(runtime, runtime / fmt::format("forge-{}-installer.jar", ver)));
    // Size 0 with size_unknown set, since no size is known in advance; max_size bounds the body at
    // kInstallerSizeLimit, 64 MiB.
    DownloadItem item{ExpectedHash::sha256(*forge_installer_sha256),
                      fmt::format("{}/net/minecraftforge/forge/{}/forge-{}-installer.jar",
                                  services.forge_maven_base, ver, ver),
                      installer, 0};
    item.size_unknown = true;
    item.max_size = kInstallerSizeLimit;
    TRY(download_all({std::move(item)}, {}, client, parts, runtime, control));

    fs::path profiles = runtime / "launcher_profiles.json";
    // An existing profiles file is left as it is; only a missing one is written, with an empty
    // profiles object.
    if (!exists_following_links(profiles)) TRY(write_guarded(runtime, profiles, kProfiles));

    installer =
        TRY(resolve_in_data_dir(runtime, runtime / fmt::format("forge-{}-installer.jar", ver)));
    TRY(run_installer(runtime, installer, java_executable, mc, forge, services));
  }

  std::string bytes = TRY(read_guarded(runtime, version_file));
  // Parsed without exceptions: bad bytes give a discarded value, which becomes a Json error naming
  // the file.
  json parsed = json::parse(bytes, nullptr, false);
  if (parsed.is_discarded())
    return fail(LauncherError::json(fmt::format("{}: invalid JSON", path_display(version_file))));

  // The libraries are collected and passed to download_all on every call, also when Forge was
  // already installed.
  auto items = TRY(collect_library_items(json_member(parsed, "libraries"), runtime / "libraries"));
  TRY(download_all(std::move(items), {}, client, parts, runtime, control));
  return parsed;
}

// Holds the lock for the whole pass, so no installer can join or leave the list while the
// installers are being stopped.
void stop_forge_installers() {
  RunningInstallers& all = running_installers();
  std::lock_guard guard(all.lock);
  for (RunningInstaller* installer : all.list) installer->stop();
}

}  // namespace zern
