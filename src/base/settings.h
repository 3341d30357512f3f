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

bool validate_api_base(std::string_view text);
bool is_allowed_data_dir(std::string_view text);
bool is_valid_java_path(std::string_view text);
bool is_allowed_jvm_args(std::string_view text);

// The machine's total memory in bytes (0 when it cannot be read).
uint64_t system_total_memory_bytes();
// Total memory in MiB minus 2048, at least 2048.
uint32_t max_game_ram_mb(uint64_t total_memory_bytes);

// Applies the bounds of ram_mb (at most max_ram_mb), width and height, in this order.
void clamp_settings(Settings& settings, uint32_t max_ram_mb);
// Start-up repair: bounds, then every invalid value replaced by its default.
Settings normalise_settings(const Settings& loaded, uint32_t max_ram_mb);

}  // namespace zern
