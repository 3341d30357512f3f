#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace zern {

// Gives the calling thread an alternate signal stack, released when the thread ends, so the
// fatal-signal handler still runs after a stack overflow. A second call on the same thread
// does nothing.
void install_alt_signal_stack();

// What a panic at a thread or task boundary does with its location ("file:line:column") and
// payload. Until the panic hook installs the process's handler, a panic is one line on
// standard error.
using PanicHandler = void (*)(std::string_view location, std::string_view payload);
void set_panic_handler(PanicHandler handler);

// The panic of an exception caught at a task or command boundary, handed to the handler.
void report_panic(std::source_location where, std::exception_ptr error);
// The exception's text, or "panic" when it carries none.
std::string panic_payload(std::exception_ptr error);
// file:line:column.
std::string panic_location(std::source_location where);

// Runs fn; an exception that escapes it is treated as a panic (logged under "panic" with a
// backtrace and reported) instead of ending the process. `where` is the boundary that caught
// it. Returns false when fn panicked.
bool run_catching_panic(const std::function<void()>& fn,
                        std::source_location where = std::source_location::current());

// A new thread with an alternate signal stack whose escaping exceptions are panics. Every
// thread the launcher starts goes through here; each has an owner that joins it (a
// ThreadOwner for the tasks that outlive a call).
std::thread spawn_thread(std::function<void()> fn,
                         std::source_location where = std::source_location::current());

enum class ThreadRun { Completed, Panicked, NotStarted };

// Runs fn on a new thread whose stack holds `stack_bytes` and waits for it to end.
ThreadRun run_on_thread_with_stack(size_t stack_bytes, std::function<void()> fn,
                                   std::source_location where = std::source_location::current());

// Owns the threads it starts (each through spawn_thread) and keeps their handles until they
// are joined, so nothing it started outlives it. Shutting down asks its threads to stop and
// waits for them with a deadline.
class ThreadOwner {
 public:
  ThreadOwner() = default;
  // Asks to stop and joins every thread that is left, however long that takes.
  ~ThreadOwner();
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;

  // Starts fn on a thread of its own. Throws std::system_error when no thread can start, or
  // when stopping has been asked already.
  void spawn(std::function<void()> fn,
             std::source_location where = std::source_location::current());

  // Set once the owner is asked to stop; long tasks look at it.
  std::stop_token stop_token() const { return stop_.get_token(); }
  void request_stop();

  // Waits until every thread has ended or the deadline passed, and joins the ended ones. True
  // when none is left.
  bool join_all(std::chrono::steady_clock::time_point deadline);
  // Threads started and not yet joined.
  size_t count();

 private:
  struct Entry {
    std::thread thread;
    bool ended = false;
  };
  // Joins the threads that have ended. The caller holds the lock; joining one that has ended
  // does not wait for long.
  void reap_locked();

  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::list<std::shared_ptr<Entry>> entries_;
};

}  // namespace zern
