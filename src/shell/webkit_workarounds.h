#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <optional>
#include <string>

namespace zern::shell {

// The WebKitGTK feature functions, looked up at run time because WebKitGTK before 2.42 has
// none of them. Null where missing.
struct WebKitFeatureApi {
  WebKitSettings* (*web_view_get_settings)(WebKitWebView* web_view) = nullptr;
  WebKitFeatureList* (*settings_get_all_features)() = nullptr;
  gsize (*feature_list_get_length)(WebKitFeatureList* list) = nullptr;
  WebKitFeature* (*feature_list_get)(WebKitFeatureList* list, gsize index) = nullptr;
  const char* (*feature_get_identifier)(WebKitFeature* feature) = nullptr;
  void (*settings_set_feature_enabled)(WebKitSettings* settings, WebKitFeature* feature,
                                       gboolean enabled) = nullptr;
  void (*feature_list_unref)(WebKitFeatureList* list) = nullptr;
};
WebKitFeatureApi lookup_webkit_feature_api();

// Switches the feature "ViewTransitions" off for the web view: the engine's backing store
// crashes with it on. One log line says what happened.
void disable_view_transitions(WebKitWebView* web_view);
void disable_view_transitions_with(const WebKitFeatureApi& api, WebKitWebView* web_view);

// "webkitgtk {major}.{minor}.{micro}" from the WebKitGTK library in the process, or nothing
// when its version functions are not there.
std::optional<std::string> webkit_version_line();

}  // namespace zern::shell
