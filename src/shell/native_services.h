#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/shell_services.h"
#include "shell/asset_scope.h"

namespace zern::shell {

// What the services need of the window; the main window implements it.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual bool alive() const = 0;
  // A JSON array of [event, payload] pairs, in order.
  virtual void deliver_events(const nlohmann::ordered_json& batch) = 0;
  virtual void bring_to_front() = 0;
  virtual void set_visible(bool visible) = 0;
};

// The shell as the rest of the launcher sees it. Every method may be called from any thread;
// whatever touches the window is carried over to the main thread.
class NativeServices final : public ShellServices {
 public:
  // `plugins` is the application's plug-in configuration; `quit` ends the event loop (called on
  // the main thread).
  NativeServices(AssetScope& scope, nlohmann::json plugins = nlohmann::json::object(),
                 std::function<void()> quit = {})
      : scope_(scope), plugins_(std::move(plugins)), quit_(std::move(quit)) {}

  // Main thread: the window events and window requests go to (null before it exists and
  // after it is gone).
  void attach(WindowHandle* window);

  void emit(const std::string& event, const nlohmann::ordered_json& payload) override;
  Status allow_asset_dir(const std::filesystem::path& dir) override;
  Status open_path(const std::filesystem::path& path) override;
  Status open_url(const std::string& url) override;
  void focus_main_window() override;
  void set_main_window_visible(bool visible) override;
  nlohmann::json plugin_config() const override { return plugins_; }
  void restart() override;

 private:
  void flush_events();  // main thread

  AssetScope& scope_;
  const nlohmann::json plugins_;
  const std::function<void()> quit_;
  WindowHandle* window_ = nullptr;  // main thread only
  std::mutex mutex_;
  // Events wait here in the order they were emitted until the main thread hands them to the
  // page as one batch; a single pending flush keeps game output in order.
  std::deque<std::pair<std::string, nlohmann::ordered_json>> queue_;
  bool flush_pending_ = false;
};

}  // namespace zern::shell
