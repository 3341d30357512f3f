#include "download/transfer_lane.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

// The lane's side of libcurl (its callbacks, the end of a response, the easy handles it keeps)
// and the loop's look at every transfer; its jobs and phases are in transfer_lane.cpp.

namespace zern::transfer {

namespace {

// The longest the loop sleeps when nothing is due sooner: a cancel is seen within this, even
// while every host is silent.
constexpr auto kIdlePoll = std::chrono::milliseconds(100);

}  // namespace

// --- the engine ---

size_t Lane::on_header(char*, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  t.last_activity = t.lane->s_.stall_now();
  return size * count;
}

size_t Lane::on_write(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  return t.lane->on_piece(t, data, size * count);
}

size_t Lane::on_piece(Transfer& t, const char* data, size_t size) {
  t.last_activity = s_.stall_now();
  if (t.phase == Phase::Sending) {
    if (Status seen = on_response(t); !seen) {
      t.error = seen.error();
      return 0;
    }
  }
  if (t.phase == Phase::Redirecting) return 0;  // the body of a redirect is not the file
  return receive(t, data, size);
}

void Lane::drain_messages() {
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

// The response has ended: it fails the attempt, is followed elsewhere, or is the whole file.
void Lane::on_done(Transfer& t, CURLcode code) {
  if (t.error) return attempt_failed(t, std::move(*t.error));
  if (t.phase != Phase::Redirecting && code != CURLE_OK) {
    std::string detail = t.curl_error[0] ? t.curl_error : curl_easy_strerror(code);
    return attempt_failed(t, LauncherError::net(fmt::format("{}: {}", t.url, detail)));
  }
  // A body that ended before its first piece: the response is examined now.
  if (t.phase == Phase::Sending) {
    if (Status seen = on_response(t); !seen) return attempt_failed(t, seen.error());
  }
  if (t.phase == Phase::Redirecting) return follow_redirect(t);
  place(t);
}

// An easy handle of this lane: reused from request to request, so its buffers and its hold
// on the lane's connections stay.
CURL* Lane::take_easy() {
  if (spare_.empty()) return curl_easy_init();
  CURL* easy = spare_.back();
  spare_.pop_back();
  curl_easy_reset(easy);
  return easy;
}

// Takes the request off the engine; the handle waits for the lane's next request.
void Lane::release_easy(Transfer& t) {
  if (!t.easy) return;
  curl_multi_remove_handle(multi_, t.easy);
  spare_.push_back(t.easy);
  t.easy = nullptr;
}

// Removes the job's request from the engine and closes what the attempt opened.
void Lane::end_transfer(Transfer& t) {
  release_easy(t);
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

// Drops the transfers that have ended; nothing refers to them any more.
void Lane::sweep() {
  std::erase_if(transfers_, [](const auto& t) { return t->phase == Phase::Done; });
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

}  // namespace zern::transfer
