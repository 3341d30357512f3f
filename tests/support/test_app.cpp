/*
 * Builds App objects for tests from an API client, a data directory, settings and seams; the seams
 * keep secrets in memory, drop auth reports and report a fixed memory size, and the short
 * make_test_app overload derives the settings from the client so both point at the same API.
 */
#include "support/test_app.h"

#include "auth/secret_store.h"

namespace zern::test {

AppSeams test_seams() {
  AppSeams seams;
  seams.secrets = std::make_shared<MemorySecretStore>();
  seams.auth_report = [](const std::string&) {};
  // 16 shifted left by 30 is 16 GiB, so memory-dependent defaults come out the same on every
  // machine.
  seams.total_memory_bytes = uint64_t{16} << 30;
  return seams;
}

Settings test_settings(const std::string& api_base, const std::filesystem::path& data_dir) {
  Settings settings = default_settings();
  settings.api_base = api_base;
  settings.data_dir = data_dir.string();
  return settings;
}

std::unique_ptr<App> make_test_app(ApiClient client, const std::filesystem::path& data_dir,
                                   Settings settings, AppSeams seams) {
  return std::make_unique<App>(std::move(client), data_dir, std::move(settings), std::move(seams));
}

std::unique_ptr<App> make_test_app(ApiClient client, const std::filesystem::path& data_dir) {
  // The settings take their API base from the client itself, so the App's settings and its client
  // name the same host.
  Settings settings = test_settings(client.base, data_dir);
  return make_test_app(std::move(client), data_dir, std::move(settings));
}

}  // namespace zern::test
