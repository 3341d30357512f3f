#include "net/http_client.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "build_config.h"

namespace zern {

namespace {

// Without an HTTP client the launcher can do nothing useful.
[[noreturn]] void fatal_http_client(const char* why) {
  std::fprintf(stderr, "http client: %s\n", why);
  std::abort();
}

void init_curl_once() {
  static std::once_flag global_init;
  std::call_once(global_init, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      fatal_http_client("the TLS back end cannot be initialised");
  });
}

}  // namespace

struct HttpClient::Share {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Share() {
    init_curl_once();
    handle = curl_share_init();
    if (!handle) return;
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
  }
  ~Share() { curl_share_cleanup(handle); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[data].unlock();
  }
};

HttpClient::HttpClient(Options options)
    : options_(std::move(options)), share_(std::make_unique<Share>()) {
  if (!share_->handle) fatal_http_client("cannot create the shared connection cache");
}

HttpClient::~HttpClient() = default;

void HttpClient::configure(CURL* easy) const {
  curl_easy_setopt(easy, CURLOPT_SHARE, share_->handle);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_seconds);
  // A stall is fewer than one byte per second over the whole window.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, options_.stall_timeout_seconds);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.extra_ca_file) {
    // The system store stays trusted; the extra bundle is added to it.
    curl_easy_setopt(easy, CURLOPT_CAINFO, options_.extra_ca_file->c_str());
  }
}

std::shared_ptr<const HttpClient> make_default_http_client() {
  HttpClient::Options options;
  options.user_agent = ZERN_USER_AGENT;
#if ZERN_TEST_BUILD
  if (const char* ca = std::getenv("ZERN_TEST_CA_FILE"); ca && *ca) options.extra_ca_file = ca;
#endif
  return std::make_shared<const HttpClient>(std::move(options));
}

}  // namespace zern
