/*
 * Serves files over a local test server with scripted faults: error statuses, ignored ranges,
 * stalls, throttling, dropped connections, a corrupted first byte, and oversized or endless
 * bodies. Files, faults, custom routes, the request log and the stall flags are kept under mutex_.
 * Each request copies what it needs under that lock, then sends its body outside it through a
 * content provider that records bytes sent and completion in its own log entry. in_flight_,
 * max_in_flight_ and bytes_sent_ are updated without the lock. stop sets stopping_ and releases
 * stalls before stopping the server, so held responses can end.
 */
#include "fake_network/download_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>

namespace zern::test {

namespace {

// This is the largest piece written per provider call; throttle, stall and drop limits shrink it
// further.
constexpr size_t kPiece = 64 * 1024;

// What one response needs while its body is being sent.
struct Sending {
  // Shared with the file entry, so a file replaced mid-download keeps sending the old contents.
  std::shared_ptr<const std::string> bytes;
  // Opened only for files served from disk; it is closed when the last of the two provider
  // callbacks sharing this object is destroyed.
  int fd = -1;
  // The file position where the response starts; provider offsets are relative to it.
  uint64_t first_byte = 0;
  size_t log_index = 0;
  // A copy taken after this request's fault counters were consumed.
  FileFaults faults;
  bool drop = false;
  bool corrupt = false;
  bool stall = false;
  // Bytes of this response written so far; it is compared with stall_after and drop_after.
  uint64_t sent = 0;

  ~Sending() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

DownloadHost::DownloadHost() {
  // Idle connections go quickly so that stopping the host never waits long; a held (paused)
  // response may wait for its reader for a minute.
  server_.raw().set_keep_alive_timeout(1);
  // A connection serves a whole sync, as a real download host's does: no handshake every few
  // files.
  server_.raw().set_keep_alive_max_count(1'000'000);
  // Headers and body go out in separate writes; without this, small responses wait for the
  // client's delayed acknowledgement.
  server_.raw().set_tcp_nodelay(true);
  server_.raw().set_write_timeout(60, 0);
  // This catch-all GET takes the request path, minus its leading '/', as the file name.
  server_.get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    Handler route;
    {
      std::lock_guard lock(mutex_);
      // The handler is copied under the lock and called after the lock is released, so a custom
      // route may call back into the host.
      if (auto it = routes_.find(req.path); it != routes_.end()) route = it->second;
    }
    if (route) return route(req, res);
    serve(req, res);
  });
  server_.start();
}

DownloadHost::~DownloadHost() {
  stop();
}

void DownloadHost::stop() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ cuts any throttle pause short, and release_stalls wakes every stalled response, so
    // server_.stop is not held up by paused bodies.
    stopping_ = true;
  }
  release_stalls();
  server_.stop();
}

std::string DownloadHost::url(const std::string& path) const {
  return fmt::format("{}/{}", server_.url(), path);
}

void DownloadHost::add_file(const std::string& path, std::string bytes) {
  std::lock_guard lock(mutex_);
  // The map entry is reused, so existing faults survive a replacement; clearing source makes the
  // in-memory bytes the ones served.
  File& file = files_[path];
  file.size = bytes.size();
  file.bytes = std::make_shared<const std::string>(std::move(bytes));
  file.source.clear();
}

void DownloadHost::add_file_from_disk(const std::string& path,
                                      const std::filesystem::path& source) {
  // file_size throws for a missing source before the entry is touched; the size is fixed now,
  // while the file is reopened on every request.
  uint64_t size = std::filesystem::file_size(source);
  std::lock_guard lock(mutex_);
  File& file = files_[path];
  file.size = size;
  file.bytes.reset();
  file.source = source;
}

void DownloadHost::remove_file(const std::string& path) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
}

void DownloadHost::set_faults(const std::string& path, FileFaults faults) {
  std::lock_guard lock(mutex_);
  // Faults set on an unknown path create an entry with neither bytes nor source, which serve
  // answers with 404 until a file is added.
  files_[path].faults = std::move(faults);
}

void DownloadHost::clear_faults(const std::string& path) {
  set_faults(path, FileFaults{});
}

void DownloadHost::add_route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

void DownloadHost::release_stalls() {
  {
    std::lock_guard lock(mutex_);
    stalls_released_ = true;
  }
  stall_cv_.notify_all();
}

std::vector<HostRequest> DownloadHost::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<HostRequest> DownloadHost::requests_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<HostRequest> out;
  for (const auto& r : log_)
    if (r.path == path) out.push_back(r);
  return out;
}

size_t DownloadHost::request_count(const std::string& path) const {
  return requests_for(path).size();
}

void DownloadHost::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// A count of zero means the fault is off, a negative count fires on every request, and a positive
// count counts down; with times 2, three calls answer true, true, false.
bool DownloadHost::take(int& times) {
  if (times == 0) return false;
  if (times > 0) --times;
  return true;
}

// A negative duration waits until release_stalls is called; any other duration waits at most that
// long, returning early once stalls are released.
bool DownloadHost::wait_stall(std::chrono::milliseconds stall) {
  std::unique_lock lock(mutex_);
  if (stall.count() < 0) {
    stall_cv_.wait(lock, [this] { return stalls_released_; });
  } else {
    stall_cv_.wait_for(lock, stall, [this] { return stalls_released_; });
  }
  return true;
}

void DownloadHost::pause_sending(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // This waits on the same condition variable as stalls, but only stopping_ ends it early.
  stall_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

void DownloadHost::serve_oversized(const std::string& path, const std::string& range,
                                   const File& file, httplib::Response& res) {
  size_t log_index;
  {
    std::lock_guard lock(mutex_);
    // Logged as a 200 whose length is the declared Content-Length, or 0 for an endless body.
    log_.push_back({path, range, 200, 0, file.faults.content_length.value_or(0), 0, false});
    log_index = log_.size() - 1;
  }
  ++in_flight_;
  // The body repeats the file's bytes cyclically, or 'x' for an empty file: with unit "abc",
  // offset 4 and piece 5, it starts at index 1 with "bc", then wraps to "abc", giving "bcabc".
  std::string unit = file.bytes && !file.bytes->empty() ? *file.bytes : std::string("x");
  uint64_t limit = file.faults.content_length.value_or(kEndlessBodyLimit);
  auto next = [this, unit, limit, log_index](size_t offset, httplib::DataSink& sink) {
    if (offset >= limit) {
      sink.done();
      return true;
    }
    size_t piece = static_cast<size_t>(std::min<uint64_t>(kPiece, limit - offset));
    std::string buf;
    buf.reserve(piece);
    while (buf.size() < piece) {
      size_t at = (offset + buf.size()) % unit.size();
      buf.append(unit, at, std::min(unit.size() - at, piece - buf.size()));
    }
    if (!sink.write(buf.data(), buf.size())) return false;
    bytes_sent_ += buf.size();
    std::lock_guard lock(mutex_);
    log_[log_index].bytes_sent += buf.size();
    return true;
  };
  auto finished = [this, log_index](bool) {
    --in_flight_;
    std::lock_guard lock(mutex_);
    log_[log_index].finished = true;
  };
  res.status = 200;
  // With a Content-Length fault, that length goes into the header and also bounds the body; the
  // provider's length argument is ignored. Otherwise the body is chunked until kEndlessBodyLimit.
  if (file.faults.content_length) {
    res.set_content_provider(
        *file.faults.content_length, "application/octet-stream",
        [next](size_t offset, size_t, httplib::DataSink& sink) { return next(offset, sink); },
        finished);
  } else {
    res.set_chunked_content_provider("application/octet-stream", next, finished);
  }
}

void DownloadHost::serve(const httplib::Request& req, httplib::Response& res) {
  std::string path = req.path.substr(1);
  // Ranges are answered here, byte for byte as scripted; the library must not apply them a
  // second time.
  httplib::Ranges ranges = req.ranges;
  const_cast<httplib::Request&>(req).ranges.clear();
  std::string range_header = req.get_header_value("Range");

  std::chrono::milliseconds head_stall{0};
  {
    std::lock_guard lock(mutex_);
    // Only the head stall is read here; the wait happens outside the lock, because wait_stall
    // takes mutex_ itself.
    if (auto it = files_.find(path); it != files_.end()) head_stall = it->second.faults.head_stall;
  }
  if (head_stall.count() != 0) wait_stall(head_stall);

  auto sending = std::make_shared<Sending>();
  File file;
  bool error_status = false;
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    // An entry that has faults but no content counts as missing.
    if (it == files_.end() || (!it->second.bytes && it->second.source.empty())) {
      log_.push_back({path, range_header, 404, 0, 0, 0, true});
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    FileFaults& f = it->second.faults;
    // Each fault consumes one use of its counter here under the lock, so concurrent requests share
    // the remaining count; corruption depends on its counter alone.
    error_status = f.status != 0 && take(f.status_times);
    sending->drop = f.drop_after.has_value() && take(f.drop_times);
    sending->corrupt = take(f.corrupt_times);
    sending->stall = f.stall.count() != 0 && take(f.stall_times);
    // Copied after the counters were decremented, so the copy reflects this request's use.
    file = it->second;
  }
  sending->faults = file.faults;

  auto log_answer = [&](int status, uint64_t first, uint64_t length, bool finished) {
    std::lock_guard lock(mutex_);
    log_.push_back({path, range_header, status, first, length, 0, finished});
    return log_.size() - 1;
  };

  if (error_status) {
    // Error answers are logged as finished at once, with no body bytes.
    log_answer(file.faults.status, 0, 0, true);
    res.status = file.faults.status;
    res.set_content(file.faults.status_body, "text/html");
    return;
  }
  // Oversized and endless bodies skip range handling entirely.
  if (file.faults.endless || file.faults.content_length)
    return serve_oversized(path, range_header, file, res);

  uint64_t first = 0;
  uint64_t length = file.size;
  int status = 200;
  // Several ranges, or ignore_range, send the whole file with 200. For a 100-byte file:
  // "bytes=-10" gives 90 to 99, "bytes=50-" gives 50 to 99, "bytes=90-200" is clamped to 90 to 99,
  // and "bytes=150-" answers 416.
  if (ranges.size() == 1 && !file.faults.ignore_range) {
    auto [from, to] = ranges.front();
    if (from < 0) {  // the last `to` bytes
      uint64_t tail = std::min<uint64_t>(static_cast<uint64_t>(to), file.size);
      first = file.size - tail;
    } else {
      first = static_cast<uint64_t>(from);
    }
    uint64_t last = to < 0 || from < 0 ? file.size - 1 : static_cast<uint64_t>(to);
    // For a zero-length file, first is never below the size, so any single range answers 416.
    if (first >= file.size || last < first) {
      log_answer(416, 0, 0, true);
      res.status = 416;
      res.set_header("Content-Range", fmt::format("bytes */{}", file.size));
      res.set_content("range not satisfiable", "text/plain");
      return;
    }
    last = std::min(last, file.size - 1);
    length = last - first + 1;
    status = 206;
    res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, last, file.size));
  }
  res.set_header("Accept-Ranges", "bytes");
  res.status = status;

  sending->bytes = file.bytes;
  if (!file.bytes) {
    sending->fd = ::open(file.source.c_str(), O_RDONLY | O_CLOEXEC);
    // An unreadable source throws from the handler instead of answering an error status.
    if (sending->fd < 0)
      throw std::runtime_error("download host cannot open " + file.source.string());
  }
  sending->first_byte = first;
  // The entry is logged as unfinished; the finish callback marks it done.
  sending->log_index = log_answer(status, first, length, false);

  // This keeps the peak concurrency: compare_exchange_weak reloads seen on failure, and the loop
  // ends once the stored peak is at least now.
  int now = ++in_flight_;
  int seen = max_in_flight_.load();
  while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
  }

  // No provider runs for an empty body, so the counter and the log entry are settled here.
  if (length == 0) {
    res.set_content("", "application/octet-stream");
    --in_flight_;
    std::lock_guard lock(mutex_);
    log_[sending->log_index].finished = true;
    return;
  }

  res.set_content_provider(
      length, "application/octet-stream",
      [this, sending](size_t offset, size_t left, httplib::DataSink& sink) {
        Sending& s = *sending;
        // The stall fires once, when sent reaches stall_after, and earlier pieces are cut so the
        // pause lands exactly there; with stall_after 100000 the pieces are 65536 and 34464, then
        // the wait.
        if (s.stall && s.sent >= s.faults.stall_after) {
          s.stall = false;
          wait_stall(s.faults.stall);
        }
        size_t piece = std::min(left, kPiece);
        if (s.faults.throttle_chunk > 0) piece = std::min(piece, s.faults.throttle_chunk);
        if (s.stall) piece = std::min<uint64_t>(piece, s.faults.stall_after - s.sent);
        if (s.drop) {
          // When drop_after is 0, the first call returns false and no body bytes are sent.
          uint64_t allowed = *s.faults.drop_after > s.sent ? *s.faults.drop_after - s.sent : 0;
          if (allowed == 0) return false;  // the connection goes down mid-body
          piece = std::min<uint64_t>(piece, allowed);
        }
        std::string buf;
        // offset counts from the start of the range, so adding first_byte gives the position in
        // the file.
        uint64_t at = s.first_byte + offset;
        if (s.bytes) {
          buf.assign(s.bytes->data() + at, piece);
        } else {
          buf.resize(piece);
          // pread may return fewer bytes than asked for; only those are sent, and the next call
          // continues from the new offset. Zero or an error aborts the body.
          ssize_t n = ::pread(s.fd, buf.data(), piece, static_cast<off_t>(at));
          if (n <= 0) return false;
          buf.resize(static_cast<size_t>(n));
        }
        // Only the first byte of the response body is flipped, which is the range's first byte for
        // a partial response.
        if (s.corrupt && offset == 0) buf[0] = static_cast<char>(buf[0] ^ 0xff);
        if (!sink.write(buf.data(), buf.size())) return false;
        s.sent += buf.size();
        bytes_sent_ += buf.size();
        {
          std::lock_guard lock(mutex_);
          log_[s.log_index].bytes_sent = s.sent;
        }
        // The throttle delay follows every piece, and stop cuts it short.
        if (s.faults.throttle_delay.count() > 0) pause_sending(s.faults.throttle_delay);
        return true;
      },
      [this, sending](bool) {
        --in_flight_;
        std::lock_guard lock(mutex_);
        log_[sending->log_index].finished = true;
      });
}

}  // namespace zern::test
