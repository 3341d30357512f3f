#pragma once

#include <memory>
#include <string>

#include "api/http_client.h"

namespace zern {

// The API base (without a trailing "/") and the shared HTTP client. Copies share the client.
struct ApiClient {
  std::string base;
  std::shared_ptr<const HttpClient> http;
};

}  // namespace zern
