#include "app/setup_hook.h"

#include <dlfcn.h>

#include <cstring>

#include <fmt/format.h>

#include "app/app.h"
#include "app/settings_commands.h"
#include "app/shell_services.h"
#include "base/paths.h"
#include "log/log.h"
#include "report/crash_report.h"

namespace zern {

namespace {

template <typename Fn>
void lookup(Fn& slot, const char* name) {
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

void disable_view_transitions(void* web_view) {
  disable_view_transitions_with(lookup_webkit_feature_api(), web_view);
}

void disable_view_transitions_with(const WebKitFeatureApi& api, void* web_view) {
  if (!api.web_view_get_settings) return warn_not_disabled("webkit_web_view_get_settings");
  if (!api.settings_get_all_features || !api.feature_list_get_length || !api.feature_list_get ||
      !api.feature_get_identifier || !api.settings_set_feature_enabled || !api.feature_list_unref)
    return warn_not_disabled("WebKitGTK < 2.42: no feature API");
  void* settings = api.web_view_get_settings(web_view);
  if (!settings) return warn_not_disabled("no settings");
  void* list = api.settings_get_all_features();
  if (!list) return warn_not_disabled("no feature list");
  size_t count = api.feature_list_get_length(list);
  bool found = false;
  for (size_t i = 0; i < count; ++i) {
    void* feature = api.feature_list_get(list, i);
    const char* id = feature ? api.feature_get_identifier(feature) : nullptr;
    if (id && std::strcmp(id, "ViewTransitions") == 0) {
      api.settings_set_feature_enabled(settings, feature, 0);
      found = true;
    }
  }
  api.feature_list_unref(list);
  write_log_line("INFO", "webkit",
                 found ? "ViewTransitions disabled (WebKitGTK backing-store crash workaround)"
                       : "ViewTransitions feature not present");
}

void setup_hook(ShellServices& shell, App& app, std::optional<PendingCrash> pending) {
  shell.with_main_web_view([](void* web_view) { disable_view_transitions(web_view); });
  if (pending) report_previous_crash(pending->marker_text, pending->previous_log_tail);
  {
    auto settings = app.current_settings.lock();
    allow_asset_dir(shell, effective_data_dir(*settings));
  }
}

}  // namespace zern
