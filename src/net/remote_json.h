#pragma once

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "net/http_client.h"

namespace zern {

// GET of a JSON document from an outside service, without authorisation. A transport failure,
// a status from 400 to 599, a body larger than the document cap or a body that is not JSON is
// a Net error; a set `cancelled` ends the request at once with Stopped.
Result<nlohmann::json> fetch_remote_json(const HttpClient& client, const std::string& url,
                                         const std::atomic<bool>* cancelled = nullptr);

}  // namespace zern
