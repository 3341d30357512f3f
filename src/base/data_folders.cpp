/*
 * Derives the launcher's folders from the settings: the chosen data folder or the default root,
 * with instances/<server id> and runtime below it. The current_* variants resolve under the
 * settings lock and check the result with ensure_inside_data_root, using the effective data folder
 * as the root.
 */
#include "base/data_folders.h"

#include <string>

#include "base/paths.h"

namespace zern {

fs::path effective_data_dir(const Settings& settings) {
  if (settings.data_dir && !settings.data_dir->empty()) return fs::path(*settings.data_dir);
  return default_data_root();
}

fs::path instance_dir(const Settings& settings, std::string_view server_id) {
  return effective_data_dir(settings) / "instances" / std::string(server_id);
}

fs::path runtime_dir(const Settings& settings) {
  return effective_data_dir(settings) / "runtime";
}

Result<fs::path> current_instance_dir(Guarded<Settings>& settings, std::string_view server_id) {
  auto current = settings.lock();
  return ensure_inside_data_root(effective_data_dir(*current), instance_dir(*current, server_id));
}

Result<fs::path> current_runtime_dir(Guarded<Settings>& settings) {
  auto current = settings.lock();
  return ensure_inside_data_root(effective_data_dir(*current), runtime_dir(*current));
}

}  // namespace zern
