#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "net/http_client.h"

namespace zern {

// GET of a JSON document from an outside service, without authorisation. A transport failure,
// a status from 400 to 599 or a body that is not JSON is a Net error.
Result<nlohmann::json> fetch_remote_json(const HttpClient& client, const std::string& url);

}  // namespace zern
