/*
 * Assembles the shell's application description from build constants: window, content security
 * policy, a capability listing the allowed shell calls and openable URLs, updater settings and
 * embedded assets. Site and CDN URLs are reduced to their origins before they enter the policy and
 * the scope. plugin_configuration reshapes the updater part into nested JSON.
 */
#include "shell/app_context.h"

#include <cstdlib>

#include "build_config.h"

namespace zern::shell {

std::string url_origin(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return {};
  const auto host_end = url.find_first_of("/?#", scheme_end + 3);
  if (host_end == scheme_end + 3) return {};
  return url.substr(0, host_end);
}

nlohmann::json plugin_configuration(const ApplicationContext& context) {
  return nlohmann::json{{"updater",
                         {{"endpoints", context.updater.endpoints},
                          {"pubkey", context.updater.pubkey},
                          {"windows", {{"installMode", context.updater.windows_install_mode}}}}}};
}

ApplicationContext build_application_context() {
  const std::string site = url_origin(ZERN_SITE_URL);
  const std::string cdn = url_origin(ZERN_CDN_URL);

  ApplicationContext context;
  context.product_name = ZERN_PRODUCT_NAME;
  context.version = ZERN_VERSION;
  context.package_name = "zern-launcher";
  context.app_id = ZERN_APP_ID;
  context.window = WindowConfig{
      .label = "main",
      .url = "index.html",
      .title = "ZERN \u2014 лаунчер",
      .width = 1180,
      .height = 720,
      .min_width = 960,
      .min_height = 600,
      .decorations = false,
      .focus = false,
  };
  // If an origin comes back empty, it leaves only an extra space in img-src.
  context.content_security_policy =
      "default-src 'self'; img-src 'self' data: asset: http://asset.localhost " + cdn + " " + site +
      "; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost";
  context.capability = Capability{
      .window_label = "main",
      .shell_calls =
          {
              "plugin:app|version",
              "plugin:window|is_maximized",
              "plugin:window|minimize",
              "plugin:window|close",
              "plugin:window|toggle_maximize",
              "plugin:window|start_dragging",
              "plugin:window|start_resize_dragging",
              "plugin:dialog|open",
              "plugin:opener|open_url",
          },
      .opener_url_scope =
          {
              site,
              site + "/*",
              "http://localhost:3000",
              "http://localhost:3000/*",
              "http://127.0.0.1:3000",
              "http://127.0.0.1:3000/*",
          },
  };
  // The endpoint list holds one entry; the test build below may swap it and the key.
  context.updater = UpdaterConfig{
      .endpoints = {ZERN_UPDATE_ENDPOINT},
      .pubkey = ZERN_UPDATE_SIGNING_KEY,
      .windows_install_mode = "passive",
  };
#if ZERN_TEST_BUILD
  // Test build only: the update feed of the local fake network and the key its releases are
  // signed with, both made at test time.
  if (const char* feed = std::getenv("ZERN_TEST_UPDATE_FEED"); feed && *feed)
    context.updater.endpoints = {feed};
  // An empty variable counts as unset, so the built-in key stays.
  if (const char* key = std::getenv("ZERN_TEST_UPDATE_PUBKEY"); key && *key)
    context.updater.pubkey = key;
  // A page the embedded table does not hold: the start whose context cannot be built.
  if (const char* page = std::getenv("ZERN_TEST_PAGE"); page && *page) context.window.url = page;
#endif
  context.assets = page_assets();
  context.icons = icon_assets();
  return context;
}

}  // namespace zern::shell
