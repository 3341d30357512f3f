/*
 * Brings the launcher up on the main thread in a fixed order, and ends a start that cannot go on.
 * start_up loads the settings from the default root and takes any previous crash marker before it
 * installs the fatal-signal handlers. It then opens the log, builds the HTTP client and the report
 * context, constructs App, and binds its stored session to the API base. The panic hook goes in
 * last. Until start_up reaches that step, end_failed_start writes only to standard error.
 */
#include "app/startup.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "app/client_id.h"
#include "app/settings_file.h"
#include "auth/session.h"
#include "base/data_folders.h"
#include "base/paths.h"
#include "base/threads.h"
#include "build_config.h"
#include "crash/panic.h"
#include "log/log.h"
#include "net/api_client.h"
#include "report/reporter.h"

namespace zern {

namespace {

// The report context of the process; when it exists already only its base follows the
// settings.
void set_up_reporter(const std::filesystem::path& data_dir, const Settings& settings) {
  // When a report context already exists, only its API base changes; the client id and data
  // directory it was made with stay.
  if (reporter_context_is_set()) {
    set_reporter_api_base(settings.api_base);
    return;
  }
  std::string client_id = load_or_create_client_id(data_dir);
  (void)set_reporter_context(make_reporter_context(data_dir, client_id, settings.api_base));
}

}  // namespace

int end_failed_start(std::string_view details, std::source_location where) {
  const std::string message = fmt::format("error while running ZERN launcher: {}", details);
  // Without the hook, nothing is logged or reported and the five-second wait is skipped; the
  // stderr line below is written either way.
  if (panic_hook_installed()) {
    log_and_report_panic(panic_location(where), message);
    (void)wait_for_pending_reports(std::chrono::seconds(5));
  }
  std::fprintf(stderr, "zern-launcher: %s\n", message.c_str());
  return kFailedStartStatus;
}

StartupState start_up(const std::optional<std::string>& web_engine_line, AppSeams seams) {
  const std::filesystem::path root = default_data_root();
  // The RAM cap for the settings is derived from the total memory in the seams, so the caller
  // decides it.
  Settings settings = load_startup_settings(root, max_game_ram_mb(seams.total_memory_bytes));
  log_settings(settings, "load");
  const std::filesystem::path data_dir = effective_data_dir(settings);

  StartupState state;
  state.pending_crash = take_previous_crash(root, data_dir);
  install_alt_signal_stack();
  install_fatal_signal_handlers(root);
  ignore_sigpipe();

  // The launcher runs on without its log; its lines wait in the queue for a later open.
  if (Status opened = open_log_file(data_dir); !opened)
    std::fprintf(stderr, "zern-launcher: the launcher log cannot be opened: %s\n",
                 opened.error().display().c_str());
  ApiClient client = build_http_client(settings.api_base);
  set_up_reporter(data_dir, settings);

  state.app = std::make_unique<App>(client, data_dir, settings, std::move(seams));
  // The session is cleared only when the bind call returns true.
  if (bind_session_to_api_base(state.app->auth_state, client.base))
    clear_session(state.app->auth_state);

  log_settings(settings, "startup");
  write_log_line("INFO", "launcher", std::string("start v") + ZERN_VERSION);
  if (web_engine_line) write_log_line("INFO", "launcher", *web_engine_line);

  // Installed last, so any failure earlier in start-up reaches end_failed_start without a hook to
  // report it.
  install_panic_hook(send_panic_report);
  return state;
}

}  // namespace zern
