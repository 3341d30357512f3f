/*
 * Builds API clients and runs single HTTP exchanges over libcurl, then turns replies into JSON or
 * launcher errors. `api_exchange` configures an easy handle through the shared `HttpClient`,
 * collects the body through a sink that either truncates at the caller's limit or fails past the
 * request's cap, and performs it either blocking or in a polled multi loop that watches the cancel
 * flag. `standard_reply` applies the status rule to the resulting `ApiReply`, reading a Problem
 * body for errors, and `api_send` chains the two.
 */
#include "net/api_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "log/log.h"

namespace zern {

ApiClient build_api_client(std::string_view api_base, std::shared_ptr<const HttpClient> http) {
  std::string base(api_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return ApiClient{std::move(base), std::move(http)};
}

ApiClient build_http_client(std::string_view api_base) {
  return build_api_client(api_base, make_default_http_client());
}

namespace {

// How often a waiting exchange looks at its cancel flag.
constexpr int kCancelPollMs = 100;

// `max` is the caller's truncation point, where cutting the body is a success, while `cap` is the
// request's reply cap, where passing it is a failure; `truncated` points into the reply being
// built.
struct BodySink {
  std::string* body;
  size_t max;
  bool* truncated;
  size_t cap;
  CURL* easy;
  bool over_cap = false;
  bool reserved = false;
};

// Room for the whole body as the reply declares it, so a large one is not grown step by step;
// the declared length is only trusted as far as the body may go anyway.
void reserve_declared(BodySink& sink) {
  // Marked before the lookup, so a reply without a usable length is not queried again on every
  // chunk.
  sink.reserved = true;
  curl_off_t declared = -1;
  if (curl_easy_getinfo(sink.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK ||
      declared <= 0)
    return;
  // With a declared 10 MiB, the default 4 MiB cap and no `max_body`, 4 MiB is reserved.
  size_t limit = std::min(sink.max, sink.cap);
  sink.body->reserve(std::min(static_cast<uint64_t>(declared), static_cast<uint64_t>(limit)));
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  if (!sink->reserved) reserve_declared(*sink);
  // The body never grows past `max`, so this subtraction cannot wrap.
  size_t room = sink->max - sink->body->size();
  if (n > room) {
    sink->body->append(data, room);
    *sink->truncated = true;
    // Returning less than `n` makes libcurl end with CURLE_WRITE_ERROR, which `api_exchange`
    // accepts only when `truncated` is set.
    return 0;  // stops the transfer; the cut body is all the caller wants
  }
  if (n > sink->cap - sink->body->size()) {
    sink->over_cap = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

// Runs the transfer, looking at the cancel flag while it waits. Nothing when it was cancelled.
std::optional<CURLcode> perform(CURL* easy, const std::atomic<bool>* cancelled) {
  // With no flag the transfer simply blocks; with one, it runs under a multi handle polled every
  // `kCancelPollMs`, and `result` stays empty only when the loop ends on the flag.
  if (!cancelled) return curl_easy_perform(easy);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              &curl_multi_cleanup);
  // A multi handle that cannot be made or take the easy handle is reported as an out-of-memory
  // transfer failure, not as a cancel.
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  std::optional<CURLcode> result;
  while (!cancelled->load()) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    int left = 0;
    // Only one easy handle is attached, so the first DONE message is its outcome.
    if (CURLMsg* msg = curl_multi_info_read(multi.get(), &left); msg && msg->msg == CURLMSG_DONE) {
      result = msg->data.result;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, kCancelPollMs, nullptr);
  }
  // Detached before the multi handle is destroyed, because the caller still owns and cleans up the
  // easy handle.
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

// Failures that can only happen once the reply head has arrived.
bool is_body_failure(CURLcode rc) {
  // Used only for error statuses: these codes let a 4xx/5xx reply count as an answer even though
  // its body broke off.
  switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<ApiReply> api_exchange(const ApiClient& api, const ApiRequest& request, size_t max_body) {
  // Owned by the unique_ptr, so every return path frees the handle.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return fail(LauncherError::net("http client: cannot create a request"));
  CURL* h = easy.get();
  api.http->configure(h);
  ApiReply reply;
  // The sink writes straight into `reply`, which stays in place until it is returned after the
  // transfer.
  BodySink sink{&reply.body, max_body, &reply.body_truncated, request.reply_cap, h};
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // An empty string lets libcurl offer and decode every encoding it supports.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // A redirect to another host never carries the player's token.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // Zero or negative leaves only the client's connect and stall limits.
  if (request.time_limit.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));

  curl_slist* headers = nullptr;
  // A local copy outlives the transfer, as CURLOPT_POSTFIELDS does not copy its data.
  std::string body;
  if (request.json_body) {
    body = *request.json_body;
    headers = curl_slist_append(headers, "Content-Type: application/json");
  } else if (request.raw_body) {
    body = *request.raw_body;
    headers = curl_slist_append(headers, ("Content-Type: " + request.raw_content_type).c_str());
  }
  if (request.bearer)
    headers = curl_slist_append(headers, ("Authorization: Bearer " + *request.bearer).c_str());
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  // No "Expect: 100-continue" round trip for bodies.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(nullptr, &curl_mime_free);
  // A JSON body wins over a raw one, and either wins over form parts.
  const bool has_form = !request.json_body && !request.raw_body && !request.form.empty();
  if (has_form) {
    form.reset(curl_mime_init(h));
    if (!form) {
      // The header list is freed here since the normal free after the transfer is never reached.
      curl_slist_free_all(headers);
      return fail(LauncherError::net("http client: cannot create a form"));
    }
    for (const FormPart& part : request.form) {
      curl_mimepart* field = curl_mime_addpart(form.get());
      curl_mime_name(field, part.name.c_str());
      curl_mime_data(field, part.data.data(), part.data.size());
      if (part.file_name) curl_mime_filename(field, part.file_name->c_str());
      if (part.content_type) curl_mime_type(field, part.content_type->c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get());
  }
  if (request.json_body || request.raw_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // CURLOPT_HTTPGET is set only when no body was given.
  if (request.method == "GET") {
    if (!request.json_body && !request.raw_body && !has_form)
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    // A POST without a body is still a POST.
    if (!request.json_body && !request.raw_body && !has_form) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
  } else {
    // Any other method keeps whichever body was set above.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  std::optional<CURLcode> performed = perform(h, request.cancelled);
  // The list must live until the transfer ends, so it is freed only now.
  curl_slist_free_all(headers);
  // A cancel is reported before any cap or status check.
  if (!performed) return fail(LauncherError::stopped());
  CURLcode rc = *performed;
  // Passing the cap fails the exchange whatever status or code the transfer reached.
  if (sink.over_cap) {
    std::string why =
        fmt::format("reply from {} is larger than {} bytes", request.url, request.reply_cap);
    write_log_line("WARN", request.log_target, fmt::format("{}; request dropped", why));
    return fail(LauncherError::net(why));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  // Besides a clean finish, the sink's own stop at `max_body` counts as success, with a cut body.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && reply.body_truncated)) return reply;
  std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
  // An error status whose body broke off is still an answer: its status decides, and the
  // broken body counts as no Problem. A success needs its whole body.
  if (reply.status >= 400 && is_body_failure(rc)) {
    reply.body.clear();
    reply.body_truncated = false;
    return reply;
  }
  return fail(LauncherError::net(
      fmt::format("error sending request for url ({}): {}", request.url, detail)));
}

std::optional<Problem> read_problem(std::string_view body) {
  auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  RecordReader r(value);
  // Anything but a JSON object, or a body that does not parse, is no Problem.
  if (value.is_discarded() || !r.check_object("struct Problem")) return std::nullopt;
  auto title = r.text("title");
  auto detail = r.optional_text("detail");
  // `title` must be text; `detail` may be absent, but when present it must be text.
  if (!title || !detail) return std::nullopt;
  return Problem{std::move(*title), std::move(*detail)};
}

// A linear search of the table; the first matching code gives the phrase.
std::string status_line(long status) {
  // clang-format off
  static const std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // clang-format on
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return fmt::format("{} {}", status, phrase);
  // Codes missing from the table, such as 599, keep their number.
  return fmt::format("{} <unknown status code>", status);
}

Result<nlohmann::json> standard_reply(const ApiReply& reply) {
  // 401 is checked first and becomes NeedLogin whatever its body holds.
  if (reply.status == 401) return fail(LauncherError::need_login());
  // Only the range 200–299 is parsed as a result; an empty 2xx body fails to parse and so gives
  // Net.
  if (reply.status >= 200 && reply.status <= 299) {
    auto value = nlohmann::json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
      return fail(LauncherError::net("error decoding response body: expected a JSON value"));
    return value;
  }
  // Without a Problem, a 502 reads "Сервер ответил 502 Bad Gateway".
  if (auto problem = read_problem(reply.body)) return fail(LauncherError::api(problem->message()));
  return fail(LauncherError::api(fmt::format("Сервер ответил {}", status_line(reply.status))));
}

Result<nlohmann::json> api_send(const ApiClient& api, const ApiRequest& request) {
  // Net and Stopped failures from the exchange pass through unchanged, without reaching the status
  // rule.
  ApiReply reply = TRY(api_exchange(api, request));
  return standard_reply(reply);
}

std::string compact_json(const nlohmann::json& value) {
  // Indent -1 gives compact output, and invalid UTF-8 is replaced instead of throwing; the
  // ascending key order comes from the default object map.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zern
