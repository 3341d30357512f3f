#pragma once

#include <optional>

#include "crash/crash_marker.h"

namespace zern {

struct App;
class ShellServices;

// Runs once on the main thread when the window "main" exists: the WebKit workaround on its web
// view, the notice of the previous run's native crash, and the data directory added to what
// the page may load. Never fails.
void setup_hook(ShellServices& shell, App& app, std::optional<PendingCrash> pending);

// The WebKitGTK feature functions, looked up at run time because WebKitGTK before 2.42 has
// none of them. Null where missing.
struct WebKitFeatureApi {
  void* (*web_view_get_settings)(void* web_view) = nullptr;
  void* (*settings_get_all_features)() = nullptr;
  size_t (*feature_list_get_length)(void* list) = nullptr;
  void* (*feature_list_get)(void* list, size_t index) = nullptr;
  const char* (*feature_get_identifier)(void* feature) = nullptr;
  void (*settings_set_feature_enabled)(void* settings, void* feature, int enabled) = nullptr;
  void (*feature_list_unref)(void* list) = nullptr;
};
WebKitFeatureApi lookup_webkit_feature_api();

// Switches the feature "ViewTransitions" off for the web view (a WebKitWebView, borrowed): the
// engine's backing store crashes with it on. One log line says what happened.
void disable_view_transitions(void* web_view);
void disable_view_transitions_with(const WebKitFeatureApi& api, void* web_view);

}  // namespace zern
