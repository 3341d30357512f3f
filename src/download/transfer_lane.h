#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "download/digest_validator.h"
#include "download/file_sink.h"
#include "download/request.h"
#include "download/transfer_engine.h"
#include "download/transfer_phase.h"
#include "download/transfer_shared.h"

namespace zern::transfer {

// One thread's share of the work: it takes jobs in list order, checks each destination itself
// (a file already in place is hashed right here, with no hand-off), and drives up to `budget`
// transfers on an engine of its own (transfer_engine.h), whose connections it keeps for every
// request it makes. A transfer's phase changes only in enter(); each phase has its own step, and
// the loop looks at every transfer once a round.
class Lane {
 public:
  Lane(Shared& shared, size_t budget)
      : s_(shared), budget_(std::max<size_t>(1, budget)), engine_(shared.client) {}
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  void run();

 private:
  // A job that needs a transfer: its phase and the state of its attempts. What its request
  // brings goes to its lane.
  struct Transfer final : RequestOwner {
    Lane* lane = nullptr;
    size_t job = 0;
    DownloadItem item;
    Phase phase = Phase::Sending;  // set by its first attempt
    int attempts = 0;
    std::optional<LauncherError> last_error;
    // The listing of its folder lacked its destination, its temporary file: for its first look
    // only, since an attempt may leave its temporary file behind.
    bool dest_unlisted = false;
    bool part_unlisted = false;

    // The attempt in progress: the destination's name in the folder the attempt opened (the
    // sink has that folder).
    Request request;
    std::string target;
    std::optional<FileSink> sink;
    uint64_t counted = 0;
    std::string url;
    int redirects = 0;
    // The response in progress: where it redirects to (Redirecting), the body bytes it may
    // bring and has brought, and what a step failed with, for the end of the response.
    std::string location;
    uint64_t body_limit = kNoLimit;
    uint64_t body_bytes = 0;
    std::optional<DigestValidator> validator;
    std::optional<LauncherError> error;
    Clock::time_point last_activity;
    Clock::time_point last_piece;  // on the steady clock, for writing out what was gathered
    Clock::time_point wait_until;  // Waiting

    void heard() override { last_activity = lane->s_.stall_now(); }
    size_t body(const char* data, size_t size) override {
      return lane->on_piece(*this, data, size);
    }
    void ended(const char* failure) override { lane->on_done(*this, failure); }
  };

  // --- jobs ---
  void start_job(size_t index);
  bool already_in_place(const DownloadItem& item);
  void count_done(uint64_t size);

  // --- phases ---
  void enter(Transfer& t, Phase to);
  void begin_attempt(Transfer& t);
  Result<bool> prepare_attempt(Transfer& t);
  void waiting(Transfer& t, Clock::time_point now);
  Status send_request(Transfer& t);
  void make_files_ahead();
  void on_the_wire(Transfer& t, Clock::time_point stall_now);
  size_t on_piece(Transfer& t, const char* data, size_t size);
  Status on_response(Transfer& t);
  size_t receive(Transfer& t, const char* data, size_t size);
  void held(Transfer& t, Clock::time_point stall_now);
  void write_out_when_quiet(Transfer& t, Clock::time_point now);
  Status write_out(Transfer& t);
  void on_done(Transfer& t, const char* failure);
  void follow_redirect(Transfer& t);
  void place(Transfer& t);
  void attempt_failed(Transfer& t, LauncherError error);
  void finish(Transfer& t, Status result);
  void end_transfer(Transfer& t);
  void reset_attempt(Transfer& t);
  void reset_response(Transfer& t);

  // --- the loop ---
  void service();
  std::chrono::milliseconds poll_timeout() const;
  void sweep();

  // How often held (paused) transfers and jobs waiting for a busy temporary file look again.
  static constexpr auto kPausePoll = std::chrono::milliseconds(150);

  Shared& s_;
  size_t budget_;
  FileDigestCheck check_;
  // Where the items of a list's tail are made, one after the other, in the same storage.
  DownloadItem scratch_;
  uint64_t uncounted_ = 0;
  Engine engine_;
  std::vector<std::unique_ptr<Transfer>> transfers_;
};

}  // namespace zern::transfer
