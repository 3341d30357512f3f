#pragma once

#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/embedded_assets.h"

namespace zern::shell {

struct WindowConfig {
  std::string label;
  std::string url;  // relative to the page's origin
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool decorations = true;
  bool focus = true;  // take the input focus when first shown
};

// What the page of window `window_label` may call of the shell beyond its own commands.
struct Capability {
  std::string window_label;
  std::vector<std::string> shell_calls;  // "plugin:window|minimize", ...
  // Each entry is an exact URL, or a prefix followed by "*".
  std::vector<std::string> opener_url_scope;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string windows_install_mode;
};

// Everything the shell is configured with, fixed for the life of the process (only the asset
// scope grows, and that lives in the running shell, not here).
struct ApplicationContext {
  std::string product_name;
  std::string version;
  std::string package_name;
  std::string app_id;
  WindowConfig window;
  std::string content_security_policy;
  // Folders readable through the asset protocol from the start. Empty on purpose: the data
  // directory is added at run time, and the home folder as a whole is never exposed.
  std::vector<std::string> asset_scope;
  Capability capability;
  UpdaterConfig updater;
  std::span<const EmbeddedAsset> assets;
  std::span<const EmbeddedAsset> icons;
};

// No side effects; the page and icon tables are the ones compiled into the executable.
ApplicationContext build_application_context();

// The plug-in configuration as the launcher's own code reads it: {"updater": {"endpoints": […],
// "pubkey": …, "windows": {"installMode": …}}}.
nlohmann::json plugin_configuration(const ApplicationContext& context);

// "scheme://host[:port]" of a URL, or the empty string when it has none.
std::string url_origin(const std::string& url);

}  // namespace zern::shell
