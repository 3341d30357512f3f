/*
 * Reads and writes settings.json under a data root with the same byte ceiling on both sides, so a
 * saved file is never too large for the next start to read. A write logs the saved record only
 * after it succeeds. load_startup_settings parses the file, normalises it against the memory bound
 * it is given, and writes it back only when that changed it.
 */
#include "app/settings_file.h"

#include <fmt/format.h>

#include "base/data_folders.h"
#include "base/paths.h"
#include "log/log.h"

namespace zern {

Status write_settings_file_in(const std::filesystem::path& root, const Settings& settings) {
  TRY(write_guarded(root, root / "settings.json", settings_file_bytes(settings),
                    kSettingsFileCeiling));
  log_settings(settings, "save");
  return {};
}

Status write_settings_file(const Settings& settings) {
  return write_settings_file_in(default_data_root(), settings);
}

Settings load_startup_settings(const std::filesystem::path& root, uint32_t max_ram_mb) {
  // A larger file than a record of ten members can be is unreadable and gives the defaults.
  Settings loaded = default_settings();
  // A file over the ceiling is not read at all, so the whole record keeps its defaults, just as
  // with a missing or unparseable file.
  if (auto text = read_guarded(root, root / "settings.json", kSettingsFileCeiling)) {
    if (auto parsed = parse_settings_file(*text)) loaded = std::move(*parsed);
  }
  Settings normalised = normalise_settings(loaded, max_ram_mb);
  // The JSON forms are compared, so an unchanged file is not rewritten and a failed write is
  // ignored.
  if (settings_to_json(loaded) != settings_to_json(normalised))
    (void)write_settings_file_in(root, normalised);
  return normalised;
}

void log_settings(const Settings& s, std::string_view label) {
  auto opt = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  write_log_line("INFO", "settings",
                 fmt::format("{} root={} api_base={} channel={} data_dir={} java_path={} ram_mb={}",
                             label, path_display(effective_data_dir(s)), s.api_base, s.channel,
                             opt(s.data_dir), opt(s.java_path), s.ram_mb));
}

}  // namespace zern
