#include "download/transfer_job.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/paths.h"
#include "base/threads.h"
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
// Files offered ahead are handed to the waiting threads this many at a time, and each takes
// up to this many: a wake-up or a lock per file would cost more than reading a small file.
constexpr size_t kAheadBatch = 16;

// Takes back up to `amount` from a counter without going below zero.
void take_back(std::atomic<uint64_t>& counter, uint64_t amount) {
  uint64_t current = counter.load();
  while (amount > 0) {
    uint64_t next = current - std::min(current, amount);
    if (counter.compare_exchange_weak(current, next)) return;
  }
}

uint64_t size_sum(const std::vector<DownloadItem>& items) {
  uint64_t total = 0;
  for (const auto& item : items) total += item.size;
  return total;
}

// What the lanes of one download_all share.
struct Shared {
  // Whether the rest of the list has been made.
  enum class List { Growing, Complete, Abandoned };

  Shared(std::vector<DownloadItem> items, ListTail tail, bool rest_to_come,
         const HttpClient& client, PartFiles& parts, const fs::path& base, UpdateControl& control,
         const DownloadOptions& options)
      : client(client),
        parts(parts),
        folders(base),
        control(control),
        options(options),
        first(std::move(items)),
        rest(std::move(tail)),
        list(rest_to_come ? List::Growing : List::Complete) {
    stall = options.stall_timeout.count() > 0
                ? options.stall_timeout
                : std::chrono::milliseconds(client.options().stall_timeout_seconds * 1000);
  }

  bool cancelled() const {
    return control.cancelled.load() || (options.cancelled && options.cancelled->load());
  }
  // Now on the clock of the stall window.
  Clock::time_point stall_now() const {
    return options.stall_clock ? options.stall_clock() : Clock::now();
  }
  size_t size() const { return first.size() + rest.count; }
  // Job `index`'s item: one of the first ones, or one of the rest made into `scratch`.
  const DownloadItem& item(size_t index, DownloadItem& scratch) const {
    if (index < first.size()) return first[index];
    rest.make(index - first.size(), scratch);
    return scratch;
  }
  bool complete() const { return list.load(std::memory_order_acquire) == List::Complete; }
  // Waits until the rest of the list is made or given up, checking meanwhile, with `check`,
  // what its maker offers ahead.
  List settled(FileDigestCheck& check) {
    List now = list.load(std::memory_order_acquire);
    if (now != List::Growing) return now;
    std::vector<Ahead> batch;
    std::unique_lock lock(ahead_mutex);
    for (;;) {
      now = list.load(std::memory_order_acquire);
      if (now != List::Growing) return now;
      if (ahead_queue.empty()) {
        ahead_wake.wait(lock);
        continue;
      }
      size_t take = std::min(ahead_queue.size(), kAheadBatch);
      batch.assign(std::make_move_iterator(ahead_queue.end() - static_cast<ptrdiff_t>(take)),
                   std::make_move_iterator(ahead_queue.end()));
      ahead_queue.resize(ahead_queue.size() - take);
      ++ahead_checking;
      lock.unlock();
      std::erase_if(batch, [&](const Ahead& a) { return !check.matches(a.dest, a.expected); });
      lock.lock();
      for (auto& a : batch) ahead_found.insert_or_assign(std::move(a.dest), std::move(a.expected));
      if (--ahead_checking == 0 && ahead_queue.empty()) ahead_wake.notify_all();
    }
  }
  // Called only by the maker of the rest.
  void offer(std::string_view dest, const ExpectedHash& expected) {
    if (expected.kind == ExpectedHash::Kind::None) return;
    ahead_pending.push_back({std::string(dest), expected});
    if (ahead_pending.size() < kAheadBatch) return;
    {
      std::lock_guard lock(ahead_mutex);
      std::move(ahead_pending.begin(), ahead_pending.end(), std::back_inserter(ahead_queue));
    }
    ahead_pending.clear();
    ahead_wake.notify_all();
  }
  // Whether the item's file was found in place with its digest while the list was being made.
  // Nothing is added once the list is complete, so this reads without the lock.
  bool found_ahead(const DownloadItem& item) const {
    if (!complete() || ahead_found.empty()) return false;
    auto it = ahead_found.find(item.dest);
    return it != ahead_found.end() && it->second == item.expected;
  }
  // Hands the rest of the list to the lanes; its sizes and the first items' go to the total
  // before anything can be counted as done.
  void complete_with(ListTail tail) {
    rest = std::move(tail);
    control.total.fetch_add(size_sum(first) + rest.size_sum);
    settle(List::Complete);
  }
  void abandon() { settle(List::Abandoned); }
  // The next job in list order, or nothing once every job has been taken (or the list given
  // up).
  std::optional<size_t> take_job(FileDigestCheck& check) {
    size_t index = next.fetch_add(1);
    if (index < first.size()) return index;
    if (settled(check) != List::Complete || index >= size()) return std::nullopt;
    return index;
  }
  // Planned for the whole list, once, when the first transfer needs one: a list whose files
  // are all in place never plans any.
  fs::path part_name(size_t job, std::string_view dest) {
    std::call_once(parts_planned, [&] {
      DownloadItem scratch;
      part_names =
          PartNames(size(), [&](size_t i) -> std::string_view { return item(i, scratch).dest; });
    });
    return part_names.name(job, dest);
  }
  // Results arrive in finishing order; the first failure is the one returned.
  void finished(Status result) {
    if (result) return;
    std::lock_guard lock(mutex);
    if (!first_error) first_error = std::move(result.error());
  }

  // Nothing more is checked ahead; what is being checked is awaited (a batch at most per
  // lane), so that what was found is all in before the list is. Under the mutex, so that a
  // lane about to wait cannot miss it.
  void settle(List to) {
    {
      std::unique_lock lock(ahead_mutex);
      ahead_queue.clear();
      ahead_wake.wait(lock, [&] { return ahead_checking == 0; });
      list.store(to, std::memory_order_release);
    }
    ahead_wake.notify_all();
  }

  // A file offered ahead of the list.
  struct Ahead {
    std::string dest;
    ExpectedHash expected;
  };

  const HttpClient& client;
  PartFiles& parts;
  FolderResolver folders;
  UpdateControl& control;
  DownloadOptions options;
  std::chrono::milliseconds stall{};
  // A job is an item and the temporary name planned for it. Everything an attempt needs beyond
  // this lives in a Transfer, made only for items that are transferred. `rest` is written once,
  // before the list is complete, and only read after.
  std::vector<DownloadItem> first;
  ListTail rest;
  std::atomic<List> list;
  std::once_flag parts_planned;
  PartNames part_names;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::optional<LauncherError> first_error;
  // What the maker offers ahead: gathered on its thread, queued for the lanes, and what was
  // found in place, by destination.
  std::vector<Ahead> ahead_pending;
  std::mutex ahead_mutex;
  std::condition_variable ahead_wake;
  std::vector<Ahead> ahead_queue;
  size_t ahead_checking = 0;  // lanes checking a batch
  std::unordered_map<std::string, ExpectedHash> ahead_found;
};

// One thread's share of the work: it takes jobs in list order, checks each destination itself
// (a file already in place is hashed right here, with no hand-off), and drives up to `budget`
// transfers with a libcurl multi handle of its own, whose connections it keeps for every
// request it makes.
class Lane {
 public:
  Lane(Shared& shared, size_t budget) : s_(shared), budget_(std::max<size_t>(1, budget)) {}

  ~Lane() {
    for (auto& t : transfers_) end_transfer(*t);
    for (CURL* easy : spare_) curl_easy_cleanup(easy);
    if (multi_) curl_multi_cleanup(multi_);
  }

  void run() {
    bool more = true;
    for (;;) {
      while (more && transfers_.size() < budget_) {
        std::optional<size_t> index = s_.take_job(check_);
        if (!index) {
          more = false;
          break;
        }
        start_job(*index);
        sweep();
      }
      if (transfers_.empty()) {
        if (!more) return count_done(0);
        continue;
      }
      service_held();
      int running = 0;
      if (multi_) curl_multi_perform(multi_, &running);
      drain_messages();
      sweep();
      if (transfers_.empty() || (more && transfers_.size() < budget_)) continue;
      auto timeout = poll_timeout();
      if (multi_) {
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
      } else {
        std::this_thread::sleep_for(timeout);
      }
    }
  }

 private:
  enum class State { Waiting, Transferring, Finished };

  // A job that needs a transfer: the state of its attempts.
  struct Transfer {
    Lane* lane = nullptr;
    size_t job = 0;
    DownloadItem item_;
    State state = State::Transferring;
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

    const DownloadItem& item() const { return item_; }
  };

  // --- job life cycle ---

  void start_job(size_t index) {
    const DownloadItem& item = s_.item(index, scratch_);
    if (already_in_place(item)) return s_.finished({});
    // Nothing goes on the wire before the whole list is known and counted into the total.
    if (s_.settled(check_) != Shared::List::Complete) return;
    auto t = std::make_unique<Transfer>();
    t->lane = this;
    t->job = index;
    t->item_ = item;
    Transfer& ref = *t;
    transfers_.push_back(std::move(t));
    begin_attempt(ref);
  }

  // A destination already in place with the right digest costs one read (here, or ahead of
  // the list) and no request (a cancel does not skip this: a file in place still counts). A
  // link, a missing file or any failure to read it means a transfer.
  bool already_in_place(const DownloadItem& item) {
    if (item.expected.kind == ExpectedHash::Kind::None) {
      struct stat st;
      if (::lstat(item.dest.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    } else if (!s_.found_ahead(item) && !check_.matches(item.dest, item.expected)) {
      return false;
    }
    count_done(item.size);
    return true;
  }

  // Files found in place while the list is still being made are counted once its total is
  // in, so `done` never runs ahead of `total`.
  void count_done(uint64_t size) {
    uncounted_ += size;
    if (uncounted_ == 0 || !s_.complete()) return;
    s_.control.done.fetch_add(uncounted_);
    uncounted_ = 0;
  }

  void begin_attempt(Transfer& t) {
    if (t.attempts >= kAttempts) return finish(t, fail(std::move(*t.last_error)));
    // Once the player cancels, nothing new goes on the wire.
    if (s_.cancelled()) return finish(t, fail(LauncherError::stopped()));
    ++t.attempts;
    reset_attempt(t);
    t.state = State::Transferring;
    Result<bool> started = prepare_attempt(t);
    if (started && !*started) {
      // The temporary file is being written by another operation: let it finish, then check
      // the destination again, without spending an attempt.
      --t.attempts;
      t.state = State::Waiting;
      t.wait_until = Clock::now() + kPausePoll;
      return;
    }
    if (!started) attempt_failed(t, started.error());
  }

  // False when another operation is writing the same temporary file right now.
  Result<bool> prepare_attempt(Transfer& t) {
    t.target = TRY(s_.folders.resolve(t.item().dest));
    std::optional<FileSink> claimed =
        TRY(FileSink::claim(s_.parts, t.target.parent_path() / s_.part_name(t.job, t.item().dest),
                            size_bound(t.item())));
    if (!claimed) return false;
    t.sink.emplace(std::move(*claimed));
    t.url = t.item().url;
    TRY(check_download_url(t.url, std::nullopt));
    TRY(send_request(t));
    return true;
  }

  // An easy handle of this lane: reused from request to request, so its buffers and its hold
  // on the lane's connections stay.
  CURL* take_easy() {
    if (spare_.empty()) return curl_easy_init();
    CURL* easy = spare_.back();
    spare_.pop_back();
    curl_easy_reset(easy);
    return easy;
  }

  // Drops the transfers that have ended; nothing refers to them any more.
  void sweep() {
    std::erase_if(transfers_, [](const auto& t) { return t->state == State::Finished; });
  }

  Status send_request(Transfer& t) {
    if (!multi_) multi_ = curl_multi_init();
    if (!multi_) return fail(LauncherError::net("could not start the transfer engine"));
    CURL* easy = take_easy();
    if (!easy) return fail(LauncherError::net("could not create a transfer"));
    t.easy = easy;
    s_.client.configure(easy, HttpClient::Connections::PerMulti);
    // Stalls are watched by the loop, which knows when a transfer is held on purpose.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 0L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 0L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.curl_error);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Lane::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Lane::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    const uint64_t offset = t.sink->offset();
    std::string range = fmt::format("{}-", offset);
    if (offset > 0) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    t.curl_error[0] = '\0';
    t.last_activity = s_.stall_now();
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      end_transfer(t);
      return fail(LauncherError::net("could not start a transfer"));
    }
    return {};
  }

  void reset_attempt(Transfer& t) {
    t.target.clear();
    t.sink.reset();
    t.counted = 0;
    t.url.clear();
    t.redirects = 0;
    reset_response(t);
  }

  void reset_response(Transfer& t) {
    t.response_seen = false;
    t.redirect_to.reset();
    t.held = false;
    t.body_limit = kNoLimit;
    t.body_bytes = 0;
    t.drop_part = false;
    t.validator.reset();
    t.error.reset();
  }

  // Takes the request off the engine; the handle waits for the lane's next request.
  void release_easy(Transfer& t) {
    if (!t.easy) return;
    curl_multi_remove_handle(multi_, t.easy);
    spare_.push_back(t.easy);
    t.easy = nullptr;
  }

  // Removes the job's request from the engine and closes what the attempt opened.
  void end_transfer(Transfer& t) {
    release_easy(t);
    t.sink.reset();
  }

  void attempt_failed(Transfer& t, LauncherError error) {
    // A body that ran past its size is no beginning of the file, and a full disk must get its
    // space back.
    bool no_space = error.kind() == ErrorKind::Io && error.sys_errno() == ENOSPC;
    if (t.sink && (t.drop_part || no_space)) t.sink->discard();
    end_transfer(t);
    if (error.kind() == ErrorKind::Stopped) return finish(t, fail(std::move(error)));
    take_back(s_.control.done, t.counted);
    t.counted = 0;
    t.last_error = std::move(error);
    begin_attempt(t);
  }

  void finish(Transfer& t, Status result) {
    end_transfer(t);
    t.state = State::Finished;
    s_.finished(std::move(result));
  }

  // --- the response ---

  static size_t on_header(char*, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    t.last_activity = t.lane->s_.stall_now();
    return size * count;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    return t.lane->write_piece(t, data, size * count);
  }

  // Looks at the status once the headers are in, before any byte reaches the disk.
  Status on_response(Transfer& t) {
    t.response_seen = true;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      char* location = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
      if (location) {
        t.redirect_to = location;
        return {};
      }
    }
    if (status >= 400) {
      if (status == 416 && t.sink->offset() > 0) {
        // The temporary file is at least as long as the whole file: it cannot be resumed,
        // and keeping it would make every later attempt fail the same way.
        t.sink->discard();
      }
      return fail(LauncherError::net(fmt::format("HTTP status {} for {}", status, t.url)));
    }
    const uint64_t offset = t.sink->offset();
    const bool resume = offset > 0 && status == 206;
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const uint64_t bound = size_bound(t.item());
    std::optional<uint64_t> limit = body_limit(
        bound, resume ? offset : 0, length < 0 ? std::nullopt : std::optional<uint64_t>(length));
    if (!limit) {
      t.drop_part = true;
      return fail(LauncherError::net(
          fmt::format("{}: the response announces {} bytes, {} expected", t.url, length,
                      *body_limit(bound, resume ? offset : 0, std::nullopt))));
    }
    t.body_limit = *limit;
    TRY(t.sink->open(resume));
    t.validator.emplace(t.item().expected);
    if (resume) {
      if (!t.validator->resume_from(t.sink->fd(), offset))
        return fail(LauncherError::io("the partial file changed while resuming"));
      s_.control.done.fetch_add(offset);
      t.counted = offset;
    }
    return {};
  }

  size_t write_piece(Transfer& t, const char* data, size_t size) {
    t.last_activity = s_.stall_now();
    if (!t.response_seen) {
      if (Status seen = on_response(t); !seen) {
        t.error = seen.error();
        return 0;
      }
    }
    if (t.redirect_to) return 0;  // the body of a redirect is not the file: not read at all
    if (s_.control.paused.load()) {
      if (s_.cancelled()) {
        t.error = LauncherError::stopped();
        return 0;
      }
      // Hold this piece and stop reading; the response stays open.
      t.held = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (s_.cancelled()) {
      t.error = LauncherError::stopped();
      return 0;
    }
    if (size > t.body_limit - t.body_bytes) {
      t.error = LauncherError::net(
          fmt::format("{}: the body runs past the {} bytes expected", t.url, t.body_limit));
      t.drop_part = true;
      return 0;
    }
    if (Status written = t.sink->write(data, size); !written) {
      t.error = written.error();
      return 0;
    }
    t.body_bytes += size;
    t.validator->update(data, size);
    t.counted += size;
    s_.control.done.fetch_add(size);
    return size;
  }

  void drain_messages() {
    if (!multi_) return;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURLcode code = msg->data.result;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      if (t) on_done(*t, code);
    }
  }

  void on_done(Transfer& t, CURLcode code) {
    if (t.error) return attempt_failed(t, std::move(*t.error));
    if (t.redirect_to) return follow_redirect(t);
    if (code != CURLE_OK) {
      std::string detail = t.curl_error[0] ? t.curl_error : curl_easy_strerror(code);
      return attempt_failed(t, LauncherError::net(fmt::format("{}: {}", t.url, detail)));
    }
    // A body that ended before its first piece: the response is examined now.
    if (!t.response_seen) {
      if (Status seen = on_response(t); !seen) return attempt_failed(t, seen.error());
    }
    if (t.redirect_to) return follow_redirect(t);
    Status placed = place_file(t);
    if (!placed) return attempt_failed(t, placed.error());
    finish(t, {});
  }

  void follow_redirect(Transfer& t) {
    std::string next = std::move(*t.redirect_to);
    std::optional<std::string> from = url_scheme(t.url);
    if (t.redirects >= s_.options.max_redirects)
      return attempt_failed(t, LauncherError::net(fmt::format("too many redirects: {}", t.url)));
    if (Status ok = check_download_url(next, from); !ok) return attempt_failed(t, ok.error());
    ++t.redirects;
    release_easy(t);
    reset_response(t);
    t.url = std::move(next);
    if (Status sent = send_request(t); !sent) attempt_failed(t, sent.error());
  }

  Status place_file(Transfer& t) {
    if (Status verified = t.validator->verify(path_display(t.item().dest)); !verified) {
      t.sink->discard();
      return verified;
    }
    return t.sink->place(s_.folders, t.target);
  }

  // --- the loop's own checks ---

  // A cancel ends every transfer; held transfers continue when the pause ends; silent
  // transfers fail their attempt after the stall window; jobs waiting for a busy temporary
  // file look again.
  void service_held() {
    const Clock::time_point now = Clock::now();
    const Clock::time_point stall_now = s_.stall_now();
    const size_t count = transfers_.size();  // begin_attempt never adds to the list
    for (size_t i = 0; i < count; ++i) {
      Transfer& t = *transfers_[i];
      if (t.state == State::Waiting) {
        if (now < t.wait_until) continue;
        if (already_in_place(t.item())) {
          finish(t, {});
        } else {
          begin_attempt(t);
        }
        continue;
      }
      if (!t.easy) continue;
      if (s_.cancelled()) {
        // Held, silent or trickling: a cancel ends it now.
        attempt_failed(t, LauncherError::stopped());
      } else if (t.held) {
        if (!s_.control.paused.load()) {
          t.held = false;
          t.last_activity = stall_now;
          CURLcode code = curl_easy_pause(t.easy, CURLPAUSE_CONT);
          if (t.error) {
            attempt_failed(t, std::move(*t.error));
          } else if (code != CURLE_OK) {
            attempt_failed(t, LauncherError::net(curl_easy_strerror(code)));
          }
        }
      } else if (stall_now - t.last_activity > s_.stall) {
        attempt_failed(
            t, LauncherError::net(fmt::format("no data for {} ms: {}", s_.stall.count(), t.url)));
      }
    }
  }

  std::chrono::milliseconds poll_timeout() const {
    using std::chrono::milliseconds;
    milliseconds timeout = kIdlePoll;
    const Clock::time_point now = s_.stall_now();
    for (const auto& t : transfers_) {
      if (t->state == State::Waiting || t->held) {
        timeout = std::min(timeout, milliseconds(kPausePoll));
      } else if (t->easy) {
        auto left = std::chrono::duration_cast<milliseconds>(t->last_activity + s_.stall - now);
        timeout = std::min(timeout, std::max(milliseconds(1), left + milliseconds(1)));
      }
    }
    return timeout;
  }

  Shared& s_;
  size_t budget_;
  FileDigestCheck check_;
  // Where the items of a list's tail are made, one after the other, in the same storage.
  DownloadItem scratch_;
  uint64_t uncounted_ = 0;
  CURLM* multi_ = nullptr;
  std::vector<CURL*> spare_;
  std::vector<std::unique_ptr<Transfer>> transfers_;
};

// Threads for the work: one per processor, no more than the transfers allowed at once or the
// items there are.
size_t lane_count(size_t items, size_t max_parallel) {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min({items, max_parallel, cores}));
}

void run_lane(Shared& shared, size_t budget) {
  try {
    Lane(shared, budget).run();
  } catch (const std::exception& e) {
    // Jobs this lane held are lost; the list as a whole has failed.
    shared.finished(fail(LauncherError::io(fmt::format("download lane failed: {}", e.what()))));
  }
}

// Runs the lanes of one list: the first items and a tail, either given (`tail`) or, when
// `make_rest` is given, made by it on the calling thread while the other lanes work on the
// first items, before the calling thread becomes a lane too.
Status run_lanes(std::vector<DownloadItem> items, ListTail tail, const ItemsToCome* make_rest,
                 const HttpClient& client, PartFiles& parts, const fs::path& base,
                 UpdateControl& control, const DownloadOptions& options) {
  if (!make_rest) {
    control.total.fetch_add(size_sum(items) + tail.size_sum);
    if (items.empty() && tail.count == 0) return {};
  }
  Shared shared(std::move(items), std::move(tail), make_rest != nullptr, client, parts, base,
                control, options);
  const size_t max_parallel = static_cast<size_t>(std::max(1, options.max_parallel));
  // A list still growing may get long; one that is whole needs no more lanes than items.
  const size_t lanes = lane_count(make_rest ? max_parallel : shared.size(), max_parallel);
  // The transfers allowed at once, shared out among the lanes.
  auto budget = [&](size_t lane) { return max_parallel / lanes + (lane < max_parallel % lanes); };
  std::vector<std::thread> threads;
  threads.reserve(lanes - 1);
  // Whatever happens on this thread, the lanes are let go and joined before `shared` goes.
  struct Join {
    Shared& shared;
    std::vector<std::thread>& threads;
    ~Join() {
      if (shared.list.load() == Shared::List::Growing) shared.abandon();
      for (auto& thread : threads) thread.join();
    }
  } join{shared, threads};
  for (size_t lane = 1; lane < lanes; ++lane)
    threads.push_back(spawn_thread([&shared, b = budget(lane)] { run_lane(shared, b); }));
  if (make_rest) {
    Result<ListTail> rest =
        (*make_rest)([&shared](std::string_view dest, const ExpectedHash& expected) {
          shared.offer(dest, expected);
        });
    if (!rest) return fail(std::move(rest.error()));
    shared.complete_with(std::move(*rest));
  }
  run_lane(shared, budget(0));
  for (auto& thread : threads) thread.join();
  threads.clear();
  if (shared.first_error) return fail(std::move(*shared.first_error));
  return {};
}

}  // namespace

Status download_all(std::vector<DownloadItem> items, const HttpClient& client, PartFiles& parts,
                    const fs::path& base, UpdateControl& control, const DownloadOptions& options) {
  return run_lanes(std::move(items), {}, nullptr, client, parts, base, control, options);
}

Status download_all(ListTail list, const HttpClient& client, PartFiles& parts, const fs::path& base,
                    UpdateControl& control, const DownloadOptions& options) {
  return run_lanes({}, std::move(list), nullptr, client, parts, base, control, options);
}

Status download_all(std::vector<DownloadItem> items, const ItemsToCome& rest,
                    const HttpClient& client, PartFiles& parts, const fs::path& base,
                    UpdateControl& control, const DownloadOptions& options) {
  return run_lanes(std::move(items), {}, &rest, client, parts, base, control, options);
}

}  // namespace zern
