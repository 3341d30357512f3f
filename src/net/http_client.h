#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zern {

// The one HTTP client configuration of the process: user agent, trust, time-outs and a
// connection cache shared by every request made with it.
class HttpClient {
 public:
  struct Options {
    std::string user_agent;
    // An extra CA bundle to trust besides the system store (the test network's CA).
    std::optional<std::filesystem::path> extra_ca_file;
    long connect_timeout_seconds = 10;
    // A transfer that receives no byte for this long fails.
    long stall_timeout_seconds = 60;
  };

  // Which connection cache a request uses: the client's, shared by every request made with it
  // from any thread, or that of the multi handle the request runs in (a downloader thread
  // keeps its own connections for all its requests).
  enum class Connections { Shared, PerMulti };

  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Applies the shared settings to an easy handle before a request. Every request trusts the
  // same certificate store, loaded once for the client.
  void configure(CURL* easy, Connections connections = Connections::Shared) const;
  const Options& options() const { return options_; }

 private:
  struct Share;
  struct Trust;
  Options options_;
  std::unique_ptr<Share> share_;
  std::unique_ptr<Share> sessions_share_;
  std::unique_ptr<Trust> trust_;
};

// The process's client with the launcher's user agent (and, in the test build, the CA file the
// environment names).
std::shared_ptr<const HttpClient> make_default_http_client();

}  // namespace zern
