/*
 * Fills GameServices with the build's service addresses and a Forge failure reporter that sends an
 * automatic error report; test builds then let environment variables replace each address.
 */
#include "minecraft/game_services.h"

#include <cstdlib>

#include "build_config.h"
#include "report/reporter.h"

namespace zern {

namespace {

#if ZERN_TEST_BUILD
// The window tests point a real launcher at the fake network through its environment.
void take_test_override(std::string& base, const char* variable) {
  // An unset or empty variable keeps the build default; only a non-empty value replaces it.
  const char* value = std::getenv(variable);
  if (value && *value) base = value;
}
#endif

}  // namespace

GameServices::GameServices()
    : mojang_meta_base(ZERN_MOJANG_META_BASE),
      mojang_resources_base(ZERN_MOJANG_RESOURCES_BASE),
      forge_maven_base(ZERN_FORGE_MAVEN_BASE),
      adoptium_api_base(ZERN_ADOPTIUM_API_BASE),
      report_forge_failure([](const std::string& message, const std::string& extra) {
        auto_report_error("error", "launcher", message, extra, std::nullopt);
      }) {
#if ZERN_TEST_BUILD
  take_test_override(mojang_meta_base, "ZERN_TEST_MOJANG_META_BASE");
  take_test_override(mojang_resources_base, "ZERN_TEST_MOJANG_RESOURCES_BASE");
  take_test_override(forge_maven_base, "ZERN_TEST_FORGE_MAVEN_BASE");
  take_test_override(adoptium_api_base, "ZERN_TEST_ADOPTIUM_API_BASE");
#endif
}

}  // namespace zern
