/*
 * Lets any thread use the shell, carrying everything that touches the window onto the main thread
 * with post_to_main. Emitted events queue under the mutex and reach the attached window as one
 * ordered batch. Each window request checks, when it runs, that a window is attached and alive, so
 * requests made before attach or after close do nothing.
 */
#include "shell/native_services.h"

#include <gio/gio.h>

#include "base/glib.h"
#include "base/paths.h"
#include "shell/main_thread.h"
#include "shell/shell_calls.h"
#include "update/restart.h"

namespace zern::shell {

using nlohmann::json;
using nlohmann::ordered_json;

void NativeServices::attach(WindowHandle* window) {
  window_ = window;
}

void NativeServices::emit(const std::string& event, const ordered_json& payload) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(event, payload);
    // A flush is already posted and will take this event too, so three quick emits make one post
    // and one batch of three pairs.
    if (flush_pending_) return;
    flush_pending_ = true;
  }
  post_to_main([this] { flush_events(); });
}

void NativeServices::flush_events() {
  ordered_json batch = ordered_json::array();
  {
    std::lock_guard lock(mutex_);
    // Cleared under the same lock that empties the queue, so a later emit posts a new flush
    // instead of being stranded.
    flush_pending_ = false;
    for (auto& [event, payload] : queue_)
      batch.push_back(ordered_json::array({event, std::move(payload)}));
    queue_.clear();
  }
  if (window_ && window_->alive() && !batch.empty()) window_->deliver_events(batch);
}

Status NativeServices::allow_asset_dir(const std::filesystem::path& dir) {
  return scope_.allow_dir(dir);
}

Status NativeServices::open_path(const std::filesystem::path& path) {
  GPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GCharPtr uri(g_file_get_uri(file.get()));
  if (auto error = launch_default_for_uri(uri.get())) {
    return fail(LauncherError::io("cannot open " + path_display(path) + ": " + *error));
  }
  return {};
}

Status NativeServices::open_url(const std::string& url) {
  if (auto error = launch_default_for_uri(url)) {
    return fail(LauncherError::io("cannot open the browser: " + *error));
  }
  return {};
}

void NativeServices::focus_main_window() {
  post_to_main([this] {
    if (window_ && window_->alive()) window_->bring_to_front();
  });
}

void NativeServices::restart() {
  request_restart();
  post_to_main([this] {
    if (quit_) quit_();
  });
}

void NativeServices::set_main_window_visible(bool visible) {
  post_to_main([this, visible] {
    if (window_ && window_->alive()) window_->set_visible(visible);
  });
}

}  // namespace zern::shell
