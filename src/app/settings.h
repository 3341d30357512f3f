#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zern {

// The player's choices; members in the order of the JSON keys.
struct Settings {
  uint32_t ram_mb;
  std::optional<std::string> java_path;
  std::string jvm_args;
  std::string channel;
  std::string api_base;
  std::optional<std::string> data_dir;
  uint32_t width;
  uint32_t height;
  bool fullscreen;
  bool close_on_launch;

  bool operator==(const Settings&) const = default;
};

Settings default_settings();

// Reads a record from JSON (an object, or an array of the values in key order). Missing keys
// take their defaults, unknown keys are ignored; nothing is bounded or checked here.
Result<Settings> settings_from_json(const nlohmann::json& value);
// Parses the text of settings.json; a key given twice is an error.
Result<Settings> parse_settings_file(std::string_view text);

nlohmann::ordered_json settings_to_json(const Settings& settings);
// The bytes of settings.json: two-blank indentation, no final line end.
std::string settings_file_bytes(const Settings& settings);

// Writes settings.json in the data root and logs the "save" line.
Status write_settings_file(const Settings& settings);
Status write_settings_file_in(const std::filesystem::path& root, const Settings& settings);

bool validate_api_base(std::string_view text);
bool is_allowed_data_dir(std::string_view text);
bool is_valid_java_path(std::string_view text);
bool is_allowed_jvm_args(std::string_view text);

// Total memory in MiB minus 2048, at least 2048.
uint32_t max_game_ram_mb();
// Tests fix the machine's total memory; nullopt returns to the real query.
void override_total_memory_bytes(std::optional<uint64_t> bytes);

// Applies the bounds of ram_mb, width and height (in this order).
void clamp_settings(Settings& settings);
// Start-up repair: bounds, then every invalid value replaced by its default.
Settings normalise_settings(const Settings& loaded);
// Start-up load: settings.json of the root (defaults when absent or invalid), normalised, and
// written back only when normalising changed something.
Settings load_startup_settings(const std::filesystem::path& root);

// The settings summary line: "{label} root=… api_base=… channel=… …".
void log_settings(const Settings& settings, std::string_view label);

}  // namespace zern
