#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zern::test {

// A CA and a server certificate for 127.0.0.1 and localhost, made once per test process.
struct TestCa {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
  static const TestCa& get();
};

struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;
  httplib::Headers headers;
  std::string body;
  std::string header(const std::string& name) const;
  // The parts of a multipart form (httplib reads those apart from `body`).
  httplib::MultipartFormDataMap files;
  // The request target as sent: path and query, undecoded.
  std::string target;
  // On routes added with post_form: the parts of a multipart form in the order they were sent.
  std::vector<httplib::MultipartFormData> form_parts;
};

// Holds the requests that reach it until the test opens it, so a test can keep a reply back
// for exactly as long as it needs to look at the waiting client, however slow the machine.
// A server that stops opens its gates, so no handler waits past the server's life.
class Gate {
 public:
  void open();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A scripted misbehaviour of one route, used for the next `times` requests (-1: for ever).
struct Fault {
  int status = 0;      // answer with this status instead of the route's answer
  std::string body{};  // body of that answer
  std::string content_type = "application/json";
  std::chrono::milliseconds stall{0};  // wait this long before answering
  std::shared_ptr<Gate> hold{};        // and then until this gate opens
  bool close = false;                  // send headers, then drop the connection
  int times = 1;
};

// One HTTPS server on 127.0.0.1 with a random port. Routes are added before start(); every
// request is logged (with its body) before its handler runs.
class FakeServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, Handler handler);
  // A POST route that also records the parts of a multipart form in the order they came.
  void post_form(const std::string& pattern, Handler handler);
  void put(const std::string& pattern, Handler handler);
  void del(const std::string& pattern, Handler handler);

  void start();
  void stop();
  int port() const { return port_; }
  std::string url() const;  // https://127.0.0.1:PORT

  // Scripted faults by exact path (without query).
  void fault(const std::string& path, Fault fault);
  void clear_faults();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  void clear_requests();
  // Requests whose handler has started but not yet returned.
  int in_flight() const { return in_flight_.load(); }
  int max_in_flight() const { return max_in_flight_.load(); }

  httplib::Server& raw() { return *server_; }

 private:
  Handler wrap(Handler handler);
  // Logs the request, then applies a fault or runs the handler.
  void run_logged(const httplib::Request& req, httplib::Response& res, const Handler& handler,
                  std::vector<httplib::MultipartFormData> form_parts);
  bool apply_fault(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> log_;
  std::map<std::string, std::deque<Fault>> faults_;
  std::vector<std::shared_ptr<Gate>> gates_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

}  // namespace zern::test
