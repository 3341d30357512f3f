#include "download/transfer_engine.h"

#include <thread>

#include <fmt/format.h>

namespace zern::transfer {

Engine::~Engine() {
  for (CURL* easy : spare_) curl_easy_cleanup(easy);
  if (multi_) curl_multi_cleanup(multi_);
}

Status Engine::start(Request& request, RequestOwner& owner, const std::string& url, uint64_t from) {
  if (!multi_) multi_ = curl_multi_init();
  if (!multi_) return fail(LauncherError::net("could not start the transfer engine"));
  CURL* easy = take_easy();
  if (!easy) return fail(LauncherError::net("could not create a transfer"));
  client_.configure(easy, HttpClient::Connections::PerMulti);
  // Stalls are watched by the owner, which knows when it holds a request on purpose.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 0L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 0L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 65536L);
  // A lane has one transfer at a time on its connection, so HTTP/2's streams would bring it
  // nothing but their framing, which cost a list of small files about a tenth of its time.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, request.error);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &owner);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &owner);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &request);
  // libcurl copies the range text.
  if (from > 0) curl_easy_setopt(easy, CURLOPT_RANGE, fmt::format("{}-", from).c_str());
  request.error[0] = '\0';
  request.easy = easy;
  request.owner = &owner;
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    stop(request);
    return fail(LauncherError::net("could not start a transfer"));
  }
  return {};
}

void Engine::stop(Request& request) {
  if (!request.easy) return;
  curl_multi_remove_handle(multi_, request.easy);
  spare_.push_back(request.easy);
  request.easy = nullptr;
}

void Engine::perform() {
  int running = 0;
  if (multi_) curl_multi_perform(multi_, &running);
}

void Engine::tell_ended() {
  if (!multi_) return;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    const CURLcode code = msg->data.result;
    Request* request = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&request));
    if (!request) continue;
    if (code == CURLE_OK) {
      request->owner->ended(nullptr);
    } else {
      request->owner->ended(request->error[0] ? request->error : curl_easy_strerror(code));
    }
  }
}

void Engine::wait(std::chrono::milliseconds timeout) {
  if (multi_) {
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
  } else {
    std::this_thread::sleep_for(timeout);
  }
}

ResponseHead Engine::head(const Request& request) const {
  ResponseHead head;
  curl_easy_getinfo(request.easy, CURLINFO_RESPONSE_CODE, &head.status);
  char* location = nullptr;
  curl_easy_getinfo(request.easy, CURLINFO_REDIRECT_URL, &location);
  if (location) head.location = location;
  curl_off_t length = -1;
  curl_easy_getinfo(request.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) head.length = static_cast<uint64_t>(length);
  return head;
}

Status Engine::resume(Request& request) {
  const CURLcode code = curl_easy_pause(request.easy, CURLPAUSE_CONT);
  if (code != CURLE_OK) return fail(LauncherError::net(curl_easy_strerror(code)));
  return {};
}

size_t Engine::on_header(char*, size_t size, size_t count, void* owner) {
  static_cast<RequestOwner*>(owner)->heard();
  return size * count;
}

size_t Engine::on_write(char* data, size_t size, size_t count, void* owner) {
  auto& to = *static_cast<RequestOwner*>(owner);
  to.heard();
  return to.body(data, size * count);
}

// An easy handle of this engine: reused from request to request, so its buffers and its hold on
// the engine's connections stay.
CURL* Engine::take_easy() {
  if (spare_.empty()) return curl_easy_init();
  CURL* easy = spare_.back();
  spare_.pop_back();
  curl_easy_reset(easy);
  return easy;
}

}  // namespace zern::transfer
