#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"

namespace zern::transfer {

// What a request tells the one it is made for, on the thread that drives the engine.
class RequestOwner {
 public:
  // Something of the response arrived (a header line or a piece of the body).
  virtual void heard() = 0;
  // A piece of the body. Returns `size` when it is taken, kHoldPiece to hold it (the engine hands
  // it over again once the request is continued), anything else to end the response.
  virtual size_t body(const char* data, size_t size) = 0;
  // The response has ended: whole when `failure` is null, else how it broke off.
  virtual void ended(const char* failure) = 0;

 protected:
  ~RequestOwner() = default;
};

inline constexpr size_t kHoldPiece = CURL_WRITEFUNC_PAUSE;

// One request on the engine, kept by the one it is made for: its handle while it runs, whom it
// is for, and the text libcurl leaves for it when it breaks off.
struct Request {
  CURL* easy = nullptr;
  RequestOwner* owner = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

// What the head of a response said.
struct ResponseHead {
  long status = 0;
  std::string location;            // where a redirect leads, when it says
  std::optional<uint64_t> length;  // its Content-Length, when declared
};

// The libcurl side of one lane: a multi handle of its own, made at its first request, whose
// connections it keeps for every request it makes, and the easy handles it reuses from request to
// request. Every request is a GET over HTTP/1.1 that follows no redirect by itself and has no
// stall limit of its own: its owner watches for silence, since it knows when it holds a request
// on purpose. Used by one thread.
class Engine {
 public:
  explicit Engine(const HttpClient& client) : client_(client) {}
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts a GET of `url` for `owner`, from byte `from` on (a range when above 0).
  Status start(Request& request, RequestOwner& owner, const std::string& url, uint64_t from);
  // Takes the request off the engine, ended or not; its handle waits for the next request.
  void stop(Request& request);
  // Moves every request on as far as it goes without waiting; the owners hear what arrives.
  void perform();
  // Tells the owners of the requests that have ended.
  void tell_ended();
  // Waits up to `timeout` for something to do.
  void wait(std::chrono::milliseconds timeout);
  // The head of a response being received.
  ResponseHead head(const Request& request) const;
  // Continues a held request: its held piece is handed over again, maybe before this returns.
  Status resume(Request& request);

 private:
  static size_t on_header(char*, size_t size, size_t count, void* owner);
  static size_t on_write(char* data, size_t size, size_t count, void* owner);
  CURL* take_easy();

  const HttpClient& client_;
  CURLM* multi_ = nullptr;
  std::vector<CURL*> spare_;
};

}  // namespace zern::transfer
