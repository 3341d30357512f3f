#include "net/remote_json.h"

#include <memory>

#include <fmt/format.h>

#include "net/api_client.h"

namespace zern {

Result<nlohmann::json> fetch_remote_json(const HttpClient& client, const std::string& url,
                                         const std::atomic<bool>* cancelled) {
  // The exchange only borrows the client for the length of the call.
  ApiClient borrowed{
      "", std::shared_ptr<const HttpClient>(std::shared_ptr<const HttpClient>(), &client)};
  ApiRequest request;
  request.url = url;
  request.reply_cap = kDocumentReplyCap;
  request.cancelled = cancelled;
  ApiReply reply = TRY(api_exchange(borrowed, request));
  if (reply.status >= 400 && reply.status <= 599)
    return fail(LauncherError::net(fmt::format("{}: {}", url, status_line(reply.status))));
  auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
  if (parsed.is_discarded())
    return fail(LauncherError::net(fmt::format("{}: the reply is not JSON", url)));
  return parsed;
}

}  // namespace zern
