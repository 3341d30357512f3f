#pragma once

#include <memory>

#include "fake_network/fake_server.h"
#include "net/http_client.h"

namespace zern::test {

// An HTTP client that trusts the test CA, so it can reach the fake network's HTTPS hosts.
inline std::shared_ptr<const HttpClient> trusting_http_client() {
  HttpClient::Options options;
  options.user_agent = "ZERN-Launcher/0.2.9";
  options.extra_ca_file = TestCa::get().ca_cert;
  return std::make_shared<const HttpClient>(options);
}

}  // namespace zern::test
