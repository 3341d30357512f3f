#include "net/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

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

  explicit Share(bool connections) {
    init_curl_once();
    handle = curl_share_init();
    if (!handle) return;
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (connections) curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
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

// The certificates every request of a client trusts: the system's and the extra bundle, set up
// once on the first connection instead of once per connection, and handed to every TLS
// context libcurl makes. The system's come from libcurl's hashed certificate folder, looked up
// certificate by certificate as handshakes need them (the same set as its bundle file, which
// is only read, whole, when there is no such folder).
struct HttpClient::Trust {
  std::once_flag once;
  X509_STORE* store = nullptr;

  ~Trust() { X509_STORE_free(store); }

  X509_STORE* get(const Options& options) {
    std::call_once(once, [&] {
      X509_STORE* made = X509_STORE_new();
      if (!made) return;
      CURL* probe = curl_easy_init();
      char* file = nullptr;
      char* folder = nullptr;
      if (probe) {
        curl_easy_getinfo(probe, CURLINFO_CAINFO, &file);
        curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder);
      }
      std::error_code ec;
      bool loaded = false;
      if (folder && *folder && std::filesystem::is_directory(folder, ec))
        loaded = X509_STORE_load_path(made, folder) == 1;
      if (!loaded && file && *file) loaded = X509_STORE_load_file(made, file) == 1;
      if (!loaded) loaded = X509_STORE_set_default_paths(made) == 1;
      if (probe) curl_easy_cleanup(probe);
      if (options.extra_ca_file && X509_STORE_load_file(made, options.extra_ca_file->c_str()) != 1)
        loaded = false;
      if (!loaded) {
        X509_STORE_free(made);
        return;
      }
      store = made;
    });
    return store;
  }

  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
    auto* client = static_cast<const HttpClient*>(user);
    X509_STORE* store = client->trust_->get(client->options_);
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return CURLE_OK;
  }
};

HttpClient::HttpClient(Options options)
    : options_(std::move(options)),
      share_(std::make_unique<Share>(true)),
      sessions_share_(std::make_unique<Share>(false)),
      trust_(std::make_unique<Trust>()) {
  if (!share_->handle || !sessions_share_->handle)
    fatal_http_client("cannot create the shared connection cache");
}

HttpClient::~HttpClient() = default;

void HttpClient::configure(CURL* easy, Connections connections) const {
  curl_easy_setopt(easy, CURLOPT_SHARE,
                   connections == Connections::Shared ? share_->handle : sessions_share_->handle);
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
  // libcurl loads no certificates itself: the client's store (the system's plus the extra
  // bundle) goes into every TLS context it makes.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Trust::on_ssl_ctx);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<HttpClient*>(this));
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
