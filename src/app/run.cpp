/*
 * Starts the launcher process. run installs the console log writer. In builds with the window
 * library, the window first reports whether another instance is already running, before start_up
 * touches the disk. start_up loads the settings, takes any previous crash record, installs signal
 * handling, opens the log, and builds the HTTP client, the reporter and the App, returning them in
 * a StartupState. The window then runs with a setup hook that receives the App and the pending
 * crash.
 */
#include "app/run.h"

#include <dlfcn.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "app/app.h"
#include "app/client_id.h"
#include "app/settings.h"
#include "app/setup_hook.h"
#include "auth/session.h"
#include "base/paths.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "build_config.h"
#include "crash/panic.h"
#include "log/log.h"
#include "net/api_client.h"
#include "report/reporter.h"

// The build defines ZERN_HAS_SHELL where the window library is linked into the launcher.
#if defined(ZERN_HAS_SHELL) && ZERN_HAS_SHELL
#include "shell/application.h"
#define ZERN_RUN_WITH_WINDOW 1
#endif

namespace zern {

namespace {

// Set by install_console_sink before the writer is registered, and read by console_writer for
// every message.
bool g_colours = true;

const char* level_name(GLogLevelFlags level) {
  if (level & G_LOG_LEVEL_ERROR) return "ERROR";
  if (level & G_LOG_LEVEL_CRITICAL) return "CRITICAL";
  if (level & G_LOG_LEVEL_WARNING) return "WARN";
  if (level & G_LOG_LEVEL_MESSAGE) return "MESSAGE";
  if (level & G_LOG_LEVEL_INFO) return "INFO";
  return "DEBUG";
}

const char* level_colour(GLogLevelFlags level) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return "\x1b[31m";
  if (level & G_LOG_LEVEL_WARNING) return "\x1b[33m";
  return "\x1b[32m";
}

GLogWriterOutput console_writer(GLogLevelFlags level, const GLogField* fields, gsize count,
                                gpointer) {
  if ((level & G_LOG_LEVEL_MASK) == G_LOG_LEVEL_DEBUG) return G_LOG_WRITER_HANDLED;
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    std::string_view key = fields[i].key;
    auto value = [&]() -> std::string_view {
      if (!fields[i].value) return {};
      if (fields[i].length < 0) return static_cast<const char*>(fields[i].value);
      return {static_cast<const char*>(fields[i].value), static_cast<size_t>(fields[i].length)};
    };
    if (key == "GLIB_DOMAIN") domain = value();
    if (key == "MESSAGE") message = value();
  }
  // A missing domain prints as "-", so every line keeps the same four parts.
  std::string line =
      g_colours ? fmt::format("{} {}{:>5}\x1b[0m {}: {}\n", log_timestamp(), level_colour(level),
                              level_name(level), domain.empty() ? "-" : domain, message)
                : fmt::format("{} {:>5} {}: {}\n", log_timestamp(), level_name(level),
                              domain.empty() ? "-" : domain, message);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return G_LOG_WRITER_HANDLED;
}

// The report context of the process; when it exists already only its base follows the
// settings.
void set_up_reporter(const std::filesystem::path& data_dir, const Settings& settings) {
  // Only the API base follows later settings; the client id and data directory from the first
  // setup stay.
  if (reporter_context_is_set()) {
    set_reporter_api_base(settings.api_base);
    return;
  }
  // The id is read or created only the first time, and a failed set_reporter_context is ignored.
  std::string client_id = load_or_create_client_id(data_dir);
  (void)set_reporter_context(make_reporter_context(data_dir, client_id, settings.api_base));
}

}  // namespace

bool console_colours_enabled() {
  const char* value = std::getenv("NO_COLOR");
  return !value || *value == '\0' || !is_valid_utf8(value);
}

void install_console_sink() {
  g_colours = console_colours_enabled();
  g_log_set_writer_func(console_writer, nullptr, nullptr);
}

std::optional<std::string> webkit_version_line() {
  using VersionFn = unsigned (*)();
  // The symbols are looked up at run time across the loaded objects, so no link-time WebKit
  // dependency is needed. Any missing symbol gives nullopt and no version line.
  auto major = reinterpret_cast<VersionFn>(::dlsym(RTLD_DEFAULT, "webkit_get_major_version"));
  auto minor = reinterpret_cast<VersionFn>(::dlsym(RTLD_DEFAULT, "webkit_get_minor_version"));
  auto micro = reinterpret_cast<VersionFn>(::dlsym(RTLD_DEFAULT, "webkit_get_micro_version"));
  if (!major || !minor || !micro) return std::nullopt;
  return fmt::format("webkitgtk {}.{}.{}", major(), minor(), micro());
}

StartupState start_up() {
  const std::filesystem::path root = default_data_root();
  Settings settings = load_startup_settings(root);
  log_settings(settings, "load");
  const std::filesystem::path data_dir = effective_data_dir(settings);

  StartupState state;
  // The previous run's crash record is taken before this process installs its own fatal signal
  // handlers.
  state.pending_crash = take_previous_crash(root, data_dir);
  install_alt_signal_stack();
  install_fatal_signal_handlers(root);
  ignore_sigpipe();

  (void)open_log_file(data_dir);
  ApiClient client = build_http_client(settings.api_base);
  set_up_reporter(data_dir, settings);

  state.app = std::make_unique<App>(client, data_dir, settings);
  // When binding the session to the client's API base returns true, the stored session is cleared.
  if (bind_session_to_api_base(state.app->auth_state, client.base))
    clear_session(state.app->auth_state);

  log_settings(settings, "startup");
  write_log_line("INFO", "launcher", "start v" ZERN_VERSION);
  if (auto webkit = webkit_version_line()) write_log_line("INFO", "launcher", *webkit);

  // Installed last, after the log file and the reporter are set up.
  install_panic_hook();
  return state;
}

int run() {
  // SIGPIPE is ignored here as well because a second instance returns before start_up, which also
  // ignores it.
  ignore_sigpipe();
  install_console_sink();
#ifdef ZERN_RUN_WITH_WINDOW
  // Decided before anything on disk is touched: a second start must leave the running
  // instance's settings, crash marker and log alone.
  shell::Application window;
  if (window.is_remote()) return 0;
  StartupState state = start_up();
  App& app = *state.app;
  // state lives until run returns, so the App reference the hook captures stays valid while the
  // window runs. The lambda is mutable so the pending crash can be moved into setup_hook.
  return window.run(app,
                    [&app, pending = std::move(state.pending_crash)](ShellServices& shell) mutable {
                      setup_hook(shell, app, std::move(pending));
                    });
#else
  std::fputs("ZERN launcher: this build has no window\n", stderr);
  return 1;
#endif
}

}  // namespace zern
