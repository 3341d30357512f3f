#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zern {

// Where the game's outside services live, and the knobs of the installation that tests need
// to turn. Defaults are the build settings.
struct GameServices {
  std::string mojang_meta_base;
  std::string mojang_resources_base;
  std::string forge_maven_base;
  std::string adoptium_api_base;
  // Sends the automatic error report of a failed Forge installer run: the redacted failure
  // text and the redacted installer log. Defaults to the launcher's automatic error report.
  std::function<void(const std::string& message, const std::string& extra)> report_forge_failure;

  GameServices();
};

}  // namespace zern
