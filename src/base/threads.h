#pragma once

#include <cstddef>
#include <functional>
#include <source_location>
#include <thread>

namespace zern {

// Gives the calling thread an alternate signal stack, released when the thread ends, so the
// fatal-signal handler still runs after a stack overflow. A second call on the same thread
// does nothing.
void install_alt_signal_stack();

// Runs fn; an exception that escapes it is treated as a panic (logged under "panic" with a
// backtrace and reported) instead of ending the process. `where` is the boundary that caught
// it. Returns false when fn panicked.
bool run_catching_panic(const std::function<void()>& fn,
                        std::source_location where = std::source_location::current());

// A new thread with an alternate signal stack whose escaping exceptions are panics. Every
// thread the launcher starts goes through here (or spawn_detached).
std::thread spawn_thread(std::function<void()> fn,
                         std::source_location where = std::source_location::current());
void spawn_detached(std::function<void()> fn,
                    std::source_location where = std::source_location::current());

enum class ThreadRun { Completed, Panicked, NotStarted };

// Runs fn on a new thread whose stack holds `stack_bytes` and waits for it to end.
ThreadRun run_on_thread_with_stack(size_t stack_bytes, std::function<void()> fn,
                                   std::source_location where = std::source_location::current());

}  // namespace zern
