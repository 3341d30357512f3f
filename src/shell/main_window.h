#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "shell/app_context.h"
#include "shell/command_channel.h"
#include "shell/native_services.h"

namespace zern::shell {

// The one window ("main") with its web view showing the embedded page. Main thread only.
class MainWindow final : public WindowHandle {
 public:
  // `controlled_by_automation` is for the test build's WebDriver sessions only.
  MainWindow(GtkApplication* application, WebKitWebContext* web_context,
             const ApplicationContext& context, CommandChannel& channel,
             bool controlled_by_automation);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // False once the window has been destroyed (closed).
  bool alive() const override { return window_ != nullptr; }

  // Hands a batch of [event, payload] pairs to the page's listeners, in order.
  void deliver_events(const nlohmann::ordered_json& batch) override;
  // Restores the window if it is minimised, then raises and focuses it.
  void bring_to_front() override;
  void set_visible(bool visible) override;

 private:
  static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                                gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, const char* uri,
                                 GError* error, gpointer self);
  static void on_view_close(WebKitWebView* view, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static gboolean on_focus_change(GtkWidget* widget, GdkEventFocus* event, gpointer self);
  static gboolean on_visibility(GtkWidget* widget, GdkEventVisibility* event, gpointer self);
  // A window event of the shell itself, straight to the page.
  void send_window_event(const char* name, nlohmann::ordered_json payload);
  static gboolean on_web_process_terminated(WebKitWebView* view,
                                            WebKitWebProcessTerminationReason reason,
                                            gpointer self);

  const ApplicationContext& context_;
  CommandChannel& channel_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int last_width_ = 0;
  int last_height_ = 0;
};

}  // namespace zern::shell
