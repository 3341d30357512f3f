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

  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Applies the shared settings to an easy handle before a request.
  void configure(CURL* easy) const;
  const Options& options() const { return options_; }

 private:
  struct Share;
  Options options_;
  std::unique_ptr<Share> share_;
};

// The process's client with the launcher's user agent (and, in the test build, the CA file the
// environment names).
std::shared_ptr<const HttpClient> make_default_http_client();

}  // namespace zern
