#include "download/transfer_lane.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/paths.h"
#include "download/url_policy.h"

namespace zern::transfer {

namespace fs = std::filesystem;

#if ZERN_TEST_BUILD
std::function<void(const DownloadItem& item, Phase phase, int attempt)> phase_watch;
#endif

namespace {

constexpr int kAttempts = 3;
// The longest the loop sleeps when nothing is due sooner: a cancel is seen within this, even
// while every host is silent.
constexpr auto kIdlePoll = std::chrono::milliseconds(100);
// A body that brings nothing for this long has what it gathered written out.
constexpr auto kQuietAfter = std::chrono::milliseconds(50);
// A body at least this long is hashed on a thread of its own, behind its transfer; a shorter
// one costs less to hash than to hand over.
constexpr uint64_t kHashBehindFrom = 4 << 20;

// Takes back up to `amount` from a counter without going below zero.
void take_back(std::atomic<uint64_t>& counter, uint64_t amount) {
  uint64_t current = counter.load();
  while (amount > 0) {
    uint64_t next = current - std::min(current, amount);
    if (counter.compare_exchange_weak(current, next)) return;
  }
}

}  // namespace

Lane::~Lane() {
  for (auto& t : transfers_) end_transfer(*t);
}

// The loop: jobs are taken while the budget allows, then each round looks at every transfer,
// moves the requests on, makes the temporary files of those still on their way, and hears which
// responses ended.
void Lane::run() {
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
    service();
    engine_.perform();
    make_files_ahead();
    engine_.tell_ended();
    sweep();
    if (transfers_.empty() || (more && transfers_.size() < budget_)) continue;
    engine_.wait(poll_timeout());
  }
}

// --- jobs ---

void Lane::start_job(size_t index) {
  const DownloadItem& item = s_.item(index, scratch_);
  // A file its folder's listing lacks is not looked for; the first file found missing in a
  // folder has the folder listed.
  const std::optional<FolderAndName> where = split_destination(item.dest);
  std::shared_ptr<const Listing> listing = where ? s_.listings.find(where->folder) : nullptr;
  if (!listing || !listing->lacks(where->name)) {
    if (already_in_place(item)) return s_.finished({});
    if (where && !listing) listing = s_.listings.list(where->folder);
  }
  // Nothing goes on the wire before the whole list is known and counted into the total.
  if (s_.settled(check_) != Shared::List::Complete) return;
  auto t = std::make_unique<Transfer>();
  t->lane = this;
  t->job = index;
  t->item = item;
  if (listing) {
    t->dest_unlisted = listing->lacks(where->name);
    t->part_unlisted = listing->lacks(s_.part_name(index, item.dest).native());
  }
  Transfer& ref = *t;
  transfers_.push_back(std::move(t));
  begin_attempt(ref);
}

// A destination already in place with the right digest costs one read (here, or ahead of
// the list) and no request (a cancel does not skip this: a file in place still counts). A
// link, a missing file or any failure to read it means a transfer.
bool Lane::already_in_place(const DownloadItem& item) {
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
void Lane::count_done(uint64_t size) {
  uncounted_ += size;
  if (uncounted_ == 0 || !s_.complete()) return;
  s_.control.done.fetch_add(uncounted_);
  uncounted_ = 0;
}

// --- phases ---

void Lane::enter(Transfer& t, Phase to) {
  t.phase = to;
#if ZERN_TEST_BUILD
  if (phase_watch) phase_watch(t.item, to, t.attempts);
#endif
}

void Lane::begin_attempt(Transfer& t) {
  if (t.attempts >= kAttempts) return finish(t, fail(std::move(*t.last_error)));
  // Once the player cancels, nothing new goes on the wire.
  if (s_.cancelled()) return finish(t, fail(LauncherError::stopped()));
  ++t.attempts;
  reset_attempt(t);
  Result<bool> started = prepare_attempt(t);
  if (started && !*started) {
    // The temporary file is being written by another operation: let it finish, then check
    // the destination again, without spending an attempt.
    --t.attempts;
    t.wait_until = Clock::now() + kPausePoll;
    return enter(t, Phase::Waiting);
  }
  if (!started) attempt_failed(t, started.error());
}

// False when another operation is writing the same temporary file right now. The item's folder
// is opened once for the attempt, and everything the attempt does there goes through it.
Result<bool> Lane::prepare_attempt(Transfer& t) {
  const bool dest_unlisted = std::exchange(t.dest_unlisted, false);
  const bool part_unlisted = std::exchange(t.part_unlisted, false);
  OpenFolder folder = TRY(s_.folders.open(t.item.dest));
  t.target = fs::path(t.item.dest).filename().native();
  if (!dest_unlisted) TRY(look_at_destination(folder, t.target));
  std::optional<FileSink> claimed =
      TRY(FileSink::claim(s_.parts, std::move(folder), s_.part_name(t.job, t.item.dest).native(),
                          size_bound(t.item, s_.options.unsized_cap), part_unlisted));
  if (!claimed) return false;
  t.sink.emplace(std::move(*claimed));
  t.url = t.item.url;
  TRY(check_download_url(t.url, std::nullopt));
  TRY(send_request(t));
  return true;
}

void Lane::waiting(Transfer& t, Clock::time_point now) {
  if (now < t.wait_until) return;
  if (already_in_place(t.item)) return finish(t, {});
  begin_attempt(t);
}

Status Lane::send_request(Transfer& t) {
  t.last_activity = s_.stall_now();
  enter(t, Phase::Sending);
  return engine_.start(t.request, t, t.url, t.sink->offset());
}

// Sending: the temporary file a transfer found none of is made while its request is on its way.
void Lane::make_files_ahead() {
  const size_t count = transfers_.size();
  for (size_t i = 0; i < count; ++i) {
    Transfer& t = *transfers_[i];
    if (t.phase != Phase::Sending || !t.sink) continue;
    if (Status made = t.sink->make_ahead(); !made) attempt_failed(t, made.error());
  }
}

// Sending, Receiving, Redirecting: a cancel ends the transfer now, however silent or slow its
// host; a transfer silent for longer than the stall window fails its attempt.
void Lane::on_the_wire(Transfer& t, Clock::time_point stall_now) {
  if (s_.cancelled()) return attempt_failed(t, LauncherError::stopped());
  if (stall_now - t.last_activity > s_.stall) {
    attempt_failed(
        t, LauncherError::net(fmt::format("no data for {} ms: {}", s_.stall.count(), t.url)));
  }
}

// A piece of the body: the first one ends Sending.
size_t Lane::on_piece(Transfer& t, const char* data, size_t size) {
  if (t.phase == Phase::Sending) {
    if (Status seen = on_response(t); !seen) {
      t.error = seen.error();
      return 0;
    }
  }
  if (t.phase == Phase::Redirecting) return 0;  // the body of a redirect is not the file
  return receive(t, data, size);
}

// Leaves Sending once the headers are in, before any byte reaches the disk: a redirect is
// followed, a failure status fails the attempt, anything else is the file's body.
Status Lane::on_response(Transfer& t) {
  ResponseHead head = engine_.head(t.request);
  const long status = head.status;
  if (status >= 300 && status < 400 && !head.location.empty()) {
    t.location = std::move(head.location);
    enter(t, Phase::Redirecting);
    return {};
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
  const uint64_t bound = size_bound(t.item, s_.options.unsized_cap);
  std::optional<uint64_t> limit = body_limit(bound, resume ? offset : 0, head.length);
  if (!limit) {
    // What is there is no beginning of a body that long.
    t.sink->discard();
    return fail(
        LauncherError::net(fmt::format("{}: the response announces {} bytes, {} expected", t.url,
                                       *head.length, *body_limit(bound, resume ? offset : 0, {}))));
  }
  t.body_limit = *limit;
  TRY(t.sink->open(resume));
  t.validator.emplace(t.item.expected);
  if (resume) {
    if (!t.validator->resume_from(t.sink->fd(), offset))
      return fail(LauncherError::io("the partial file changed while resuming"));
    s_.control.done.fetch_add(offset);
    t.counted = offset;
  }
  if (t.body_limit != kNoLimit && t.body_limit >= kHashBehindFrom)
    t.validator->hash_behind(t.sink->reopen_for_reading(), resume ? offset : 0);
  enter(t, Phase::Receiving);
  return {};
}

// Receiving (and Held, should the engine hand a piece over while held).
size_t Lane::receive(Transfer& t, const char* data, size_t size) {
  if (s_.control.paused.load()) {
    if (s_.cancelled()) {
      t.error = LauncherError::stopped();
      return 0;
    }
    // Hold this piece and stop reading; the response stays open. What arrived before it goes
    // to the file: a pause may last until the launcher is closed.
    if (Status out = write_out(t); !out) {
      t.error = out.error();
      return 0;
    }
    enter(t, Phase::Held);
    return kHoldPiece;
  }
  if (s_.cancelled()) {
    t.error = LauncherError::stopped();
    return 0;
  }
  if (size > t.body_limit - t.body_bytes) {
    // A body that ran past its size is no beginning of the file.
    t.sink->discard();
    t.error = LauncherError::net(
        fmt::format("{}: the body runs past the {} bytes expected", t.url, t.body_limit));
    return 0;
  }
  Result<size_t> written = t.sink->write(data, size);
  if (!written) {
    t.error = written.error();
    return 0;
  }
  t.body_bytes += size;
  t.last_piece = Clock::now();
  t.validator->update(data, size);
  t.validator->written_to_file(*written);
  t.counted += size;
  s_.control.done.fetch_add(size);
  return size;
}

// A body that has gone quiet has what arrived of it in its file soon after, not only once
// a quarter of a mebibyte is gathered: a launcher closed or killed meanwhile resumes from there.
void Lane::write_out_when_quiet(Transfer& t, Clock::time_point now) {
  if (!t.sink->gathering() || now - t.last_piece < kQuietAfter) return;
  if (Status out = write_out(t); !out) attempt_failed(t, out.error());
}

// Writes what the sink gathered, for the hashing thread to read too.
Status Lane::write_out(Transfer& t) {
  size_t written = TRY(t.sink->flush());
  t.validator->written_to_file(written);
  return {};
}

// A cancel ends a held transfer without a further read; the end of the pause hands the held
// piece over again, with no new request.
void Lane::held(Transfer& t, Clock::time_point stall_now) {
  if (s_.cancelled()) return attempt_failed(t, LauncherError::stopped());
  if (s_.control.paused.load()) return;
  enter(t, Phase::Receiving);
  t.last_activity = stall_now;
  Status resumed = engine_.resume(t.request);
  if (t.error) {
    attempt_failed(t, std::move(*t.error));
  } else if (!resumed) {
    attempt_failed(t, resumed.error());
  }
}

// The response has ended: it fails the attempt, is followed elsewhere, or is the whole file.
void Lane::on_done(Transfer& t, const char* failure) {
  if (t.error) return attempt_failed(t, std::move(*t.error));
  if (t.phase != Phase::Redirecting && failure)
    return attempt_failed(t, LauncherError::net(fmt::format("{}: {}", t.url, failure)));
  // A body that ended before its first piece: the response is examined now.
  if (t.phase == Phase::Sending) {
    if (Status seen = on_response(t); !seen) return attempt_failed(t, seen.error());
  }
  if (t.phase == Phase::Redirecting) return follow_redirect(t);
  place(t);
}

void Lane::follow_redirect(Transfer& t) {
  std::string next = std::move(t.location);
  std::optional<std::string> from = url_scheme(t.url);
  if (t.redirects >= s_.options.max_redirects)
    return attempt_failed(t, LauncherError::net(fmt::format("too many redirects: {}", t.url)));
  if (Status ok = check_download_url(next, from); !ok) return attempt_failed(t, ok.error());
  ++t.redirects;
  engine_.stop(t.request);
  reset_response(t);
  t.url = std::move(next);
  if (Status sent = send_request(t); !sent) attempt_failed(t, sent.error());
}

// The end of the body: the last of it goes to the file, and the whole file, verified, into place.
void Lane::place(Transfer& t) {
  if (Status out = write_out(t); !out) return attempt_failed(t, out.error());
  enter(t, Phase::Placing);
  if (Status verified = t.validator->verify(path_display(t.item.dest)); !verified) {
    t.sink->discard();
    return attempt_failed(t, verified.error());
  }
  if (Status placed = t.sink->place_beside(t.target); !placed)
    return attempt_failed(t, placed.error());
  finish(t, {});
}

void Lane::attempt_failed(Transfer& t, LauncherError error) {
  // A full disk must get its space back.
  if (t.sink && error.kind() == ErrorKind::Io && error.sys_errno() == ENOSPC) t.sink->discard();
  if (t.sink) t.sink->drop_if_unwritten();
  end_transfer(t);
  if (error.kind() == ErrorKind::Stopped) return finish(t, fail(std::move(error)));
  take_back(s_.control.done, t.counted);
  t.counted = 0;
  if (is_folder_in_the_way(error)) return finish(t, fail(std::move(error)));
  t.last_error = std::move(error);
  begin_attempt(t);
}

void Lane::finish(Transfer& t, Status result) {
  end_transfer(t);
  enter(t, Phase::Done);
  s_.finished(std::move(result));
}

// Takes the job's request off the engine and closes what the attempt opened.
void Lane::end_transfer(Transfer& t) {
  engine_.stop(t.request);
  t.sink.reset();
}

void Lane::reset_attempt(Transfer& t) {
  t.target.clear();
  t.sink.reset();
  t.counted = 0;
  t.url.clear();
  t.redirects = 0;
  reset_response(t);
}

void Lane::reset_response(Transfer& t) {
  t.location.clear();
  t.body_limit = kNoLimit;
  t.body_bytes = 0;
  t.validator.reset();
  t.error.reset();
}

// --- the loop ---

// The loop's own look at every transfer, one step per phase.
void Lane::service() {
  const Clock::time_point now = Clock::now();
  const Clock::time_point stall_now = s_.stall_now();
  const size_t count = transfers_.size();  // no step adds to the list
  for (size_t i = 0; i < count; ++i) {
    Transfer& t = *transfers_[i];
    switch (t.phase) {
      case Phase::Waiting:
        waiting(t, now);
        break;
      case Phase::Sending:
      case Phase::Receiving:
      case Phase::Redirecting:
        on_the_wire(t, stall_now);
        if (t.phase == Phase::Receiving) write_out_when_quiet(t, now);
        break;
      case Phase::Held:
        held(t, stall_now);
        break;
      case Phase::Placing:  // placed as soon as its body ends, never left there
      case Phase::Done:
        break;
    }
  }
}

std::chrono::milliseconds Lane::poll_timeout() const {
  using std::chrono::milliseconds;
  milliseconds timeout = kIdlePoll;
  const Clock::time_point now = s_.stall_now();
  for (const auto& t : transfers_) {
    switch (t->phase) {
      case Phase::Waiting:
      case Phase::Held:
        timeout = std::min(timeout, milliseconds(kPausePoll));
        break;
      case Phase::Sending:
      case Phase::Receiving:
      case Phase::Redirecting: {
        auto left = std::chrono::duration_cast<milliseconds>(t->last_activity + s_.stall - now);
        timeout = std::min(timeout, std::max(milliseconds(1), left + milliseconds(1)));
        break;
      }
      case Phase::Placing:
      case Phase::Done:
        break;
    }
  }
  return timeout;
}

// Drops the transfers that have ended; nothing refers to them any more.
void Lane::sweep() {
  std::erase_if(transfers_, [](const auto& t) { return t->phase == Phase::Done; });
}

}  // namespace zern::transfer
