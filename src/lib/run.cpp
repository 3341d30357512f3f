/*
 * Loads the settings, opens the log in the data directory, and builds App with the API base. It
 * logs the start and returns 0.
 */
#include "lib/run.h"

#include "api/http_client.h"
#include "build_config.h"
#include "lib/app.h"
#include "lib/paths.h"
#include "lib/settings.h"
#include "log/log.h"

namespace zern {

int run() {
  const auto root = default_data_root();
  Settings settings = load_startup_settings(root);
  log_settings(settings, "load");
  const auto data_dir = effective_data_dir(settings);
  (void)open_log_file(data_dir);
  std::string base = settings.api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  App app(ApiClient{base, make_default_http_client()}, data_dir, settings);
  log_settings(settings, "startup");
  write_log_line("INFO", "launcher", "start v" ZERN_VERSION);
  return 0;
}

}  // namespace zern
