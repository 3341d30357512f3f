#include "net/remote_json.h"

#include <memory>

#include <fmt/format.h>

namespace zern {

Result<RemoteDocument> fetch_remote_document(const HttpClient& client, const std::string& url,
                                             const DocumentFetch& how) {
  // The exchange only borrows the client for the length of the call; with no base, only its
  // transport, cap and cancel rules apply, no Problem bodies.
  ApiClient borrowed{
      "", std::shared_ptr<const HttpClient>(std::shared_ptr<const HttpClient>(), &client)};
  ApiRequest request;
  request.url = url;
  request.reply_cap = how.reply_cap;
  request.time_limit = how.time_limit;
  request.log_target = how.log_target;
  request.cancelled = how.cancelled;
  ApiReply reply = TRY(api_exchange(borrowed, request));
  return RemoteDocument{reply.status, std::move(reply.body)};
}

Result<nlohmann::json> fetch_remote_json(const HttpClient& client, const std::string& url,
                                         const std::atomic<bool>* cancelled) {
  RemoteDocument document =
      TRY(fetch_remote_document(client, url, DocumentFetch{.cancelled = cancelled}));
  if (document.failed())
    return fail(LauncherError::net(fmt::format("{}: {}", url, status_line(document.status))));
  auto parsed = nlohmann::json::parse(document.body, nullptr, false);
  if (parsed.is_discarded())
    return fail(LauncherError::net(fmt::format("{}: the reply is not JSON", url)));
  return parsed;
}

}  // namespace zern
