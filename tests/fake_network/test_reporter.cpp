/*
 * Sets up the process-wide error reporter for tests. The context is built only on the first call,
 * with an HTTPS client that trusts the test CA and a jumping clock. Every call, that first one
 * included, then points the reporter's API base at `net`.
 */
#include "fake_network/test_reporter.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "build_config.h"
#include "net/http_client.h"
#include "report/reporter.h"

namespace zern::test {

void use_fake_reporter(ApiNetwork& net, const std::filesystem::path& root,
                       const std::string& client_id) {
  // A later call keeps the first call's root, client_id and clock; only the base set below
  // changes.
  if (!reporter_context_is_set()) {
    ReporterContext context = make_reporter_context(root, client_id, net.url());
    context.http_factory = [] {
      HttpClient::Options options;
      options.user_agent = ZERN_USER_AGENT;
      options.extra_ca_file = TestCa::get().ca_cert;
      return std::make_shared<const HttpClient>(std::move(options));
    };
    context.clock = [] {
      static std::atomic<int> looks{0};
      return std::chrono::steady_clock::now() + std::chrono::hours(++looks);
    };
    set_reporter_context(std::move(context));
  }
  set_reporter_api_base(net.url());
}

}  // namespace zern::test
