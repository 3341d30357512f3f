#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/shell_services.h"

namespace zern::test {

// Records what the code under test asks of the window: the events it sends, in order, the
// main window's "focus", "show" and "hide", the folders it opens or lets the page load.
// Everything succeeds unless told otherwise.
class RecordingShell final : public ShellServices {
 public:
  using Event = std::pair<std::string, nlohmann::ordered_json>;

  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard guard(mutex_);
      events_.emplace_back(event, payload);
    }
    if (on_emit) on_emit(event, payload);
  }
  Status allow_asset_dir(const std::filesystem::path& dir) override {
    std::lock_guard guard(mutex_);
    allowed_.push_back(dir);
    if (scope_error) return fail(LauncherError::message(*scope_error));
    return {};
  }
  Status open_path(const std::filesystem::path& path) override {
    std::lock_guard guard(mutex_);
    opened_.push_back(path);
    if (open_error) return fail(LauncherError::message(*open_error));
    return {};
  }
  Status open_url(const std::string& url) override {
    return on_open_url ? on_open_url(url) : Status();
  }
  nlohmann::json plugin_config() const override { return plugins; }
  void focus_main_window() override { record("focus"); }
  void set_main_window_visible(bool visible) override { record(visible ? "show" : "hide"); }

  std::vector<std::string> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  std::vector<Event> events() {
    std::lock_guard guard(mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard guard(mutex_);
    events_.clear();
  }
  std::vector<std::filesystem::path> opened() {
    std::lock_guard guard(mutex_);
    return opened_;
  }
  std::vector<std::filesystem::path> allowed() {
    std::lock_guard guard(mutex_);
    return allowed_;
  }

  // The failure texts of every open_path and every allow_asset_dir, when set.
  std::optional<std::string> open_error;
  std::optional<std::string> scope_error;
  // Plays the desktop's browser, when set.
  std::function<Status(const std::string& url)> on_open_url;
  // The application's plug-in configuration (the updater's feed and key).
  nlohmann::json plugins = nlohmann::json::object();
  // Sees each event on the emitting thread once it is recorded.
  std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> on_emit;

 private:
  void record(std::string call) {
    std::lock_guard guard(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Event> events_;
  std::vector<std::filesystem::path> opened_;
  std::vector<std::filesystem::path> allowed_;
};

}  // namespace zern::test
