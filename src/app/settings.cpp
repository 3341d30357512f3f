/*
 * Holds the settings record's defaults, its JSON reading and writing, and the checks and bounds
 * applied to its values. Reading goes by index through kKeys, whose order is also read_member's
 * case order and the element order of the array form. parse_settings_file adds a duplicate-key
 * check before settings_from_json. normalise_settings clamps the record and puts the default back
 * for each value that fails its check. load_startup_settings rewrites the file only when that
 * changed something. The memory figure behind the ram bound comes from /proc/meminfo or sysinfo,
 * unless an atomic override is set.
 */
#include "app/settings.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <set>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/paths.h"
#include "base/utf8.h"
#include "build_config.h"
#include "log/log.h"

namespace zern {

using nlohmann::json;
using nlohmann::ordered_json;

Settings default_settings() {
  return Settings{
      .ram_mb = 6144,
      .java_path = std::nullopt,
      .jvm_args = "-XX:+UseG1GC -XX:MaxGCPauseMillis=50",
      .channel = "stable",
      .api_base = ZERN_DEFAULT_API_BASE,
      .data_dir = std::nullopt,
      .width = 1920,
      .height = 1080,
      .fullscreen = false,
      .close_on_launch = true,
  };
}

namespace {

// Index i is case i of read_member and element i of the array form, so reordering these names
// changes how both forms are read.
constexpr const char* kKeys[] = {"ram_mb",     "java_path",      "jvm_args", "channel",
                                 "api_base",   "data_dir",       "width",    "height",
                                 "fullscreen", "close_on_launch"};

// Gives messages such as "invalid type: string, expected u32 for key `width`", using the JSON type
// name of the value.
LauncherError type_error(std::string_view key, std::string_view expected, const json& value) {
  return LauncherError::json(
      fmt::format("invalid type: {}, expected {} for key `{}`", value.type_name(), expected, key));
}

// nlohmann stores non-negative integers as unsigned, so only negatives reach the integer branch,
// e.g. -1. Floats, strings and other types get the type error. 5000000000 passes as unsigned but
// fails the u32 range test.
Result<uint32_t> read_u32(std::string_view key, const json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > std::numeric_limits<uint32_t>::max())
      return fail(
          LauncherError::json(fmt::format("invalid value: {}, expected u32 for `{}`", n, key)));
    return static_cast<uint32_t>(n);
  }
  if (v.is_number_integer())
    return fail(LauncherError::json(
        fmt::format("invalid value: {}, expected u32 for `{}`", v.dump(), key)));
  return fail(type_error(key, "u32", v));
}

Result<std::string> read_string(std::string_view key, const json& v) {
  if (!v.is_string()) return fail(type_error(key, "a string", v));
  return v.get<std::string>();
}

// JSON null means "not set" and gives nullopt; any other non-string value is an error.
Result<std::optional<std::string>> read_optional_string(std::string_view key, const json& v) {
  if (v.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TRY(read_string(key, v)));
}

Result<bool> read_bool(std::string_view key, const json& v) {
  if (!v.is_boolean()) return fail(type_error(key, "a boolean", v));
  return v.get<bool>();
}

Status read_member(Settings& s, size_t index, const json& v) {
  const char* key = kKeys[index];
  switch (index) {
    case 0:
      s.ram_mb = TRY(read_u32(key, v));
      break;
    case 1:
      s.java_path = TRY(read_optional_string(key, v));
      break;
    case 2:
      s.jvm_args = TRY(read_string(key, v));
      break;
    case 3:
      s.channel = TRY(read_string(key, v));
      break;
    case 4:
      s.api_base = TRY(read_string(key, v));
      break;
    case 5:
      s.data_dir = TRY(read_optional_string(key, v));
      break;
    case 6:
      s.width = TRY(read_u32(key, v));
      break;
    case 7:
      s.height = TRY(read_u32(key, v));
      break;
    case 8:
      s.fullscreen = TRY(read_bool(key, v));
      break;
    case 9:
      s.close_on_launch = TRY(read_bool(key, v));
      break;
  }
  return {};
}

// -1 means no override; any value of zero or more is taken as the machine's total bytes.
std::atomic<int64_t> g_memory_override{-1};

// MemTotal is given in KiB, e.g. "MemTotal: 16318480 kB" gives 16710123520 bytes. When that line
// is not found, sysinfo is used, and 0 is returned when both fail.
uint64_t total_memory_bytes() {
  int64_t forced = g_memory_override.load();
  if (forced >= 0) return static_cast<uint64_t>(forced);
  std::ifstream meminfo("/proc/meminfo");
  std::string label;
  uint64_t kib = 0;
  while (meminfo >> label) {
    if (label == "MemTotal:") {
      meminfo >> kib;
      return kib * 1024;
    }
    // Skips the rest of any line whose label is not MemTotal:, so the next read starts at a label.
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  struct sysinfo info;
  if (sysinfo(&info) == 0) return static_cast<uint64_t>(info.totalram) * info.mem_unit;
  return 0;
}

// Splits an absolute path at "/" leaving out empty and "." components.
std::vector<std::string_view> components(std::string_view path) {
  // Also used on relative text. "/a//./b/" gives ["a", "b"]. The loop runs once past the last
  // slash, so a trailing slash yields an empty part, which is dropped.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = slash + 1;
  }
  return out;
}

bool has_dotdot(std::string_view path) {
  for (auto part : components(path))
    if (part == "..") return true;
  return false;
}

}  // namespace

// For an object, known keys are read in kKeys order and the first bad value ends the read. For an
// array, element i sets member i, and a short array leaves the remaining members at their
// defaults.
Result<Settings> settings_from_json(const json& value) {
  Settings s = default_settings();
  if (value.is_object()) {
    for (size_t i = 0; i < std::size(kKeys); ++i) {
      auto it = value.find(kKeys[i]);
      if (it != value.end()) TRY(read_member(s, i, *it));
    }
    return s;
  }
  if (value.is_array()) {
    // An array of more than ten elements is refused before any element is read.
    if (value.size() > std::size(kKeys))
      return fail(LauncherError::json("invalid length, expected fewer elements in array"));
    for (size_t i = 0; i < value.size(); ++i) TRY(read_member(s, i, value[i]));
    return s;
  }
  return fail(type_error("settings", "struct Settings", value));
}

Result<Settings> parse_settings_file(std::string_view text) {
  // Objects nest in a settings file only inside unknown keys; duplicates count at every depth
  // of the top level object's own members.
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  // A set is pushed for every object, nested ones too, so at a depth-1 key the top set belongs to
  // the outer object. Only the first duplicate is kept for the message. Returning true keeps every
  // value.
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      seen.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      seen.pop_back();
    } else if (event == json::parse_event_t::key && depth == 1 && !seen.empty()) {
      auto key = parsed.get<std::string>();
      if (!seen.back().insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  // With exceptions off, bad text comes back as a discarded value rather than a throw; it is
  // tested before the duplicate check.
  json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(LauncherError::json("settings.json is not valid JSON"));
  if (!duplicate.empty())
    return fail(LauncherError::json(fmt::format("duplicate field `{}`", duplicate)));
  return settings_from_json(value);
}

// ordered_json keeps insertion order, so the file lists keys in kKeys order. An absent optional is
// written as null, which read_optional_string reads back as nullopt.
ordered_json settings_to_json(const Settings& s) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
  };
  ordered_json out = ordered_json::object();
  out["ram_mb"] = s.ram_mb;
  out["java_path"] = opt(s.java_path);
  out["jvm_args"] = s.jvm_args;
  out["channel"] = s.channel;
  out["api_base"] = s.api_base;
  out["data_dir"] = opt(s.data_dir);
  out["width"] = s.width;
  out["height"] = s.height;
  out["fullscreen"] = s.fullscreen;
  out["close_on_launch"] = s.close_on_launch;
  return out;
}

std::string settings_file_bytes(const Settings& settings) {
  // Indent of two blanks. ensure_ascii is false, so non-ASCII text stays UTF-8. The replace
  // handler puts U+FFFD for invalid UTF-8 instead of throwing.
  return settings_to_json(settings).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Status write_settings_file_in(const std::filesystem::path& root, const Settings& settings) {
  TRY(write_guarded(root, root / "settings.json", settings_file_bytes(settings)));
  log_settings(settings, "save");
  return {};
}

Status write_settings_file(const Settings& settings) {
  return write_settings_file_in(default_data_root(), settings);
}

bool validate_api_base(std::string_view text) {
  // Blanks or control characters anywhere would be trimmed or dropped by the URL parser and
  // leave a base that differs from what is stored.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return false;
  // Empty text is refused here, after the loop, since the loop passes it through.
  if (text.empty()) return false;
  CURLU* url = curl_url();
  // curl_url returns null when allocation fails; the text is then refused.
  if (!url) return false;
  std::string owned(text);
  bool ok = curl_url_set(url, CURLUPART_URL, owned.c_str(), 0) == CURLUE_OK;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  if (ok) {
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    auto path = part(CURLUPART_PATH);
    ok = scheme && ascii_lower(*scheme) == "https" && !part(CURLUPART_USER) &&
         !part(CURLUPART_PASSWORD) && host && !host->empty() &&
         (!path || path->empty() || *path == "/") && !part(CURLUPART_QUERY) &&
         !part(CURLUPART_FRAGMENT) && text.find('?') == std::string_view::npos &&
         text.find('#') == std::string_view::npos;
  }
  // Reached on every path after a successful curl_url, so the handle is always freed.
  curl_url_cleanup(url);
  return ok;
}

// The folder may not exist yet, so the nearest existing ancestor is checked instead. For
// "/home/u/games/new" where only "/home/u" exists, "/home/u" is canonicalised, with links
// resolved, and tested against "/" and the system trees.
bool is_allowed_data_dir(std::string_view text) {
  if (text.empty() || text.front() != '/' || has_dotdot(text)) return false;
  std::filesystem::path probe{std::string(text)};
  std::error_code ec;
  for (;;) {
    struct stat st;
    if (::stat(probe.c_str(), &st) == 0) break;
    std::filesystem::path parent = probe.parent_path();
    // Stops at "/" or an empty parent when no ancestor can be stat'ed; the text is then refused.
    if (parent == probe || parent.empty()) return false;
    probe = parent;
  }
  std::filesystem::path canonical = std::filesystem::canonical(probe, ec);
  if (ec || canonical == "/") return false;
  for (const char* forbidden : {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib64", "/proc", "/sbin",
                                "/sys", "/usr", "/var", "/root"}) {
    if (path_is_within(forbidden, canonical)) return false;
  }
  return true;
}

// Needs an absolute path without ".." to a regular file; stat follows links. The file name must be
// java, javaw, java.exe or javaw.exe in any ASCII case, e.g. "/opt/jdk/bin/JAVA" passes.
bool is_valid_java_path(std::string_view text) {
  if (text.empty() || text.front() != '/' || has_dotdot(text)) return false;
  std::string path(text);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto parts = components(text);
  // Names that are not valid UTF-8 are refused before ascii_lower sees them.
  if (parts.empty() || !is_valid_utf8(parts.back())) return false;
  std::string name = ascii_lower(parts.back());
  return name == "java" || name == "javaw" || name == "java.exe" || name == "javaw.exe";
}

bool is_allowed_jvm_args(std::string_view text) {
  static constexpr std::string_view kForbiddenChars = "\"&';`|";
  // Refused prefixes, and the spellings that load agents or option files the same way.
  static constexpr std::string_view kRefusedPrefixes[] = {
      "-javaagent:", "-agentlib:",         "-agentpath:", "-xbootclasspath",
      "-xrun",       "-xx:vmoptionsfile=", "-xx:flags="};
  static constexpr std::string_view kAllowedPrefixes[] = {"-x", "-d",
                                                          "--add-opens=", "--add-exports="};
  // Each whitespace-separated piece must pass every test; empty or all-blank text has no pieces
  // and is accepted.
  for (const std::string& piece : split_unicode_white_space(text)) {
    // A one-character piece such as "-" is refused, as is one longer than 256 bytes.
    if (piece.size() > 256 || piece.size() == 1) return false;
    // Control characters: C0 below U+0020, DEL and C1 (U+0080..U+009F as 0xC2 0x80..0x9F).
    for (size_t i = 0; i < piece.size(); ++i) {
      auto c = static_cast<unsigned char>(piece[i]);
      if (c < 0x20 || c == 0x7F) return false;
      if (c == 0xC2 && i + 1 < piece.size() && static_cast<unsigned char>(piece[i + 1]) <= 0x9F &&
          static_cast<unsigned char>(piece[i + 1]) >= 0x80)
        return false;
      if (kForbiddenChars.find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    std::string lower = ascii_lower(piece);
    // Checked on the lowered text, so "-XX:OnOutOfMemoryError=…" fails here even though it starts
    // with "-x".
    for (std::string_view word : {"onerror", "onoutofmemoryerror", "oncrash"})
      if (lower.find(word) != std::string::npos) return false;
    // Refused prefixes are tested before the allowed ones, since "-xrun" and "-xbootclasspath"
    // also begin with the allowed "-x".
    for (std::string_view prefix : kRefusedPrefixes)
      if (lower.starts_with(prefix)) return false;
    bool allowed = false;
    // Lowered, "-Xmx4G" starts with "-x" and passes. "-jar" and plain words match no allowed
    // prefix and are refused.
    for (std::string_view prefix : kAllowedPrefixes) allowed = allowed || lower.starts_with(prefix);
    if (!allowed) return false;
  }
  return true;
}

void override_total_memory_bytes(std::optional<uint64_t> bytes) {
  g_memory_override.store(bytes ? static_cast<int64_t>(*bytes) : -1);
}

uint32_t max_game_ram_mb() {
  // 16 GiB gives 16384 MiB and a limit of 14336. Up to 4096 MiB the limit stays at 2048, and a
  // result above u32 is capped.
  uint64_t mib = total_memory_bytes() / 1048576;
  if (mib > 4096) {
    uint64_t limit = mib - 2048;
    return limit > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                        : static_cast<uint32_t>(limit);
  }
  return 2048;
}

void clamp_settings(Settings& s) {
  // The 2048 floor is applied before the memory bound. On 16 GiB, 100000 becomes 14336 and 1000
  // becomes 2048.
  s.ram_mb = s.ram_mb < 2048 ? 2048 : std::min(s.ram_mb, max_game_ram_mb());
  s.width = std::clamp<uint32_t>(s.width, 320, 7680);
  s.height = std::clamp<uint32_t>(s.height, 240, 4320);
}

Settings normalise_settings(const Settings& loaded) {
  Settings n = loaded;
  Settings defaults = default_settings();
  clamp_settings(n);
  if (!validate_api_base(n.api_base)) n.api_base = defaults.api_base;
  if (n.channel != "stable" && n.channel != "beta") n.channel = "stable";
  // An empty data_dir or java_path string is kept as it is; only non-empty text is checked.
  if (n.data_dir && !n.data_dir->empty() && !is_allowed_data_dir(*n.data_dir)) n.data_dir.reset();
  if (n.java_path && !n.java_path->empty() && !is_valid_java_path(*n.java_path))
    n.java_path.reset();
  if (!is_allowed_jvm_args(n.jvm_args)) n.jvm_args = defaults.jvm_args;
  return n;
}

Settings load_startup_settings(const std::filesystem::path& root) {
  Settings loaded = default_settings();
  // A missing, unreadable or unparseable file leaves the whole record at its defaults, not only
  // the bad member.
  if (auto text = read_guarded(root, root / "settings.json")) {
    if (auto parsed = parse_settings_file(*text)) loaded = std::move(*parsed);
  }
  Settings normalised = normalise_settings(loaded);
  // Written only when the JSON forms differ. A missing file whose defaults pass unchanged is not
  // created, and a failed write is ignored.
  if (settings_to_json(loaded) != settings_to_json(normalised))
    (void)write_settings_file_in(root, normalised);
  return normalised;
}

void log_settings(const Settings& s, std::string_view label) {
  // Absent optionals show as "-" in the line.
  auto opt = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  write_log_line("INFO", "settings",
                 fmt::format("{} root={} api_base={} channel={} data_dir={} java_path={} ram_mb={}",
                             label, path_display(effective_data_dir(s)), s.api_base, s.channel,
                             opt(s.data_dir), opt(s.java_path), s.ram_mb));
}

}  // namespace zern
