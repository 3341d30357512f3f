/*
 * Switches WebKitGTK's ViewTransitions feature off and reports the library's version, reaching
 * every WebKitGTK function through dlsym so the shell still runs against a library that lacks
 * them. lookup_webkit_feature_api fills a table of function pointers, and
 * disable_view_transitions_with checks that table before it calls anything;
 * disable_view_transitions does both steps in one call. Every path through the disabling ends in
 * exactly one log line.
 */
#include "shell/webkit_workarounds.h"

#include <dlfcn.h>

#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "log/log.h"

namespace zern::shell {

namespace {

template <typename Fn>
void lookup(Fn& slot, const char* name) {
  // RTLD_DEFAULT searches every object already loaded into the process; a symbol that is not there
  // leaves the slot null.
  slot = reinterpret_cast<Fn>(::dlsym(RTLD_DEFAULT, name));
}

void warn_not_disabled(std::string_view reason) {
  write_log_line("WARN", "webkit", fmt::format("ViewTransitions not disabled: {}", reason));
}

}  // namespace

WebKitFeatureApi lookup_webkit_feature_api() {
  WebKitFeatureApi api;
  lookup(api.web_view_get_settings, "webkit_web_view_get_settings");
  lookup(api.settings_get_all_features, "webkit_settings_get_all_features");
  lookup(api.feature_list_get_length, "webkit_feature_list_get_length");
  lookup(api.feature_list_get, "webkit_feature_list_get");
  lookup(api.feature_get_identifier, "webkit_feature_get_identifier");
  lookup(api.settings_set_feature_enabled, "webkit_settings_set_feature_enabled");
  lookup(api.feature_list_unref, "webkit_feature_list_unref");
  return api;
}

void disable_view_transitions(WebKitWebView* web_view) {
  disable_view_transitions_with(lookup_webkit_feature_api(), web_view);
}

void disable_view_transitions_with(const WebKitFeatureApi& api, WebKitWebView* web_view) {
  // Each missing piece returns after a WARN line, so nothing is ever called through a null
  // pointer.
  if (!api.web_view_get_settings) return warn_not_disabled("webkit_web_view_get_settings");
  if (!api.settings_get_all_features || !api.feature_list_get_length || !api.feature_list_get ||
      !api.feature_get_identifier || !api.settings_set_feature_enabled || !api.feature_list_unref)
    return warn_not_disabled("WebKitGTK < 2.42: no feature API");
  WebKitSettings* settings = api.web_view_get_settings(web_view);
  if (!settings) return warn_not_disabled("no settings");
  WebKitFeatureList* list = api.settings_get_all_features();
  if (!list) return warn_not_disabled("no feature list");
  gsize count = api.feature_list_get_length(list);
  bool found = false;
  // The loop runs to the end rather than stopping at the first match, so every entry with that
  // identifier is switched off; null entries and entries without an identifier are skipped.
  for (gsize i = 0; i < count; ++i) {
    WebKitFeature* feature = api.feature_list_get(list, i);
    const char* id = feature ? api.feature_get_identifier(feature) : nullptr;
    if (id && std::strcmp(id, "ViewTransitions") == 0) {
      api.settings_set_feature_enabled(settings, feature, FALSE);
      found = true;
    }
  }
  // The list is released on both outcomes, found or not.
  api.feature_list_unref(list);
  write_log_line("INFO", "webkit",
                 found ? "ViewTransitions disabled (WebKitGTK backing-store crash workaround)"
                       : "ViewTransitions feature not present");
}

std::optional<std::string> webkit_version_line() {
  using VersionFn = unsigned (*)();
  VersionFn major = nullptr, minor = nullptr, micro = nullptr;
  lookup(major, "webkit_get_major_version");
  lookup(minor, "webkit_get_minor_version");
  lookup(micro, "webkit_get_micro_version");
  // All three functions must be present; if any one is missing, the result is nothing rather than
  // a partial version.
  if (!major || !minor || !micro) return std::nullopt;
  return fmt::format("webkitgtk {}.{}.{}", major(), minor(), micro());
}

}  // namespace zern::shell
