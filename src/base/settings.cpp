/*
 * Holds the player's settings record and everything done to it: its defaults, reading it from
 * JSON, writing it back, and repairing it. Reading and writing both follow the order of kMembers,
 * so a JSON object and a positional array land in the same fields. Text goes through
 * parse_settings_file, which rejects duplicate keys before handing the value to
 * settings_from_json. normalise_settings then applies clamp_settings and the validators, replacing
 * each value they refuse with its default or with no value.
 */
#include "base/settings.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <fstream>
#include <limits>
#include <set>
#include <type_traits>
#include <variant>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/path_text.h"
#include "base/text_split.h"
#include "base/utf8.h"
#include "build_config.h"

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

// The members in the order of the JSON keys (and of an array's values).
struct Member {
  // The member pointer's type picks which field_value<T> decodes the JSON value, so each field is
  // read with its own type.
  const char* key;
  std::variant<uint32_t Settings::*, std::string Settings::*,
               std::optional<std::string> Settings::*, bool Settings::*>
      field;
};

// This order is also the index order of the array form, and settings_to_json writes its keys in
// the same order. Adding a field means adding it in both places at the same position.
const Member kMembers[] = {
    {"ram_mb", &Settings::ram_mb},         {"java_path", &Settings::java_path},
    {"jvm_args", &Settings::jvm_args},     {"channel", &Settings::channel},
    {"api_base", &Settings::api_base},     {"data_dir", &Settings::data_dir},
    {"width", &Settings::width},           {"height", &Settings::height},
    {"fullscreen", &Settings::fullscreen}, {"close_on_launch", &Settings::close_on_launch},
};

// T is the field's declared type, taken from s.*field. TRY returns at the first bad value and
// leaves s partly filled, which is harmless because s is the caller's own copy and is then
// discarded.
Status read_member(Settings& s, const Member& member, const json& v) {
  return std::visit(
      [&](auto field) -> Status {
        using T = std::remove_reference_t<decltype(s.*field)>;
        s.*field = TRY(field_value<T>(member.key, v));
        return {};
      },
      member.field);
}

}  // namespace

// MemTotal is given in KiB, so "MemTotal: 16303412 kB" gives 16,694,693,888 bytes. If the file
// holds no such line, the sysinfo fallback computes totalram times mem_unit, and 0 comes back only
// when that fails too.
uint64_t system_total_memory_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string label;
  uint64_t kib = 0;
  while (meminfo >> label) {
    if (label == "MemTotal:") {
      meminfo >> kib;
      return kib * 1024;
    }
    // Skips the rest of the line (the "kB" unit, or another entry's value) so the next read starts
    // at the next label.
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  struct sysinfo info;
  if (sysinfo(&info) == 0) return static_cast<uint64_t>(info.totalram) * info.mem_unit;
  return 0;
}

namespace {

// Splits an absolute path at "/" leaving out empty and "." components.
std::vector<std::string_view> components(std::string_view path) {
  // "/a//./b/" gives {"a", "b"}. ".." is kept so that has_dotdot can see it.
  std::vector<std::string_view> out;
  for (std::string_view part : split_text(path, '/'))
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

bool has_dotdot(std::string_view path) {
  for (auto part : components(path))
    if (part == "..") return true;
  return false;
}

}  // namespace

// In an object, only the known keys are read and anything missing keeps its default. An array is
// positional, so [4096, null] sets only ram_mb and java_path. An array longer than kMembers, or
// any other JSON type, is refused.
Result<Settings> settings_from_json(const json& value) {
  Settings s = default_settings();
  if (value.is_object()) {
    for (const Member& member : kMembers) {
      auto it = value.find(member.key);
      if (it != value.end()) TRY(read_member(s, member, *it));
    }
    return s;
  }
  if (value.is_array()) {
    if (value.size() > std::size(kMembers))
      return fail(LauncherError::json("invalid length, expected fewer elements in array"));
    for (size_t i = 0; i < value.size(); ++i) TRY(read_member(s, kMembers[i], value[i]));
    return s;
  }
  return fail(LauncherError::json(
      fmt::format("invalid type: {}, expected struct Settings", json_type_name(value))));
}

Result<Settings> parse_settings_file(std::string_view text) {
  // Objects nest in a settings file only inside unknown keys; duplicates count at every depth
  // of the top level object's own members.
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  // Each object start pushes a fresh key set and each object end pops it. Only the first repeated
  // key is recorded, and returning true keeps every parsed value.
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
  // With exceptions off, malformed text yields a discarded value instead of a throw. A repeated
  // key still parses, and the object keeps only one of its values, which is why the callback looks
  // for repeats.
  json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(LauncherError::json("settings.json is not valid JSON"));
  if (!duplicate.empty())
    return fail(LauncherError::json(fmt::format("duplicate field `{}`", duplicate)));
  return settings_from_json(value);
}

ordered_json settings_to_json(const Settings& s) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
  };
  // ordered_json keeps insertion order, so the keys come out in kMembers order, and an absent
  // optional is written as null.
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
  // ensure_ascii is false, so non-ASCII text is written as is. Invalid UTF-8 is replaced rather
  // than making dump throw.
  return settings_to_json(settings).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// Accepts only an https URL (the scheme is compared case-insensitively) with a non-empty host and
// no user, password, query or fragment. Its path must be empty or "/", so any base with a further
// path segment is refused.
bool validate_api_base(std::string_view text) {
  // Blanks or control characters anywhere would be trimmed or dropped by the URL parser and
  // leave a base that differs from what is stored.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return false;
  if (text.empty()) return false;
  CURLU* url = curl_url();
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
    // The raw text is also searched for '?' and '#', so a bare separator is refused whether or not
    // the parser reports a part for it.
    ok = scheme && ascii_lower(*scheme) == "https" && !part(CURLUPART_USER) &&
         !part(CURLUPART_PASSWORD) && host && !host->empty() &&
         (!path || path->empty() || *path == "/") && !part(CURLUPART_QUERY) &&
         !part(CURLUPART_FRAGMENT) && text.find('?') == std::string_view::npos &&
         text.find('#') == std::string_view::npos;
  }
  // Runs on both outcomes, so the handle is freed whether the URL parsed or not.
  curl_url_cleanup(url);
  return ok;
}

// The folder may not exist yet, so the walk climbs to the nearest ancestor that stat finds. That
// ancestor is canonicalised, with links resolved, and checked: for "/home/u/games/new" where only
// "/home/u" exists, "/home/u" is what gets checked. The root itself and anything within the listed
// system trees are refused.
bool is_allowed_data_dir(std::string_view text) {
  if (text.empty() || text.front() != '/' || has_dotdot(text)) return false;
  std::filesystem::path probe{std::string(text)};
  std::error_code ec;
  for (;;) {
    struct stat st;
    if (::stat(probe.c_str(), &st) == 0) break;
    std::filesystem::path parent = probe.parent_path();
    // The parent of "/" is "/", so false comes back only when not even the root can be stat'ed.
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

// stat follows links, so a link to a regular file passes. The last component written in the text,
// compared case-insensitively, must be java, javaw, java.exe or javaw.exe.
bool is_valid_java_path(std::string_view text) {
  if (text.empty() || text.front() != '/' || has_dotdot(text)) return false;
  std::string path(text);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto parts = components(text);
  if (parts.empty() || !is_valid_utf8(parts.back())) return false;
  std::string name = ascii_lower(parts.back());
  return name == "java" || name == "javaw" || name == "java.exe" || name == "javaw.exe";
}

// Every whitespace-separated piece must pass each check, and empty text has no pieces and passes.
// The refused prefixes are tested before the allowed ones because "-xbootclasspath", "-xrun" and
// "-xx:flags=" also begin with the allowed "-x". "-XX:+UseG1GC" passes through "-x", while
// "-javaagent:a.jar" is refused.
bool is_allowed_jvm_args(std::string_view text) {
  static constexpr std::string_view kForbiddenChars = "\"&';`|";
  // Refused prefixes, and the spellings that load agents or option files the same way.
  static constexpr std::string_view kRefusedPrefixes[] = {
      "-javaagent:", "-agentlib:",         "-agentpath:", "-xbootclasspath",
      "-xrun",       "-xx:vmoptionsfile=", "-xx:flags="};
  static constexpr std::string_view kAllowedPrefixes[] = {"-x", "-d",
                                                          "--add-opens=", "--add-exports="};
  for (const std::string& piece : split_unicode_white_space(text)) {
    // A piece of one character, such as a lone "-", starts with none of the allowed prefixes.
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
    for (std::string_view word : {"onerror", "onoutofmemoryerror", "oncrash"})
      if (lower.find(word) != std::string::npos) return false;
    for (std::string_view prefix : kRefusedPrefixes)
      if (lower.starts_with(prefix)) return false;
    bool allowed = false;
    for (std::string_view prefix : kAllowedPrefixes) allowed = allowed || lower.starts_with(prefix);
    if (!allowed) return false;
  }
  return true;
}

// 16384 MiB of memory gives 14336. Anything of 4096 MiB or less, including 0 when the memory could
// not be read, gives 2048.
uint32_t max_game_ram_mb(uint64_t total_memory_bytes) {
  uint64_t mib = total_memory_bytes / 1048576;
  if (mib > 4096) {
    uint64_t limit = mib - 2048;
    return limit > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                        : static_cast<uint32_t>(limit);
  }
  return 2048;
}

void clamp_settings(Settings& s, uint32_t max_ram_mb) {
  // The lower bound is tested first, so a value under 2048 becomes 2048 even when max_ram_mb is
  // smaller.
  s.ram_mb = s.ram_mb < 2048 ? 2048 : std::min(s.ram_mb, max_ram_mb);
  s.width = std::clamp<uint32_t>(s.width, 320, 7680);
  s.height = std::clamp<uint32_t>(s.height, 240, 4320);
}

// An empty data_dir or java_path string is kept as given. A refused one becomes no value at all,
// and any channel other than stable or beta falls back to stable.
Settings normalise_settings(const Settings& loaded, uint32_t max_ram_mb) {
  Settings n = loaded;
  Settings defaults = default_settings();
  clamp_settings(n, max_ram_mb);
  if (!validate_api_base(n.api_base)) n.api_base = defaults.api_base;
  if (n.channel != "stable" && n.channel != "beta") n.channel = "stable";
  if (n.data_dir && !n.data_dir->empty() && !is_allowed_data_dir(*n.data_dir)) n.data_dir.reset();
  if (n.java_path && !n.java_path->empty() && !is_valid_java_path(*n.java_path))
    n.java_path.reset();
  if (!is_allowed_jvm_args(n.jvm_args)) n.jvm_args = defaults.jvm_args;
  return n;
}

}  // namespace zern
