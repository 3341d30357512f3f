// The baseline of the window benchmark: the least a WebKitGTK program does to show the same
// page from a custom scheme. Prints "loaded" when the page's load has finished.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "shell/embedded_assets.h"

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const auto* asset = zern::shell::find_embedded_asset(zern::shell::page_assets(), path);
  // Starts as a failure, so a missing asset and a failed decompression both reach the same
  // not-found reply.
  zern::Result<std::string> bytes = zern::fail(zern::LauncherError::io("not found"));
  if (asset) bytes = zern::shell::decompress_asset(*asset);
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The type comes from the extension only; a path like "/font.woff2" is sent as
  // application/octet-stream.
  const char* type = path.ends_with(".html")  ? "text/html"
                     : path.ends_with(".js")  ? "text/javascript"
                     : path.ends_with(".css") ? "text/css"
                                              : "application/octet-stream";
  // The bytes are copied because `bytes` is destroyed when serve returns; the stream frees its
  // copy with g_free.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      g_memdup2(bytes->data(), bytes->size()), static_cast<gssize>(bytes->size()), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()), type);
  g_object_unref(stream);
}

// Runs for each load event; only the finish prints, and the flush lets the benchmark see "loaded"
// at once through a pipe or file.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::puts("loaded");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  // The scheme is registered on the default context before the view is made from it, so the first
  // load goes through serve.
  webkit_web_context_register_uri_scheme(context, "zern", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 720);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "zern://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
