#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/paths.h"
#include "base/settings.h"

namespace zern {

// The most settings.json may hold: what the start-up reads, and so what a save may write.
inline constexpr uint64_t kSettingsFileCeiling = kSmallRecordReadCeiling;

// Writes settings.json in the data root and logs the "save" line. A record whose file would
// pass the ceiling is refused, as its next start would refuse it.
Status write_settings_file(const Settings& settings);
Status write_settings_file_in(const std::filesystem::path& root, const Settings& settings);

// Start-up load: settings.json of the root (defaults when absent or invalid), normalised, and
// written back only when normalising changed something.
Settings load_startup_settings(const std::filesystem::path& root, uint32_t max_ram_mb);

// The settings summary line: "{label} root=… api_base=… channel=… …".
void log_settings(const Settings& settings, std::string_view label);

}  // namespace zern
