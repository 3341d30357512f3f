/*
 * Sends a bug report to the feedback endpoint in one of two forms: a multipart form with the
 * player's token, the text, an optional contact and the zip archive, or a JSON body without a
 * token. Both start from one shared POST request and go through api_send.
 */
#include "feedback/feedback_upload.h"

#include "base/utf8.h"

namespace zern {

namespace {

ApiRequest feedback_request(const ApiClient& api) {
  ApiRequest request;
  request.method = "POST";
  request.url = api.url(kFeedbackPath);
  request.log_target = "report";
  return request;
}

}  // namespace

Result<nlohmann::json> post_feedback_with_logs(const ApiClient& api, std::string_view token,
                                               std::string_view text,
                                               const std::optional<std::string>& contact,
                                               std::string archive, std::string_view file_name) {
  ApiRequest request = feedback_request(api);
  request.bearer = std::string(token);
  request.form.push_back({"kind", "bug", std::nullopt, std::nullopt});
  request.form.push_back({"text", std::string(text), std::nullopt, std::nullopt});
  if (contact)
    request.form.push_back(
        {"contact", truncate_chars(*contact, kFeedbackContactChars), std::nullopt, std::nullopt});
  request.form.push_back(
      {"logs", std::move(archive), std::string(file_name), std::string("application/zip")});
  return api_send(api, request);
}

Result<nlohmann::json> post_feedback(const ApiClient& api, std::string_view text,
                                     const std::optional<std::string>& contact) {
  nlohmann::ordered_json body;
  // A missing contact is written as JSON null rather than left out, unlike in the multipart form,
  // and it is not cut to 200 characters here.
  body["contact"] = contact ? nlohmann::ordered_json(*contact) : nlohmann::ordered_json(nullptr);
  body["kind"] = "bug";
  body["text"] = std::string(text);
  ApiRequest request = feedback_request(api);
  // Invalid UTF-8 in the text is replaced instead of making dump throw.
  request.json_body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return api_send(api, request);
}

}  // namespace zern
