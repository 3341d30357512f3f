#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/settings.h"

namespace zern {

struct App;
class ShellServices;

// The `get_settings` reply: {"settings": the current record, "max_ram_mb": the memory bound}.
nlohmann::ordered_json get_settings(App& app);

// The `save_settings` command: bounds and checks the record, writes settings.json and brings
// every dependent piece of state in line (API client, stored session, report context, server
// caches; the log and the asset scope on a new data directory). Returns the record as saved.
Result<Settings> save_settings(App& app, ShellServices& shell, Settings settings);

// Lets the page's asset protocol serve the folder and everything below it. A refusal of the
// shell is logged and otherwise ignored.
void allow_asset_dir(ShellServices& shell, const std::filesystem::path& folder);

}  // namespace zern
