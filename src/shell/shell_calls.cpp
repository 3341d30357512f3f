/*
 * Carries out the page's shell calls by name and answers each through its Reply. The version and
 * URL-opening calls need no window and are handled first. Every other call requires a GtkWindow
 * and drives GTK directly, while the file dialog replies later from its response signal.
 * launch_default_for_uri is shared with NativeServices for opening paths and URLs.
 */
#include "shell/shell_calls.h"

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "base/glib.h"
#include "shell/capability.h"

namespace zern::shell {

using nlohmann::json;

namespace {

// A rejection carries its message as a JSON string, and resolved() with no argument answers null.
CommandOutcome resolved(json value = nullptr) {
  return {true, std::move(value)};
}
CommandOutcome rejected(std::string text) {
  return {false, json(std::move(text))};
}

std::optional<GdkWindowEdge> parse_edge(const json& args) {
  static constexpr std::array<std::pair<std::string_view, GdkWindowEdge>, 8> kEdges{{
      {"North", GDK_WINDOW_EDGE_NORTH},
      {"South", GDK_WINDOW_EDGE_SOUTH},
      {"East", GDK_WINDOW_EDGE_EAST},
      {"West", GDK_WINDOW_EDGE_WEST},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
      {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
  }};
  auto it = args.find("direction");
  // A missing, non-string or unknown direction gives nullopt, which run_shell_call rejects as
  // invalid arguments. Names match case-sensitively, so "north" fails.
  if (it == args.end() || !it->is_string()) return std::nullopt;
  for (const auto& [name, edge] : kEdges) {
    if (*it == name) return edge;
  }
  return std::nullopt;
}

// Where the pointer is now, in root coordinates: the page asks to move or resize while the
// button that started it is still down.
bool pointer_position(GtkWindow* window, int& x, int& y) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  // Without a display, seat or pointer there is no position to start the drag from, and the call
  // is rejected as "no pointer".
  if (!pointer) return false;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return true;
}

// Holds the chooser's reference and the pending reply from open_dialog until the response handler
// frees it.
struct DialogCall {
  GtkFileChooserNative* chooser;
  Reply reply;
  bool multiple;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Owned again here, so the call and its reply are freed when the handler returns, whatever the
  // response.
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    json paths = json::array();
    for (GSList* item = files; item; item = item->next) {
      paths.push_back(static_cast<const char*>(item->data));
    }
    g_slist_free_full(files, g_free);
    // Cancel or any response other than accept resolves with null. With multiple set, the page
    // gets an array of paths, even for a single path. Otherwise it gets the first path as a
    // string, or null when none came back.
    if (call->multiple) {
      result = std::move(paths);
    } else if (!paths.empty()) {
      result = paths.front();
    }
  }
  call->reply.send(resolved(std::move(result)));
  // Drops the reference taken by gtk_file_chooser_native_new.
  g_object_unref(call->chooser);
}

void open_dialog(GtkWindow* window, const json& args, Reply reply) {
  const json options = args.value("options", json::object());
  // A missing options value defaults to an empty object, which gives an untitled single-file
  // dialog. An options value that is present but not an object is rejected.
  if (!options.is_object()) return reply.send(rejected(invalid_args_text(reply.name())));
  auto flag = [&](const char* key) {
    auto it = options.find(key);
    // Only the boolean true sets a flag; the string "true" or the number 1 leaves it off.
    return it != options.end() && it->is_boolean() && it->get<bool>();
  };
  auto text = [&](const char* key) -> std::string {
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const bool directory = flag("directory");
  const bool multiple = flag("multiple");
  const std::string title = text("title");
  const std::string default_path = text("defaultPath");

  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), window,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  // A relative defaultPath is ignored. An existing directory becomes the folder shown, and any
  // other absolute path is preselected as the file.
  if (!default_path.empty() && g_path_is_absolute(default_path.c_str())) {
    if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), default_path.c_str());
    } else {
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), default_path.c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // The reply moves into the heap-allocated call, so this function returns unanswered and
  // on_dialog_response answers later.
  auto* call = new DialogCall{chooser, std::move(reply), multiple};
  g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

std::optional<std::string> launch_default_for_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
  // Nullopt means the launch succeeded. Otherwise this returns the GError's message, or a fixed
  // text when GLib failed without setting one.
  return error ? take_error_message(error) : "cannot open";
}

void run_shell_call(GtkWindow* gtk_window, const ApplicationContext& context,
                    const std::string& name, const json& args, Reply reply) {
  if (name == "plugin:app|version") return reply.send(resolved(context.version));
  if (name == "plugin:opener|open_url") {
    auto url = args.find("url");
    if (url == args.end() || !url->is_string()) {
      return reply.send(rejected(invalid_args_text(name)));
    }
    const std::string target = url->get<std::string>();
    // The target is checked against the capability's opener scope before anything is launched.
    if (!opener_url_allowed(context.capability, target)) {
      return reply.send(rejected("URL not allowed by the opener's scope: " + target));
    }
    if (auto error = launch_default_for_uri(target)) return reply.send(rejected(*error));
    return reply.send(resolved());
  }
  // Every call from here on needs the window.
  if (!gtk_window) return reply.send(rejected("the window is gone"));
  if (name == "plugin:window|is_maximized") {
    return reply.send(resolved(static_cast<bool>(gtk_window_is_maximized(gtk_window))));
  }
  if (name == "plugin:window|minimize") {
    gtk_window_iconify(gtk_window);
    return reply.send(resolved());
  }
  if (name == "plugin:window|close") {
    // Answer first: closing destroys the view whose page waits for the answer.
    reply.send(resolved());
    gtk_window_close(gtk_window);
    return;
  }
  if (name == "plugin:window|toggle_maximize") {
    if (gtk_window_is_maximized(gtk_window)) {
      gtk_window_unmaximize(gtk_window);
    } else {
      gtk_window_maximize(gtk_window);
    }
    return reply.send(resolved());
  }
  if (name == "plugin:window|start_dragging" || name == "plugin:window|start_resize_dragging") {
    std::optional<GdkWindowEdge> edge;
    if (name == "plugin:window|start_resize_dragging") {
      edge = parse_edge(args);
      if (!edge) return reply.send(rejected(invalid_args_text(name)));
    }
    int x = 0;
    int y = 0;
    if (!pointer_position(gtk_window, x, y)) return reply.send(rejected("no pointer"));
    if (edge) {
      // The drag is anchored at the pointer position read above, with button 1 and the current
      // time, because no GDK event comes with the call.
      gtk_window_begin_resize_drag(gtk_window, *edge, 1, x, y, GDK_CURRENT_TIME);
    } else {
      gtk_window_begin_move_drag(gtk_window, 1, x, y, GDK_CURRENT_TIME);
    }
    return reply.send(resolved());
  }
  if (name == "plugin:dialog|open") return open_dialog(gtk_window, args, std::move(reply));
  // Granted by the capability but not implemented here: still answered.
  reply.send(rejected(not_allowed_text(name)));
}

}  // namespace zern::shell
