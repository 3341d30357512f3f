#pragma once

#include <cstdint>
#include <functional>

#include "build_config.h"
#include "download/request.h"

namespace zern::transfer {

// Where one transfer is. A transfer exists only for a job whose file is not in place. Each
// attempt goes Sending -> Receiving (<-> Held) -> Placing -> Done; a redirect goes from
// Sending to Redirecting and back to Sending; a failed attempt starts the next one in Sending
// (or Waiting); a cancel, or the last attempt's failure, ends in Done.
enum class Phase : uint8_t {
  Waiting,      // its temporary file is being written by another download: looks again later
  Sending,      // a request is out, its response not seen yet
  Receiving,    // the body goes into the temporary file
  Held,         // paused: a piece taken and held, the response open and not read
  Redirecting,  // the response is a redirect: its body is dropped, then the next request goes
  Placing,      // the body is whole: verified and moved into place
  Done,         // its result is in; the lane drops it
};

#if ZERN_TEST_BUILD
// Told of every phase a transfer enters, on its lane's thread, with the attempt it is in, so
// tests can follow a transfer without timing it. Set only while no download runs.
extern std::function<void(const DownloadItem& item, Phase phase, int attempt)> phase_watch;
#endif

}  // namespace zern::transfer
