#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zern {

// What the native side needs of the window shell. The shell implements it; tests use a
// recording stand-in.
class ShellServices {
 public:
  virtual ~ShellServices() = default;
  // Sends an event to the window "main"; callable from any thread.
  virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
  // Adds a folder, recursively, to what the page may load through the asset protocol.
  virtual Status allow_asset_dir(const std::filesystem::path& dir) = 0;
  // Opens a folder or file with the desktop's default application.
  virtual Status open_path(const std::filesystem::path& path) = 0;
  // Opens a URL in the desktop's browser.
  virtual Status open_url(const std::string& url) = 0;
  // Un-minimises and focuses the main window (a second start, or the game's end).
  virtual void focus_main_window() = 0;
  // Hides or shows the main window (close_on_launch).
  virtual void set_main_window_visible(bool visible) = 0;
  // The plug-in configuration of the application: the object "updater" holds the update feed's
  // "endpoints" and the bundles' signing key "pubkey".
  virtual nlohmann::json plugin_config() const { return nlohmann::json::object(); }
  // Ends the event loop; once the window is gone the process starts the launcher's executable
  // again in its place. Returns at once.
  virtual void restart() {}
};

}  // namespace zern
