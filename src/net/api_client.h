#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "net/http_client.h"

namespace zern {

// The API base (without a trailing "/") and the shared HTTP client. Copies share the client.
struct ApiClient {
  std::string base;
  std::shared_ptr<const HttpClient> http;

  // base + path; every path begins with "/".
  std::string url(std::string_view path) const { return base + std::string(path); }
};

// Removes every trailing "/" and builds the client with the launcher's settings.
ApiClient build_http_client(std::string_view api_base);
// The same with a given HTTP client (tests trust their own CA through it).
ApiClient build_api_client(std::string_view api_base, std::shared_ptr<const HttpClient> http);

// The most a reply may hold in memory: the network's API replies, and the larger documents
// (pack manifests, the game maker's and the Java runtime service's JSON). A reply beyond its
// cap fails as Net.
inline constexpr size_t kApiReplyCap = size_t{4} << 20;
inline constexpr size_t kDocumentReplyCap = size_t{32} << 20;

// One part of a multipart/form-data body; the HTTP client's writer chooses the boundary.
struct FormPart {
  std::string name;
  std::string data;
  // A file part carries a file name and a content type.
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

struct ApiRequest {
  std::string method = "GET";
  std::string url;
  // A compact JSON body sent as application/json.
  std::optional<std::string> json_body;
  // A body of another type, with its content type (multipart forms).
  std::optional<std::string> raw_body;
  std::string raw_content_type;
  // A multipart/form-data body, parts in this order (used when no other body is given).
  std::vector<FormPart> form;
  // Sent as "Authorization: Bearer …".
  std::optional<std::string> bearer;
  std::vector<std::string> headers;
  // The whole exchange may take at most this long; zero: no limit beyond the client's.
  std::chrono::milliseconds time_limit{0};
  // A body beyond this fails the exchange, with a WARN line under `log_target`.
  size_t reply_cap = kApiReplyCap;
  std::string log_target = "launcher";
  // Once set, the exchange ends at once with Stopped, whatever the server does.
  const std::atomic<bool>* cancelled = nullptr;
};

struct ApiReply {
  long status = 0;
  std::string body;
  bool body_truncated = false;
};

// One exchange: Net when no reply head arrives, when a 1xx-3xx reply's body cannot be read
// whole, or when the body passes the request's cap; Stopped once the request's cancel flag is
// set; otherwise the status and up to max_body bytes of the body (the rest is not read). An
// error status (400 and up) whose body breaks off comes back with an empty body.
Result<ApiReply> api_exchange(const ApiClient& api, const ApiRequest& request,
                              size_t max_body = std::numeric_limits<size_t>::max());

struct Problem {
  std::string title;
  std::optional<std::string> detail;
  // detail when present (even empty), else title.
  const std::string& message() const { return detail ? *detail : title; }
};

// The API's error body; nullopt when the body is not exactly one Problem object.
std::optional<Problem> read_problem(std::string_view body);

// "502 Bad Gateway", or "599 <unknown status code>".
std::string status_line(long status);

// The standard reply rule: 401 → NeedLogin, 2xx → the body as JSON (undecodable: Net), else
// Api with the Problem's message or "Сервер ответил {status}".
Result<nlohmann::json> standard_reply(const ApiReply& reply);

// Sends and applies the standard reply rule.
Result<nlohmann::json> api_send(const ApiClient& api, const ApiRequest& request);

// A compact JSON text of a generic map (members in ascending key order).
std::string compact_json(const nlohmann::json& value);

}  // namespace zern
