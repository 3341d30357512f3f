#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "net/api_client.h"
#include "net/http_client.h"

namespace zern {

// How one outside document is fetched; each caller keeps its own limits and log target.
struct DocumentFetch {
  size_t reply_cap = kDocumentReplyCap;
  // Zero: no limit beyond the client's.
  std::chrono::milliseconds time_limit{0};
  std::string_view log_target = "launcher";
  const std::atomic<bool>* cancelled = nullptr;
};

// What the server answered, whatever the status: what a status means is each caller's rule.
struct RemoteDocument {
  long status = 0;
  std::string body;

  // 400 to 599: the server refused or failed.
  bool failed() const { return status >= 400 && status <= 599; }
};

// GET of a document from an outside service (not the network's API): no authorisation and no
// header of our own. A transport failure or a body beyond the cap is a Net error; a set
// `cancelled` ends the request at once with Stopped.
Result<RemoteDocument> fetch_remote_document(const HttpClient& client, const std::string& url,
                                             const DocumentFetch& how = {});

// The same for a JSON document. A status from 400 to 599 or a body that is not JSON is a Net
// error too.
Result<nlohmann::json> fetch_remote_json(const HttpClient& client, const std::string& url,
                                         const std::atomic<bool>* cancelled = nullptr);

}  // namespace zern
