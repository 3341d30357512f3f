#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/app.h"
#include "net/api_client.h"

namespace zern::test {

// What an App under test is built with: an in-memory secret store, the session's reports
// dropped, a machine with 16 GiB of memory; the launcher's own pack key and runtime steps.
AppSeams test_seams();

// The defaults with the API at `api_base` and the data directory `data_dir`.
Settings test_settings(const std::string& api_base, const std::filesystem::path& data_dir);

// An App whose data directory is `data_dir`, built with `seams`.
std::unique_ptr<App> make_test_app(ApiClient client, const std::filesystem::path& data_dir,
                                   Settings settings, AppSeams seams = test_seams());

// The same with test_settings(client.base, data_dir).
std::unique_ptr<App> make_test_app(ApiClient client, const std::filesystem::path& data_dir);

}  // namespace zern::test
