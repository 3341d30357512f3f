#include "shell/main_window.h"

#include <memory>
#include <string>

#include "base/glib.h"
#include "build_config.h"
#include "log/log.h"
#include "shell/capability.h"
#include "shell/page_scheme.h"
#include "shell/shell_calls.h"

namespace zern::shell {

using nlohmann::json;

namespace {

constexpr char kChannelName[] = "zern";
// The window's own events, as the page's bridge listens to them.
constexpr char kResizedEvent[] = "zern://resize";
constexpr char kFocusEvent[] = "zern://focus";

// Holds one reference to the view a reply goes back to: the window may be gone by the time a
// long command answers, and the reply then goes nowhere.
class ViewRef {
 public:
  explicit ViewRef(WebKitWebView* view) : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {}
  ViewRef(const ViewRef&) = delete;
  ViewRef& operator=(const ViewRef&) = delete;
  ~ViewRef() { g_object_unref(view_); }
  WebKitWebView* get() const { return view_; }

 private:
  WebKitWebView* view_;
};

// The page's id of a call: a text it chose, or empty when the message carries none.
std::string call_id(JSCValue* message) {
  if (!jsc_value_is_object(message)) return {};
  JSCValue* id = jsc_value_object_get_property(message, "id");
  std::string text;
  if (jsc_value_is_string(id)) {
    GCharPtr chars(jsc_value_to_string(id));
    if (chars) text = chars.get();
  }
  g_object_unref(id);
  return text;
}

// The reply crosses as one JSON text that the page parses itself: an object handed over as a
// script value loses its member order on the way, and the page relies on the declared order of
// records (settings, users, servers).
std::string to_wire(const CommandOutcome& outcome) {
  using nlohmann::ordered_json;
  const ordered_json wire = outcome.ok ? ordered_json{{"ok", true}, {"value", outcome.value}}
                                       : ordered_json{{"ok", false}, {"error", outcome.value}};
  // Game output and file names may hold invalid UTF-8; the page still gets a valid string.
  return wire.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

GdkPixbuf* load_window_icon(const ApplicationContext& context) {
  const EmbeddedAsset* asset = find_embedded_asset(context.icons, "/icon.png");
  if (!asset) return nullptr;
  auto png = decompress_asset(*asset);
  if (!png) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    if (icon) g_object_ref(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

void open_in_browser(const std::string& uri) {
  if (auto error = launch_default_for_uri(uri)) {
    write_log_line("WARN", "launcher", "cannot open link: " + *error);
  }
}

}  // namespace

MainWindow::MainWindow(GtkApplication* application, WebKitWebContext* web_context,
                       const ApplicationContext& context, CommandChannel& channel,
                       bool controlled_by_automation)
    : context_(context), channel_(channel) {
  const WindowConfig& config = context.window;
  window_ = GTK_WINDOW(gtk_application_window_new(application));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_focus_on_map(window_, config.focus);
  if (GdkPixbuf* icon = load_window_icon(context)) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, kChannelName);
  g_signal_connect(content, "script-message-received::zern", G_CALLBACK(on_script_message), this);
#if ZERN_TEST_BUILD
  if (controlled_by_automation) {
    // The tests fail on any content-security-policy violation of the page, from its first
    // moment on: the page records them where WebDriver can read them.
    WebKitUserScript* recorder = webkit_user_script_new(
        "window.__zernCspViolations = [];"
        "document.addEventListener('securitypolicyviolation', (e) =>"
        "  window.__zernCspViolations.push(e.violatedDirective + ' ' + e.blockedURI));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr);
    webkit_user_content_manager_add_script(content, recorder);
    webkit_user_script_unref(recorder);
  }
#endif

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                   content, "is-controlled-by-automation", controlled_by_automation, nullptr));
  g_object_unref(content);  // the view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is flat layers and a few small canvases, which the CPU paints cheaply. The
  // accelerated path costs far more where no GPU does the work (a software GL renderer keeps
  // an idle animated home screen near a whole core instead of a few percent).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_change), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_change), this);
  // The engine stops painting and the page's animations only for a minimised window; one that
  // another window covers whole (the game at full screen) is told the same way.
  gtk_widget_add_events(GTK_WIDGET(window_), GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(window_, "visibility-notify-event", G_CALLBACK(on_visibility), this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, page_url(context).c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
}

void MainWindow::deliver_events(const nlohmann::ordered_json& batch) {
  if (!view_) return;
  const std::string script =
      "window.__zernEvents && window.__zernEvents(" +
      batch.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void MainWindow::send_window_event(const char* name, nlohmann::ordered_json payload) {
  deliver_events(nlohmann::ordered_json::array({nlohmann::ordered_json::array({name, payload})}));
}

gboolean MainWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // Moves configure the window too; only a new size is a resize.
  if (event->width != window->last_width_ || event->height != window->last_height_) {
    window->last_width_ = event->width;
    window->last_height_ = event->height;
    window->send_window_event(kResizedEvent, {{"width", event->width}, {"height", event->height}});
  }
  return FALSE;
}

gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  // A window manager may report the maximised state after the new size: the page re-reads the
  // state on every resize event, so a change of it counts as one.
  constexpr auto kSized = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
  if (event->changed_mask & kSized) {
    auto* window = static_cast<MainWindow*>(self);
    window->send_window_event(kResizedEvent,
                              {{"width", window->last_width_}, {"height", window->last_height_}});
  }
  return FALSE;
}

gboolean MainWindow::on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  if (!window->view_) return FALSE;
  // Unmapped, the view counts as not visible: the page's document is hidden and nothing is
  // painted until a part of the window shows again. Its visible flag and its place in the
  // window (size, focus) stay as they are.
  gtk_widget_set_child_visible(GTK_WIDGET(window->view_),
                               event->state != GDK_VISIBILITY_FULLY_OBSCURED);
  return FALSE;
}

gboolean MainWindow::on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer self) {
  static_cast<MainWindow*>(self)->send_window_event(kFocusEvent, event->in != 0);
  return FALSE;
}

void MainWindow::bring_to_front() {
  if (!window_) return;
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void MainWindow::set_visible(bool visible) {
  if (!window_) return;
  if (visible) {
    gtk_widget_show(GTK_WIDGET(window_));
  } else {
    gtk_widget_hide(GTK_WIDGET(window_));
  }
}

void MainWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                   gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!window->view_) return;
  // Replies go back as a script run in the page, as events do, and never as script values made
  // on this side: a second script engine in this process next to the one the web view keeps
  // for its messages (and drops and makes again on its own schedule) corrupts the heap.
  //
  // Only the page served from the embedded assets may call; every frame is held to that
  // origin by the navigation policy below, so a foreign document never gets this far.
  const char* uri = webkit_web_view_get_uri(window->view_);
  const std::string id = call_id(value);
  if (!uri || !is_page_uri(uri) || id.empty()) {
    write_log_line("WARN", "launcher", "a message that is not the page's call was dropped");
    return;
  }
  auto view = std::make_unique<ViewRef>(window->view_);
  Reply::Send send = [view = std::move(view), id](CommandOutcome outcome) {
    const std::string script = "window.__zernReply && window.__zernReply(" +
                               json(id).dump(-1, ' ', false, json::error_handler_t::replace) +
                               ", " + json(to_wire(outcome)).dump() + ")";
    webkit_web_view_evaluate_javascript(view->get(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  };
  GCharPtr message(jsc_value_is_object(value) ? jsc_value_to_json(value, 0) : nullptr);
  window->channel_.handle(message ? message.get() : "", std::move(send));
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* window = static_cast<MainWindow*>(self);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Nothing but the page itself is ever shown in the window; links of the maker's site go to
  // the desktop's browser, everything else nowhere.
  webkit_policy_decision_ignore(decision);
  const bool link =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (link && opener_url_allowed(window->context_.capability, target)) {
    open_in_browser(target);
  } else if (!target.empty() && target != "about:blank") {
    write_log_line("WARN", "launcher", "navigation refused: " + target);
  }
  return TRUE;
}

GtkWidget* MainWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no second window, ever
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) write_log_line("INFO", "webkit", "page loaded");
}

gboolean MainWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error,
                                    gpointer) {
  // Refused navigations end here too; only our own page failing is worth a line.
  if (uri && is_page_uri(uri) && error) {
    write_log_line("ERROR", "webkit", std::string("page failed to load: ") + error->message);
  }
  return FALSE;
}

void MainWindow::on_view_close(WebKitWebView*, gpointer self) {
  // The view asks to be closed (a WebDriver session ending): the window goes with it.
  auto* window = static_cast<MainWindow*>(self);
  if (window->window_) gtk_widget_destroy(GTK_WIDGET(window->window_));
}

void MainWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  window->window_ = nullptr;
  window->view_ = nullptr;
}

gboolean MainWindow::on_web_process_terminated(WebKitWebView*,
                                               WebKitWebProcessTerminationReason reason, gpointer) {
  write_log_line("ERROR", "webkit",
                 "web process terminated (" + std::to_string(static_cast<int>(reason)) + ")");
  return FALSE;
}

}  // namespace zern::shell
