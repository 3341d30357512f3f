#include "fake_network/fake_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace zern::test {

namespace {

// The HTTP library listens with a backlog of 5, so a client that opens eight connections at
// once has SYNs dropped and waits a second for the retry. Listening again on the bound socket
// raises the backlog.
void raise_listen_backlog(int port) {
  std::error_code ec;
  // Finds the listening socket by scanning this process's descriptors, because the server object
  // does not expose it; if the directory cannot be opened, ec is set and the loop runs no
  // iterations.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    // Only listening sockets pass; descriptors that are not sockets make getsockopt fail and are
    // skipped.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t addr_len = sizeof addr;
    // Matches only the IPv4 port just bound, so other listeners in the same process keep their
    // backlog.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 ||
        addr.sin_family != AF_INET || ntohs(addr.sin_port) != port)
      continue;
    ::listen(fd, 512);
  }
}

}  // namespace

const TestCa& TestCa::get() {
  // A function-local static is built on the first call only, and that is thread-safe; the
  // directory is keyed by process id so parallel test processes do not share key files.
  static const TestCa ca = [] {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / fmt::format("zern-test-ca-{}", ::getpid());
    std::filesystem::create_directories(dir);
    TestCa made{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    std::string d = dir.string();
    std::string script = fmt::format(
        "set -e; cd '{0}';"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj '/CN=ZERN Test CA' -keyout ca.key -out ca.pem"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        " 2>/dev/null;"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=localhost'"
        " -keyout server.key -out server.csr 2>/dev/null;"
        "printf 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
        "extendedKeyUsage=serverAuth\\n' > ext.cnf;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile ext.cnf -out server.pem 2>/dev/null",
        d);
    // A nonzero exit, including a shell without openssl, throws out of the static initializer, so
    // the next get() runs the script again.
    if (std::system(script.c_str()) != 0) throw std::runtime_error("making the test CA failed");
    return made;
  }();
  return ca;
}

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  // A header that was not sent gives an empty string, the same as a header sent empty.
  return it == headers.end() ? std::string() : it->second;
}

FakeServer::FakeServer() {
  const TestCa& ca = TestCa::get();
  server_ = std::make_unique<httplib::SSLServer>(ca.server_cert.c_str(), ca.server_key.c_str());
  if (!server_->is_valid()) throw std::runtime_error("fake server TLS setup failed");
  // Handlers run on a pool of 32 threads, so that many requests can be held or stalled at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Without it every small reply waits for the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
}

FakeServer::~FakeServer() {
  stop();
}

FakeServer::Handler FakeServer::wrap(Handler handler) {
  // Captures this, so the FakeServer must outlive any request the route serves; these routes
  // record no form parts.
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    run_logged(req, res, handler, {});
  };
}

void FakeServer::run_logged(const httplib::Request& req, httplib::Response& res,
                            const Handler& handler,
                            std::vector<httplib::MultipartFormData> form_parts) {
  RecordedRequest rec{req.method, req.path,  {},         req.headers,
                      req.body,   req.files, req.target, std::move(form_parts)};
  std::string query;
  // Rebuilds the query from the decoded params in the multimap's key order, e.g. a=1 and b=2 give
  // "a=1&b=2"; it can differ from what was sent, which target keeps.
  for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
  rec.query = std::move(query);
  {
    std::lock_guard guard(mutex_);
    log_.push_back(std::move(rec));
  }
  int now = ++in_flight_;
  int seen = max_in_flight_.load();
  // Lock-free maximum: on failure compare_exchange_weak reloads seen, and the loop ends once seen
  // is at least now.
  while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
  }
  if (!apply_fault(req, res)) handler(req, res);
  // The decrement comes after the fault's stall or gate and after the handler, so a held request
  // stays counted.
  --in_flight_;
}

bool FakeServer::apply_fault(const httplib::Request& req, httplib::Response& res) {
  Fault f;
  {
    std::lock_guard guard(mutex_);
    auto it = faults_.find(req.path);
    if (it == faults_.end() || it->second.empty()) return false;
    // Copies the front fault under the lock so its stall and gate run unlocked; times 1 pops after
    // one use, while -1 or 0 never counts down and stays at the front.
    f = it->second.front();
    if (f.times > 0 && --it->second.front().times == 0) it->second.pop_front();
  }
  if (f.stall.count() > 0) std::this_thread::sleep_for(f.stall);
  if (f.hold) f.hold->wait();
  if (f.close) {
    res.status = 200;
    // Declares a 1 MiB body whose provider fails at once, so the response ends after the headers
    // with no body bytes.
    res.set_content_provider(1 << 20, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    return true;
  }
  // A fault without status or close only delays, then the route's handler still answers.
  if (f.status == 0) return false;  // only a delay
  res.status = f.status;
  res.set_content(f.body, f.content_type.c_str());
  return true;
}

void FakeServer::get(const std::string& p, Handler h) {
  server_->Get(p, wrap(std::move(h)));
}
void FakeServer::post(const std::string& p, Handler h) {
  server_->Post(p, wrap(std::move(h)));
}
void FakeServer::post_form(const std::string& p, Handler h) {
  server_->Post(p, [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
    httplib::Request read = req;
    std::vector<httplib::MultipartFormData> parts;
    if (req.is_multipart_form_data()) {
      reader(
          [&parts](const httplib::MultipartFormData& part) {
            parts.push_back(part);
            return true;
          },
          [&parts](const char* data, size_t length) {
            parts.back().content.append(data, length);
            return true;
          });
      for (const auto& part : parts) read.files.emplace(part.name, part);
    } else {
      reader([&read](const char* data, size_t length) {
        read.body.append(data, length);
        return true;
      });
    }
    run_logged(read, res, h, std::move(parts));
  });
}
void FakeServer::put(const std::string& p, Handler h) {
  server_->Put(p, wrap(std::move(h)));
}
void FakeServer::del(const std::string& p, Handler h) {
  server_->Delete(p, wrap(std::move(h)));
}

void FakeServer::start() {
  // Binds to a free port chosen by the system; a value of zero or below means binding failed.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server could not bind");
  raise_listen_backlog(port_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeServer::stop() {
  {
    std::lock_guard guard(mutex_);
    // Opens gates first so handlers waiting in Gate::wait return and the pool can finish during
    // stop.
    for (const auto& gate : gates_) gate->open();
  }
  // Before start(), or on a second call, only the gates are opened.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string FakeServer::url() const {
  return fmt::format("https://127.0.0.1:{}", port_);
}

void Gate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  opened_.notify_all();
}

void Gate::wait() {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and a gate that was opened before wait() was called.
  opened_.wait(lock, [this] { return open_; });
}

void FakeServer::fault(const std::string& path, Fault f) {
  std::lock_guard guard(mutex_);
  // Gates are kept apart from faults_, so clear_faults() does not stop stop() from opening them.
  if (f.hold) gates_.push_back(f.hold);
  faults_[path].push_back(std::move(f));
}

void FakeServer::clear_faults() {
  std::lock_guard guard(mutex_);
  faults_.clear();
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard guard(mutex_);
  return log_;
}

std::vector<RecordedRequest> FakeServer::requests_to(const std::string& path) const {
  std::lock_guard guard(mutex_);
  std::vector<RecordedRequest> out;
  // Exact match on the path without its query.
  for (const auto& r : log_)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeServer::clear_requests() {
  std::lock_guard guard(mutex_);
  log_.clear();
}

}  // namespace zern::test
