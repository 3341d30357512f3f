#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_network/fake_server.h"

namespace zern::test {

// Misbehaviours of one file. Counters ("times") count requests of that file; -1 means every
// request.
struct FileFaults {
  // Answer a Range request with 200 and the whole file.
  bool ignore_range = false;
  // Answer with this status (404, 416, 503, ...) and a small error page instead of the file.
  int status = 0;
  int status_times = -1;
  std::string status_body = "<html><body>error page</body></html>";
  // Close the connection after this many body bytes of a response.
  std::optional<uint64_t> drop_after{};
  int drop_times = -1;
  // Flip the first served byte of a response.
  int corrupt_times = 0;
  // Send the body in pieces of `throttle_chunk` bytes with `throttle_delay` between them.
  size_t throttle_chunk = 0;
  std::chrono::milliseconds throttle_delay{0};
  // After the headers (and `stall_after` body bytes), send nothing for `stall` (until the
  // host stops or release_stalls() is called when stall is negative: for ever).
  std::chrono::milliseconds stall{0};
  uint64_t stall_after = 0;
  int stall_times = -1;
  // Before the status line, send nothing for this long (negative: until the host stops or
  // release_stalls() is called).
  std::chrono::milliseconds head_stall{0};
  // Answer 200 with the file's bytes repeated and no declared length: a body that ends only
  // when the reader goes away (or, so that a reader that never stops cannot fill the disk of
  // the test machine, after kEndlessBodyLimit bytes).
  bool endless = false;
  // Answer 200 declaring this Content-Length, and send that many bytes: the file's bytes
  // repeated.
  std::optional<uint64_t> content_length{};
};

inline constexpr uint64_t kEndlessBodyLimit = 256ull << 20;

// One request the host answered.
struct HostRequest {
  std::string path;   // the file path, without the host's prefix
  std::string range;  // the Range header as sent, or empty
  int status = 0;
  uint64_t first_byte = 0;   // offset of the first body byte served
  uint64_t body_length = 0;  // bytes the response declared
  uint64_t bytes_sent = 0;   // bytes actually handed to the socket
  bool finished = false;     // the response has ended (completely or not)
};

// The network's download host: files from memory or disk under https://127.0.0.1:PORT/<path>,
// with single-range support (206, 416) and scripted per-file faults. It listens from
// construction on; files, faults and routes can be added at any time.
class DownloadHost {
 public:
  using Handler = FakeServer::Handler;

  DownloadHost();
  ~DownloadHost();
  DownloadHost(const DownloadHost&) = delete;
  DownloadHost& operator=(const DownloadHost&) = delete;

  // Listening starts at construction; start() is there for callers that start explicitly.
  void start() {}
  void stop();
  FakeServer& server() { return server_; }
  int port() const { return server_.port(); }
  std::string url(const std::string& path) const;  // path without a leading "/"

  void add_file(const std::string& path, std::string bytes);
  void add_file_from_disk(const std::string& path, const std::filesystem::path& source);
  void remove_file(const std::string& path);
  void set_faults(const std::string& path, FileFaults faults);
  void clear_faults(const std::string& path);
  // Answers GET of exactly this path (with a leading "/") with the handler instead of a file.
  void add_route(const std::string& path, Handler handler);
  // Ends every stall in progress, now and later.
  void release_stalls();

  std::vector<HostRequest> requests() const;
  std::vector<HostRequest> requests_for(const std::string& path) const;
  size_t request_count(const std::string& path) const;
  void clear_requests();
  // Body bytes handed to the socket so far, over all files.
  uint64_t bytes_sent() const { return bytes_sent_.load(); }
  // File responses open right now, and the most open at one time.
  int in_flight() const { return in_flight_.load(); }
  int max_in_flight() const { return max_in_flight_.load(); }
  void reset_max_in_flight() { max_in_flight_.store(in_flight_.load()); }

 private:
  struct File {
    std::shared_ptr<const std::string> bytes;  // or
    std::filesystem::path source;
    uint64_t size = 0;
    FileFaults faults;
  };

  void serve(const httplib::Request& req, httplib::Response& res);
  // Takes one use of a counted fault; true when it applies to this request.
  static bool take(int& times);
  bool wait_stall(std::chrono::milliseconds stall);
  // Sleeps for `delay`, or less when the host stops.
  void pause_sending(std::chrono::milliseconds delay);
  // Answers with an oversized body (`endless` or `content_length`).
  void serve_oversized(const std::string& path, const std::string& range, const File& file,
                       httplib::Response& res);

  FakeServer server_;
  mutable std::mutex mutex_;
  std::condition_variable stall_cv_;
  bool stalls_released_ = false;
  bool stopping_ = false;
  std::map<std::string, File> files_;
  std::map<std::string, Handler> routes_;
  std::vector<HostRequest> log_;
  std::atomic<uint64_t> bytes_sent_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

}  // namespace zern::test
