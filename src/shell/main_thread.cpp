#include "shell/main_thread.h"

#include <glib.h>

namespace zern::shell {

void post_to_main(std::move_only_function<void()> fn) {
  GMainContext* main_context = g_main_context_default();
  if (g_main_context_is_owner(main_context)) {
    fn();
    return;
  }
  // Always a queued source, never g_main_context_invoke: that runs the function on the calling
  // thread whenever it manages to acquire the context between two turns of the loop.
  using Fn = std::move_only_function<void()>;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
  g_source_attach(source, main_context);
  g_source_unref(source);
}

}  // namespace zern::shell
