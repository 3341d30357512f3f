/*
 * Owns the one GTK application of the process, from registering its id to the end of its event
 * loop. The constructor either forwards a second start to the running instance (remote) or builds
 * the ApplicationContext on a separate thread. run then creates the NativeServices and a
 * CommandChannel that routes commands to run_command and shell calls to run_shell_call, and runs
 * the loop. The first activation makes the web context and the MainWindow and runs the setup hook
 * once. The GLib callbacks all get the address of one State, so it must outlive the loop.
 */
#include "shell/application.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "app/commands.h"
#include "app/startup.h"
#include "base/glib.h"
#include "base/paths.h"
#include "base/threads.h"
#include "build_config.h"
#include "shell/app_context.h"
#include "shell/asset_scope.h"
#include "shell/command_channel.h"
#include "shell/main_window.h"
#include "shell/native_services.h"
#include "shell/page_scheme.h"
#include "shell/shell_calls.h"
#include "shell/webkit_workarounds.h"

namespace zern::shell {

// Heap-allocated through state_, so its address stays fixed while signal handlers and the
// channel's lambda hold it; window, channel and services stay null until run and on_activate fill
// them.
struct Application::State {
  GtkApplication* gtk = nullptr;
  bool remote = false;
  std::optional<std::string> start_error;
  std::optional<ApplicationContext> context;
  AssetScope scope;
  std::unique_ptr<NativeServices> services;
  std::unique_ptr<CommandChannel> channel;
  std::unique_ptr<MainWindow> window;
  WebKitWebContext* web_context = nullptr;
  std::function<void(ShellServices&)> setup_hook;
  bool automation = false;
};

namespace {

#if ZERN_TEST_BUILD
// Test build only: WebKitWebDriver drives the real window. It starts the launcher with the
// address of its inspector server in WEBKIT_INSPECTOR_SERVER; only then is the view made
// controllable, and the session gets the one main view.
bool automation_requested() {
  return g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
}

// Hands the session the existing main view while the window is alive, and null otherwise; no new
// view is ever made for WebDriver.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* state = static_cast<Application::State*>(data);
  return state->window && state->window->alive() ? state->window->view() : nullptr;
}

// The local reference to the info is dropped right after it is set on the session; this session's
// create-web-view requests are then answered from the same State.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, ZERN_PRODUCT_NAME);
  webkit_application_info_set_version(info, ZERN_VERSION_MAJOR, ZERN_VERSION_MINOR,
                                      ZERN_VERSION_PATCH);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}
#endif

// After the unref, only the web context's reference to the data manager remains. The schemes are
// registered here, before any view of this context loads a page.
WebKitWebContext* make_web_context(Application::State& state) {
  // The page's local storage and the engine's caches stay under the launcher's data root.
  const auto base = default_data_root() / "webview";
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                      "base-cache-directory", (base / "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  register_schemes(context, *state.context, state.scope);
#if ZERN_TEST_BUILD
  if (state.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &state);
  }
#endif
  return context;
}

void on_activate(GtkApplication* gtk, gpointer data) {
  auto& state = *static_cast<Application::State*>(data);
  if (state.window) {
    // A second start of the launcher: bring the one window to the front.
    if (state.window->alive()) state.window->bring_to_front();
    return;
  }
  if (!state.web_context) state.web_context = make_web_context(state);
  state.window = std::make_unique<MainWindow>(gtk, state.web_context, *state.context,
                                              *state.channel, state.automation);
  state.services->attach(state.window.get());
  disable_view_transitions(state.window->view());
  if (state.setup_hook) {
    // Moved out and cleared before the call, so the hook runs at most once even if it triggers
    // another activation.
    auto hook = std::move(state.setup_hook);
    state.setup_hook = nullptr;
    hook(*state.services);
  }
}

// 8u << 20 gives the builder an 8 MiB stack. A thread that cannot start, panics or leaves no
// result fails the build, and so does a start page missing from the table: window.url "index.html"
// is looked up as "/index.html".
Result<ApplicationContext> build_context_on_own_thread() {
  std::optional<ApplicationContext> built;
  const ThreadRun run =
      run_on_thread_with_stack(8u << 20, [&built] { built = build_application_context(); });
  if (run == ThreadRun::NotStarted) {
    return fail(LauncherError::message("cannot start the thread that builds the application"));
  }
  if (run == ThreadRun::Panicked || !built) {
    return fail(LauncherError::message("building the application context failed"));
  }
  if (!find_embedded_asset(built->assets, "/" + built->window.url)) {
    return fail(LauncherError::message("the embedded page has no " + built->window.url));
  }
  return std::move(*built);
}

}  // namespace

Application::Application() : state_(std::make_unique<State>()) {
  g_set_prgname("zern-launcher");
  g_set_application_name(ZERN_PRODUCT_NAME);
  state_->gtk = gtk_application_new(ZERN_APP_ID, G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(state_->gtk), nullptr, &error)) {
    state_->start_error = "cannot register the application: " + take_error_message(error);
    return;
  }
  // A remote instance runs the loop only to forward its activation to the holder of the id. It
  // builds no context, so start_error stays empty and run returns 0.
  state_->remote = g_application_get_is_remote(G_APPLICATION(state_->gtk));
  if (state_->remote) {
    // Asks the running instance to show its window, and waits until the request is sent.
    g_application_run(G_APPLICATION(state_->gtk), 0, nullptr);
    return;
  }
  auto context = build_context_on_own_thread();
  if (!context) {
    state_->start_error = context.error().display();
    return;
  }
  state_->context = std::move(*context);
}

// The window is destroyed while the services still exist. The services then go before the web
// context, and the GTK application is released last.
Application::~Application() {
  if (state_->window && state_->window->alive()) {
    gtk_widget_destroy(GTK_WIDGET(state_->window->window()));
  }
  state_->services.reset();
  if (state_->web_context) g_object_unref(state_->web_context);
  g_object_unref(state_->gtk);
}

bool Application::is_remote() const {
  return state_->remote;
}

void Application::leave_single_instance() {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(state_->gtk));
  // Without a bus there is no name to release, and a remote process never owned it. The reply is
  // fetched only to be freed, and a failure is ignored.
  if (!bus || state_->remote) return;
  // Synchronously, so the name is free before this process starts its successor.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", ZERN_APP_ID), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

std::optional<std::string> Application::start_error() const {
  return state_->start_error;
}

int Application::run(App& app, ThreadOwner& tasks, std::function<void(ShellServices&)> setup_hook) {
  State& state = *state_;
  if (state.remote) return 0;
  if (state.start_error) return end_failed_start(*state.start_error);
#if ZERN_TEST_BUILD
  state.automation = automation_requested();
#endif

  state.services = std::make_unique<NativeServices>(
      state.scope, plugin_configuration(*state.context),
      [gtk = state.gtk] { g_application_quit(G_APPLICATION(gtk)); });
  NativeServices* services = state.services.get();

  CommandBackend backend{
      .run_on = [](std::string_view name) -> std::optional<RunOn> {
        const auto thread = command_thread(name);
        if (!thread) return std::nullopt;
        return *thread == CommandThread::Main ? RunOn::MainThread : RunOn::OwnThread;
      },
      .run =
          [&app, services, &tasks](std::string_view name, const nlohmann::json& args) {
            return run_command(app, *services, tasks, name, args);
          },
  };
  state.channel = std::make_unique<CommandChannel>(
      state.context->capability, std::move(backend),
      [&state](const std::string& name, const nlohmann::json& args, Reply reply) {
        // A shell call that arrives after the window was destroyed is rejected at once instead of
        // touching a dead GtkWindow.
        if (!state.window || !state.window->alive()) {
          return reply.send({false, nlohmann::json("the window is gone")});
        }
        run_shell_call(state.window->window(), *state.context, name, args, std::move(reply));
      },
      tasks);
  state.setup_hook = std::move(setup_hook);

  g_signal_connect(state.gtk, "activate", G_CALLBACK(on_activate), &state);
  const int status = g_application_run(G_APPLICATION(state.gtk), 0, nullptr);
  // Detached after the loop, so the services no longer reach a window that is gone or about to be
  // destroyed by the destructor.
  state.services->attach(nullptr);
  return status;
}

}  // namespace zern::shell
