#include "download/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/fd.h"
#include "base/paths.h"

namespace zern {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAttempts = 3;
constexpr size_t kHashBlock = 65536;
// How often held (paused) transfers and jobs waiting for a busy temporary file look again.
constexpr auto kPausePoll = std::chrono::milliseconds(150);
// The longest the loop sleeps when nothing is due sooner: a cancel is seen within this, even
// while every host is silent.
constexpr auto kIdlePoll = std::chrono::milliseconds(100);
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

std::string to_hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

// A running SHA-1 or SHA-256.
class Digest {
 public:
  explicit Digest(ExpectedHash::Kind kind) : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    const EVP_MD* md = kind == ExpectedHash::Kind::Sha1 ? EVP_sha1() : EVP_sha256();
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), md, nullptr) == 1;
  }
  void update(const void* data, size_t size) {
    if (ok_ && size > 0) ok_ = EVP_DigestUpdate(ctx_.get(), data, size) == 1;
  }
  Result<std::string> hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1)
      return fail(LauncherError::io("digest computation failed"));
    return to_hex(out, len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

// Feeds the first `length` bytes of an open file to the digest; false when the file is
// shorter or cannot be read.
bool digest_prefix(int fd, uint64_t length, Digest& digest) {
  std::vector<char> buf(kHashBlock);
  uint64_t at = 0;
  while (at < length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - at));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    digest.update(buf.data(), static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return true;
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The scheme of an absolute URL, lower-cased; nothing when it does not parse.
std::optional<std::string> url_scheme(const std::string& url) {
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<std::string> scheme;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
      scheme = lower_ascii(part);
      curl_free(part);
    }
  }
  curl_url_cleanup(handle);
  return scheme;
}

// Only plain web addresses are fetched; a redirect never leaves https once there.
Status check_url(const std::string& url, const std::optional<std::string>& from_scheme) {
  std::optional<std::string> scheme = url_scheme(url);
  if (!scheme) return fail(LauncherError::net(fmt::format("invalid URL: {}", url)));
  if (*scheme != "http" && *scheme != "https")
    return fail(LauncherError::net(fmt::format("unsupported URL scheme: {}", url)));
  if (from_scheme == "https" && *scheme != "https")
    return fail(LauncherError::net(fmt::format("redirect from https to {} refused", *scheme)));
  return {};
}

// The size an item's file must not exceed; 0 when there is none.
uint64_t size_bound(const DownloadItem& item) {
  return item.size > 0 && !item.size_is_estimate ? item.size : item.max_size;
}

// Takes back up to `amount` from a counter without going below zero.
void take_back(std::atomic<uint64_t>& counter, uint64_t amount) {
  uint64_t current = counter.load();
  while (amount > 0) {
    uint64_t next = current - std::min(current, amount);
    if (counter.compare_exchange_weak(current, next)) return;
  }
}

// Temporary files being written anywhere in this process. Two operations that bring the same
// file into place (a shared runtime folder) take turns instead of writing one file at once.
class ActiveParts {
 public:
  static ActiveParts& get() {
    static ActiveParts instance;
    return instance;
  }
  bool try_acquire(const fs::path& part) {
    std::lock_guard lock(mutex_);
    return paths_.insert(part.native()).second;
  }
  void release(const fs::path& part) {
    std::lock_guard lock(mutex_);
    paths_.erase(part.native());
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> paths_;
};

// Reads destinations that are already present, off the transfer loop's thread.
class CheckPool {
 public:
  struct Outcome {
    size_t job;
    Result<std::string> digest;
  };

  CheckPool(size_t max_threads, CURLM* wake) : max_threads_(max_threads), wake_(wake) {}
  ~CheckPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void submit(size_t job, fs::path path, ExpectedHash::Kind kind) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back({job, std::move(path), kind});
      // Every queued check gets a thread of its own, up to the limit.
      if (threads_.size() < max_threads_ && tasks_.size() > idle_)
        threads_.emplace_back([this] { work(); });
    }
    cv_.notify_one();
  }

  std::vector<Outcome> take() {
    std::lock_guard lock(mutex_);
    std::vector<Outcome> out = std::move(done_);
    done_.clear();
    return out;
  }

 private:
  struct Task {
    size_t job;
    fs::path path;
    ExpectedHash::Kind kind;
  };

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (stopping_) return;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      Result<std::string> digest = hash_file(task.path, task.kind);
      lock.lock();
      done_.push_back({task.job, std::move(digest)});
      curl_multi_wakeup(wake_);
    }
  }

  size_t max_threads_;
  CURLM* wake_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::vector<Outcome> done_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// Per-item temporary names. The usual name replaces the extension with "part"; when that name
// is another item's temporary file or any item's destination (x.part itself, or x.jar beside
// x.part), the item gets the next free name of the form "<name>.part", "<name>.1.part", ...
// The choice depends only on the list, so an interrupted file is found again next time.
std::vector<fs::path> plan_part_names(const std::vector<DownloadItem>& items) {
  std::set<fs::path> dests;
  for (const auto& item : items) dests.insert(item.dest.lexically_normal());
  std::set<fs::path> claimed;
  std::vector<fs::path> names;
  names.reserve(items.size());
  for (const auto& item : items) {
    fs::path dest = item.dest.lexically_normal();
    fs::path part = part_path_for(dest);
    for (int k = 0; dests.contains(part) || claimed.contains(part); ++k) {
      std::string name = dest.filename().native();
      part = dest.parent_path() / (k == 0 ? name + ".part" : fmt::format("{}.{}.part", name, k));
    }
    claimed.insert(part);
    names.push_back(part.filename());
  }
  return names;
}

class Runner {
 public:
  Runner(std::vector<DownloadItem> items, const HttpClient& client, const fs::path& base,
         UpdateControl& control, const DownloadOptions& options)
      : client_(client), base_(base), control_(control), options_(options) {
    std::vector<fs::path> names = plan_part_names(items);
    jobs_.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      jobs_.push_back(std::make_unique<Job>());
      jobs_[i]->index = i;
      jobs_[i]->runner = this;
      jobs_[i]->item = std::move(items[i]);
      jobs_[i]->part_name = std::move(names[i]);
    }
    stall_ = options.stall_timeout.count() > 0
                 ? options.stall_timeout
                 : std::chrono::milliseconds(client.options().stall_timeout_seconds * 1000);
    max_parallel_ = static_cast<size_t>(std::max(1, options.max_parallel));
  }

  ~Runner() {
    pool_.reset();
    for (auto& job : jobs_) end_transfer(*job);
    if (multi_) curl_multi_cleanup(multi_);
  }

  Status run() {
    uint64_t total = 0;
    for (const auto& job : jobs_) total += job->item.size;
    control_.total.fetch_add(total);
    if (jobs_.empty()) return {};

    multi_ = curl_multi_init();
    if (!multi_) return fail(LauncherError::net("could not start the transfer engine"));
    pool_ = std::make_unique<CheckPool>(max_parallel_, multi_);

    size_t next = 0;
    while (finished_ < jobs_.size()) {
      while (active_ < max_parallel_ && next < jobs_.size()) start_job(*jobs_[next++]);
      if (finished_ == jobs_.size()) break;
      for (auto& outcome : pool_->take()) on_check(*jobs_[outcome.job], std::move(outcome.digest));
      service_held();
      int running = 0;
      curl_multi_perform(multi_, &running);
      drain_messages();
      if (finished_ == jobs_.size()) break;
      if (active_ < max_parallel_ && next < jobs_.size()) continue;
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(poll_timeout().count()), nullptr);
    }
    if (first_error_) return fail(std::move(*first_error_));
    return {};
  }

 private:
  enum class State { Pending, Checking, Waiting, Transferring, Finished };

  struct Job {
    size_t index = 0;
    Runner* runner = nullptr;
    DownloadItem item;
    fs::path part_name;
    State state = State::Pending;
    int attempts = 0;
    std::optional<LauncherError> last_error;

    // The attempt in progress.
    CURL* easy = nullptr;
    fs::path target;
    fs::path part;
    bool holds_part = false;
    uint64_t offset = 0;
    uint64_t counted = 0;
    std::string url;
    int redirects = 0;
    bool response_seen = false;
    std::optional<std::string> redirect_to;
    bool held = false;
    // Body bytes this response may bring and has brought, and whether a failure of the
    // attempt takes the temporary file with it.
    uint64_t body_limit = kNoLimit;
    uint64_t body_bytes = 0;
    bool drop_part = false;
    UniqueFd file;
    std::optional<Digest> digest;
    std::optional<LauncherError> error;
    Clock::time_point last_activity;
    Clock::time_point wait_until;
    char curl_error[CURL_ERROR_SIZE] = {};
  };

  // --- job life cycle ---

  void start_job(Job& job) {
    ++active_;
    check_before_transfer(job);
  }

  // A destination already in place with the right digest costs one read and no request.
  void check_before_transfer(Job& job) {
    job.state = State::Checking;
    const DownloadItem& item = job.item;
    if (!refuse_symlink(item.dest)) return begin_attempt(job);
    struct stat st;
    if (::lstat(item.dest.c_str(), &st) != 0) return begin_attempt(job);
    if (item.expected.kind == ExpectedHash::Kind::None) {
      control_.done.fetch_add(item.size);
      return finish(job, {});
    }
    pool_->submit(job.index, item.dest, item.expected.kind);
  }

  void on_check(Job& job, Result<std::string> digest) {
    if (digest && digest_matches(job.item.expected.hex, *digest)) {
      control_.done.fetch_add(job.item.size);
      return finish(job, {});
    }
    begin_attempt(job);
  }

  void begin_attempt(Job& job) {
    if (job.attempts >= kAttempts) return finish(job, fail(std::move(*job.last_error)));
    // Once the player cancels, nothing new goes on the wire.
    if (cancelled()) return finish(job, fail(LauncherError::stopped()));
    ++job.attempts;
    reset_attempt(job);
    job.state = State::Transferring;
    Result<bool> started = prepare_attempt(job);
    if (started && !*started) {
      // The temporary file is being written by another operation: let it finish, then check
      // the destination again, without spending an attempt.
      --job.attempts;
      ++waiting_;
      job.state = State::Waiting;
      job.wait_until = Clock::now() + kPausePoll;
      return;
    }
    if (!started) attempt_failed(job, started.error());
  }

  // False when another operation is writing the same temporary file right now.
  Result<bool> prepare_attempt(Job& job) {
    job.target = TRY(resolve_in_data_dir(base_, job.item.dest));
    job.part = job.target.parent_path() / job.part_name;
    TRY(refuse_symlink(job.part));
    if (!ActiveParts::get().try_acquire(job.part)) return false;
    job.holds_part = true;
    struct stat st;
    job.offset = ::lstat(job.part.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                     ? static_cast<uint64_t>(st.st_size)
                     : 0;
    if (uint64_t bound = size_bound(job.item); bound > 0 && job.offset > bound) {
      // More than the whole file: not the beginning of it.
      ::unlink(job.part.c_str());
      job.offset = 0;
    }
    job.url = job.item.url;
    TRY(check_url(job.url, std::nullopt));
    TRY(send_request(job));
    return true;
  }

  Status send_request(Job& job) {
    CURL* easy = curl_easy_init();
    if (!easy) return fail(LauncherError::net("could not create a transfer"));
    job.easy = easy;
    client_.configure(easy);
    // Stalls are watched by the loop, which knows when a transfer is held on purpose.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 0L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 0L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_URL, job.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, job.curl_error);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Runner::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &job);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Runner::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &job);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &job);
    std::string range = fmt::format("{}-", job.offset);
    if (job.offset > 0) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    job.curl_error[0] = '\0';
    job.last_activity = Clock::now();
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      end_transfer(job);
      return fail(LauncherError::net("could not start a transfer"));
    }
    in_multi_.push_back(job.index);
    return {};
  }

  void reset_attempt(Job& job) {
    job.target.clear();
    job.part.clear();
    job.offset = 0;
    job.counted = 0;
    job.url.clear();
    job.redirects = 0;
    reset_response(job);
  }

  void reset_response(Job& job) {
    job.response_seen = false;
    job.redirect_to.reset();
    job.held = false;
    job.body_limit = kNoLimit;
    job.body_bytes = 0;
    job.drop_part = false;
    job.file.reset();
    job.digest.reset();
    job.error.reset();
  }

  // Removes the job's request from the engine and closes what the attempt opened.
  void end_transfer(Job& job) {
    if (job.easy) {
      if (multi_) curl_multi_remove_handle(multi_, job.easy);
      curl_easy_cleanup(job.easy);
      job.easy = nullptr;
      std::erase(in_multi_, job.index);
    }
    job.file.reset();
    if (job.holds_part) {
      ActiveParts::get().release(job.part);
      job.holds_part = false;
    }
  }

  void attempt_failed(Job& job, LauncherError error) {
    // A body that ran past its size is no beginning of the file, and a full disk must get its
    // space back.
    bool no_space = error.kind() == ErrorKind::Io && error.sys_errno() == ENOSPC;
    if (job.holds_part && (job.drop_part || no_space)) ::unlink(job.part.c_str());
    end_transfer(job);
    if (error.kind() == ErrorKind::Stopped) return finish(job, fail(std::move(error)));
    take_back(control_.done, job.counted);
    job.counted = 0;
    job.last_error = std::move(error);
    begin_attempt(job);
  }

  void finish(Job& job, Status result) {
    end_transfer(job);
    job.state = State::Finished;
    --active_;
    ++finished_;
    if (!result && !first_error_) first_error_ = std::move(result.error());
  }

  // --- the response ---

  static size_t on_header(char*, size_t size, size_t count, void* user) {
    static_cast<Job*>(user)->last_activity = Clock::now();
    return size * count;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    Job& job = *static_cast<Job*>(user);
    return job.runner->write_piece(job, data, size * count);
  }

  // Looks at the status once the headers are in, before any byte reaches the disk.
  Status on_response(Job& job) {
    job.response_seen = true;
    long status = 0;
    curl_easy_getinfo(job.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      char* location = nullptr;
      curl_easy_getinfo(job.easy, CURLINFO_REDIRECT_URL, &location);
      if (location) {
        job.redirect_to = location;
        return {};
      }
    }
    if (status >= 400) {
      if (status == 416 && job.offset > 0) {
        // The temporary file is at least as long as the whole file: it cannot be resumed,
        // and keeping it would make every later attempt fail the same way.
        ::unlink(job.part.c_str());
      }
      return fail(LauncherError::net(fmt::format("HTTP status {} for {}", status, job.url)));
    }
    bool resume = job.offset > 0 && status == 206;
    if (Status bounded = bound_body(job, resume); !bounded) return bounded;
    int flags =
        O_CREAT | O_NOFOLLOW | O_CLOEXEC | (resume ? O_RDWR | O_APPEND : O_WRONLY | O_TRUNC);
    job.file = UniqueFd(::open(job.part.c_str(), flags, 0666));
    if (!job.file) return fail(LauncherError::from_errno(errno));
    if (job.item.expected.kind != ExpectedHash::Kind::None)
      job.digest.emplace(job.item.expected.kind);
    if (resume) {
      if (job.digest && !digest_prefix(job.file.get(), job.offset, *job.digest))
        return fail(LauncherError::io("the partial file changed while resuming"));
      control_.done.fetch_add(job.offset);
      job.counted = job.offset;
    }
    return {};
  }

  // What this response may bring: the rest of the item's size, and no more than its own
  // Content-Length.
  Status bound_body(Job& job, bool resume) {
    if (uint64_t bound = size_bound(job.item); bound > 0)
      job.body_limit = bound - (resume ? job.offset : 0);
    curl_off_t length = -1;
    curl_easy_getinfo(job.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length < 0) return {};
    if (static_cast<uint64_t>(length) > job.body_limit) {
      job.drop_part = true;
      return fail(LauncherError::net(fmt::format("{}: the response announces {} bytes, {} expected",
                                                 job.url, length, job.body_limit)));
    }
    job.body_limit = static_cast<uint64_t>(length);
    return {};
  }

  size_t write_piece(Job& job, const char* data, size_t size) {
    job.last_activity = Clock::now();
    if (!job.response_seen) {
      if (Status seen = on_response(job); !seen) {
        job.error = seen.error();
        return 0;
      }
    }
    if (job.redirect_to) return 0;  // the body of a redirect is not the file: not read at all
    if (control_.paused.load()) {
      if (cancelled()) {
        job.error = LauncherError::stopped();
        return 0;
      }
      // Hold this piece and stop reading; the response stays open.
      job.held = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (cancelled()) {
      job.error = LauncherError::stopped();
      return 0;
    }
    if (size > job.body_limit - job.body_bytes) {
      job.error = LauncherError::net(
          fmt::format("{}: the body runs past the {} bytes expected", job.url, job.body_limit));
      job.drop_part = true;
      return 0;
    }
    if (!write_all(job.file.get(), data, size)) {
      job.error = LauncherError::from_errno(errno);
      return 0;
    }
    job.body_bytes += size;
    if (job.digest) job.digest->update(data, size);
    job.counted += size;
    control_.done.fetch_add(size);
    return size;
  }

  void drain_messages() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURLcode code = msg->data.result;
      Job* job = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&job));
      if (job) on_done(*job, code);
    }
  }

  void on_done(Job& job, CURLcode code) {
    if (job.error) return attempt_failed(job, std::move(*job.error));
    if (job.redirect_to) return follow_redirect(job);
    if (code != CURLE_OK) {
      std::string detail = job.curl_error[0] ? job.curl_error : curl_easy_strerror(code);
      return attempt_failed(job, LauncherError::net(fmt::format("{}: {}", job.url, detail)));
    }
    // A body that ended before its first piece: the response is examined now.
    if (!job.response_seen) {
      if (Status seen = on_response(job); !seen) return attempt_failed(job, seen.error());
    }
    if (job.redirect_to) return follow_redirect(job);
    Status placed = place_file(job);
    if (!placed) return attempt_failed(job, placed.error());
    finish(job, {});
  }

  void follow_redirect(Job& job) {
    std::string next = std::move(*job.redirect_to);
    std::optional<std::string> from = url_scheme(job.url);
    if (job.redirects >= options_.max_redirects)
      return attempt_failed(job,
                            LauncherError::net(fmt::format("too many redirects: {}", job.url)));
    if (Status ok = check_url(next, from); !ok) return attempt_failed(job, ok.error());
    ++job.redirects;
    curl_multi_remove_handle(multi_, job.easy);
    curl_easy_cleanup(job.easy);
    job.easy = nullptr;
    std::erase(in_multi_, job.index);
    reset_response(job);
    job.url = std::move(next);
    if (Status sent = send_request(job); !sent) attempt_failed(job, sent.error());
  }

  Status place_file(Job& job) {
    if (::close(job.file.release()) != 0) return fail(LauncherError::from_errno(errno));
    if (job.digest) {
      std::string actual = TRY(job.digest->hex());
      if (!digest_matches(job.item.expected.hex, actual)) {
        ::unlink(job.part.c_str());
        return fail(LauncherError::hash_mismatch(path_display(job.item.dest)));
      }
    }
    return rename_guarded(base_, job.part, job.target);
  }

  // --- the loop's own checks ---

  // A cancel ends every transfer; held transfers continue when the pause ends; silent
  // transfers fail their attempt after the stall window; jobs waiting for a busy temporary
  // file look again.
  void service_held() {
    Clock::time_point now = Clock::now();
    std::vector<size_t> transferring = in_multi_;
    for (size_t index : transferring) {
      Job& job = *jobs_[index];
      if (!job.easy) continue;
      if (cancelled()) {
        // Held, silent or trickling: a cancel ends it now.
        attempt_failed(job, LauncherError::stopped());
      } else if (job.held) {
        if (!control_.paused.load()) {
          job.held = false;
          job.last_activity = now;
          CURLcode code = curl_easy_pause(job.easy, CURLPAUSE_CONT);
          if (job.error) {
            attempt_failed(job, std::move(*job.error));
          } else if (code != CURLE_OK) {
            attempt_failed(job, LauncherError::net(curl_easy_strerror(code)));
          }
        }
      } else if (now - job.last_activity > stall_) {
        attempt_failed(
            job, LauncherError::net(fmt::format("no data for {} ms: {}", stall_.count(), job.url)));
      }
    }
    if (waiting_ == 0) return;
    for (auto& job : jobs_) {
      if (job->state != State::Waiting || now < job->wait_until) continue;
      --waiting_;
      check_before_transfer(*job);
    }
  }

  bool cancelled() const {
    return control_.cancelled.load() || (options_.cancelled && options_.cancelled->load());
  }

  std::chrono::milliseconds poll_timeout() const {
    using std::chrono::milliseconds;
    milliseconds timeout = kIdlePoll;
    Clock::time_point now = Clock::now();
    for (size_t index : in_multi_) {
      const Job& job = *jobs_[index];
      if (job.held) {
        timeout = std::min(timeout, milliseconds(kPausePoll));
      } else {
        auto left = std::chrono::duration_cast<milliseconds>(job.last_activity + stall_ - now);
        timeout = std::min(timeout, std::max(milliseconds(1), left + milliseconds(1)));
      }
    }
    if (waiting_ > 0) timeout = std::min(timeout, milliseconds(kPausePoll));
    return timeout;
  }

  const HttpClient& client_;
  fs::path base_;
  UpdateControl& control_;
  DownloadOptions options_;
  std::chrono::milliseconds stall_{};
  size_t max_parallel_ = 8;
  std::vector<std::unique_ptr<Job>> jobs_;
  std::vector<size_t> in_multi_;
  CURLM* multi_ = nullptr;
  std::unique_ptr<CheckPool> pool_;
  size_t active_ = 0;
  size_t finished_ = 0;
  size_t waiting_ = 0;  // jobs in State::Waiting
  std::optional<LauncherError> first_error_;
};

}  // namespace

fs::path part_path_for(const fs::path& dest) {
  fs::path part = dest;
  part.replace_extension("part");
  return part;
}

Result<std::string> hash_file(const fs::path& path, ExpectedHash::Kind kind) {
  TRY(refuse_symlink(path));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(LauncherError::from_errno(errno));
  Digest digest(kind);
  std::vector<char> buf(kHashBlock);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(LauncherError::from_errno(errno));
    }
    if (n == 0) break;
    digest.update(buf.data(), static_cast<size_t>(n));
  }
  return digest.hex();
}

Status download_all(std::vector<DownloadItem> items, const HttpClient& client, const fs::path& base,
                    UpdateControl& control, const DownloadOptions& options) {
  Runner runner(std::move(items), client, base, control, options);
  return runner.run();
}

Status download_all(std::vector<DownloadItem> items, const HttpClient& client, const fs::path& base,
                    UpdateControl& control) {
  return download_all(std::move(items), client, base, control, DownloadOptions{});
}

}  // namespace zern
