/*
 * Serves the page's settings commands. get_settings answers a copy of the stored record with the
 * memory bound. save_settings bounds the record and refuses it, instead of repairing it, when any
 * value fails the checks that start-up normalisation applies, or when its file would pass the
 * settings-file ceiling. Under one process-wide lock it then writes the file and brings the
 * session, log folder, asset scope, API client, report context, stored record and server caches in
 * line with the new record.
 */
#include "app/settings_commands.h"

#include <mutex>

#include <fmt/format.h>

#include "app/app.h"
#include "app/settings_file.h"
#include "auth/session.h"
#include "base/data_folders.h"
#include "base/path_text.h"
#include "base/shell_services.h"
#include "log/log.h"
#include "report/reporter.h"

namespace zern {

namespace fs = std::filesystem;

namespace {

// Saves run one at a time, so settings.json, the record in memory and the derived state all
// come from the same save.
std::mutex g_save_lock;

}  // namespace

nlohmann::ordered_json get_settings(App& app) {
  Settings current = app.current_settings.copy();
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["settings"] = settings_to_json(current);
  reply["max_ram_mb"] = app.max_ram_mb();
  return reply;
}

void allow_asset_dir(ShellServices& shell, const fs::path& folder) {
  if (auto allowed = shell.allow_asset_dir(folder); !allowed)
    write_log_line("WARN", "assets", fmt::format("asset scope: {}", allowed.error().display()));
}

Result<Settings> save_settings(App& app, ShellServices& shell, Settings s) {
  clamp_settings(s, app.max_ram_mb());
  if (!validate_api_base(s.api_base))
    return fail(LauncherError::message(
        "Адрес API должен начинаться с https. HTTP разрешён только для локальной разработки."));
  if (s.channel != "stable" && s.channel != "beta")
    return fail(LauncherError::message("Неизвестный канал обновлений"));
  if (s.data_dir && !s.data_dir->empty() && !is_allowed_data_dir(*s.data_dir))
    return fail(LauncherError::message("Недопустимая папка игры"));
  if (s.java_path && !s.java_path->empty() && !is_valid_java_path(*s.java_path))
    return fail(LauncherError::message("Недопустимый путь к Java"));
  if (!is_allowed_jvm_args(s.jvm_args))
    return fail(LauncherError::message("Недопустимые аргументы JVM"));
  // Each option is bounded, their number is not: a record its next start could not read would
  // give every setting back its default.
  if (settings_file_bytes(s).size() > kSettingsFileCeiling) {
    Settings without_options = s;
    without_options.jvm_args.clear();
    return fail(LauncherError::message(
        settings_file_bytes(without_options).size() <= kSettingsFileCeiling
            ? "Недопустимые аргументы JVM"
            : "Настройки слишком длинные: файл настроек не может их вместить"));
  }

  // Taken only after the checks, so a refused record never waits for another save. The old base
  // and folder are read under it for the comparisons below.
  std::lock_guard saving(g_save_lock);
  std::string old_base;
  fs::path old_dir;
  {
    auto current = app.current_settings.lock();
    old_base = current->api_base;
    old_dir = effective_data_dir(*current);
  }

  // The file is written first: when that fails, nothing in memory has changed yet.
  TRY(write_settings_file(s));

  if (s.api_base != old_base) {
    clear_session(app.auth_state);
    write_log_line(
        "WARN", "settings",
        fmt::format("api_base изменён: {} -> {}; сессия и refresh очищены", old_base, s.api_base));
    auto_report_error("error", "launcher", "api_base izmenen: sesiya ochishchena");
  }

  fs::path new_dir = effective_data_dir(s);
  if (!same_path_components(new_dir, old_dir)) {
    (void)open_log_file(new_dir);
    app.auth_state.dir.set(new_dir);
    allow_asset_dir(shell, new_dir);
    write_log_line("INFO", "settings",
                   fmt::format("data_dir изменён: root={}", path_display(new_dir)));
  }

  // The session is bound to the client's own base, which build_http_client derives from the new
  // api_base.
  ApiClient client = build_http_client(s.api_base);
  (void)bind_session_to_api_base(app.auth_state, client.base);
  if (reporter_context_is_set()) set_reporter_api_base(s.api_base);
  app.api_client.set(std::move(client));
  app.current_settings.set(s);
  // The server caches are emptied after the new client and record are stored, so the entries
  // filled after this point come under the saved record.
  app.pack_latest.lock()->clear();
  app.known_servers.lock()->clear();
  log_settings(s, "save_settings");
  return s;
}

}  // namespace zern
