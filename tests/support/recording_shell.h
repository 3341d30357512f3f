#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell_services.h"

namespace zern::test {

// Records what the code under test asks of the main window ("focus", "show", "hide"), in order;
// everything else the shell offers succeeds and does nothing.
class RecordingShell final : public ShellServices {
 public:
  void emit(const std::string&, const nlohmann::ordered_json&) override {}
  Status allow_asset_dir(const std::filesystem::path&) override { return {}; }
  Status open_path(const std::filesystem::path&) override { return {}; }
  Status open_url(const std::string&) override { return {}; }
  void focus_main_window() override { record("focus"); }
  void set_main_window_visible(bool visible) override { record(visible ? "show" : "hide"); }

  std::vector<std::string> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard guard(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace zern::test
