#include "download/transfer_job.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/paths.h"
#include "download/check_pool.h"
#include "download/digest_validator.h"
#include "download/url_policy.h"

namespace zern {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAttempts = 3;
// How often held (paused) transfers and jobs waiting for a busy temporary file look again.
constexpr auto kPausePoll = std::chrono::milliseconds(150);
// The longest the loop sleeps when nothing is due sooner: a cancel is seen within this, even
// while every host is silent.
constexpr auto kIdlePoll = std::chrono::milliseconds(100);

// Takes back up to `amount` from a counter without going below zero.
void take_back(std::atomic<uint64_t>& counter, uint64_t amount) {
  uint64_t current = counter.load();
  while (amount > 0) {
    uint64_t next = current - std::min(current, amount);
    if (counter.compare_exchange_weak(current, next)) return;
  }
}

class Runner {
 public:
  Runner(std::vector<DownloadItem> items, const HttpClient& client, PartFiles& parts,
         const fs::path& base, UpdateControl& control, const DownloadOptions& options)
      : client_(client), parts_(parts), base_(base), control_(control), options_(options) {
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
    pool_ =
        std::make_unique<CheckPool>(max_parallel_, [multi = multi_] { curl_multi_wakeup(multi); });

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
    std::optional<FileSink> sink;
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
    std::optional<DigestValidator> validator;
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
    std::optional<FileSink> claimed = TRY(
        FileSink::claim(parts_, job.target.parent_path() / job.part_name, size_bound(job.item)));
    if (!claimed) return false;
    job.sink.emplace(std::move(*claimed));
    job.url = job.item.url;
    TRY(check_download_url(job.url, std::nullopt));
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
    const uint64_t offset = job.sink->offset();
    std::string range = fmt::format("{}-", offset);
    if (offset > 0) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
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
    job.sink.reset();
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
    job.validator.reset();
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
    job.sink.reset();
  }

  void attempt_failed(Job& job, LauncherError error) {
    // A body that ran past its size is no beginning of the file, and a full disk must get its
    // space back.
    bool no_space = error.kind() == ErrorKind::Io && error.sys_errno() == ENOSPC;
    if (job.sink && (job.drop_part || no_space)) job.sink->discard();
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
      if (status == 416 && job.sink->offset() > 0) {
        // The temporary file is at least as long as the whole file: it cannot be resumed,
        // and keeping it would make every later attempt fail the same way.
        job.sink->discard();
      }
      return fail(LauncherError::net(fmt::format("HTTP status {} for {}", status, job.url)));
    }
    const uint64_t offset = job.sink->offset();
    const bool resume = offset > 0 && status == 206;
    curl_off_t length = -1;
    curl_easy_getinfo(job.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const uint64_t bound = size_bound(job.item);
    std::optional<uint64_t> limit = body_limit(
        bound, resume ? offset : 0, length < 0 ? std::nullopt : std::optional<uint64_t>(length));
    if (!limit) {
      job.drop_part = true;
      return fail(LauncherError::net(
          fmt::format("{}: the response announces {} bytes, {} expected", job.url, length,
                      *body_limit(bound, resume ? offset : 0, std::nullopt))));
    }
    job.body_limit = *limit;
    TRY(job.sink->open(resume));
    job.validator.emplace(job.item.expected);
    if (resume) {
      if (!job.validator->resume_from(job.sink->fd(), offset))
        return fail(LauncherError::io("the partial file changed while resuming"));
      control_.done.fetch_add(offset);
      job.counted = offset;
    }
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
    if (Status written = job.sink->write(data, size); !written) {
      job.error = written.error();
      return 0;
    }
    job.body_bytes += size;
    job.validator->update(data, size);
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
    if (Status ok = check_download_url(next, from); !ok) return attempt_failed(job, ok.error());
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
    if (Status verified = job.validator->verify(path_display(job.item.dest)); !verified) {
      job.sink->discard();
      return verified;
    }
    return job.sink->place(base_, job.target);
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
  PartFiles& parts_;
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

Status download_all(std::vector<DownloadItem> items, const HttpClient& client, PartFiles& parts,
                    const fs::path& base, UpdateControl& control, const DownloadOptions& options) {
  Runner runner(std::move(items), client, parts, base, control, options);
  return runner.run();
}

}  // namespace zern
