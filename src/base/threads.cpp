/*
 * Starts and runs threads so that each gets an alternate signal stack and any exception escaping
 * its work becomes a reported panic rather than ending the process. spawn_thread wraps the work in
 * install_alt_signal_stack and run_catching_panic. run_catching_panic passes a caught exception to
 * report_panic, which formats its location and payload and calls the handler held in an atomic.
 * run_on_thread_with_stack runs one call on a pthread of a chosen stack size and blocks until it
 * ends. ThreadOwner keeps shared entries under its mutex; each thread marks its own entry ended,
 * and spawn, join_all and the destructor join the ended ones.
 */
#include "base/threads.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

namespace zern {

namespace {

// Large enough for the signal handler's own frames plus whatever a chained handler needs.
size_t alt_stack_bytes() {
  // sysconf gives -1 or 0 when the limit is unknown, and the 64 KiB floor then stays. Example: a
  // minimum of 8192 gives 32768, so the size stays 65536; a minimum of 32768 gives 131072.
  long minimum = ::sysconf(_SC_SIGSTKSZ);
  size_t bytes = 64 * 1024;
  if (minimum > 0 && static_cast<size_t>(minimum) * 4 > bytes)
    bytes = static_cast<size_t>(minimum) * 4;
  return bytes;
}

// Owns the mapping behind a thread's alternate signal stack; switches the stack off before the
// memory goes away at thread exit.
class AltStack {
 public:
  AltStack() {
    size_ = alt_stack_bytes();
    // When mmap or sigaltstack fails, mem_ stays null: the thread runs without an alternate stack
    // and the destructor does nothing.
    void* mem = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = size_;
    ss.ss_flags = 0;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::munmap(mem, size_);
      return;
    }
    mem_ = mem;
  }
  ~AltStack() {
    if (!mem_) return;
    stack_t current{};
    // The stack is switched off only while this mapping is still the one installed.
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == mem_) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    ::munmap(mem_, size_);
  }
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

 private:
  void* mem_ = nullptr;
  size_t size_ = 0;
};

void panic_to_stderr(std::string_view location, std::string_view payload) {
  std::string line = fmt::format("panic at {}: {}\n", location, payload);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::atomic<PanicHandler> g_panic_handler{panic_to_stderr};

struct StackedCall {
  std::function<void()> fn;
  std::source_location where;
  bool completed = false;
};

void* stacked_entry(void* arg) {
  auto* call = static_cast<StackedCall*>(arg);
  install_alt_signal_stack();
  // completed records whether fn returned normally; the caller reads it only after pthread_join.
  call->completed = run_catching_panic(call->fn, call->where);
  return nullptr;
}

}  // namespace

void install_alt_signal_stack() {
  // A thread that already runs on a stack of its own choosing keeps it.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  // Built on the first call that gets past the check above on each thread, and destroyed at that
  // thread's exit.
  thread_local AltStack stack;
}

void set_panic_handler(PanicHandler handler) {
  // A null handler restores the stderr default, so the load in report_panic never yields null.
  g_panic_handler.store(handler ? handler : panic_to_stderr);
}

std::string panic_location(std::source_location where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

std::string panic_payload(std::exception_ptr error) {
  if (!error) return "panic";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text ? std::string(text) : std::string("panic");
  } catch (...) {
    return "panic";
  }
}

void report_panic(std::source_location where, std::exception_ptr error) {
  try {
    // Both strings are built inside the try because building them allocates and can throw.
    g_panic_handler.load()(panic_location(where), panic_payload(error));
  } catch (...) {
    // Out of memory while reporting: nothing more can be done here.
  }
}

bool run_catching_panic(const std::function<void()>& fn, std::source_location where) {
  try {
    fn();
    return true;
  } catch (...) {
    report_panic(where, std::current_exception());
    return false;
  }
}

std::thread spawn_thread(std::function<void()> fn, std::source_location where) {
  return std::thread([fn = std::move(fn), where] {
    install_alt_signal_stack();
    run_catching_panic(fn, where);
  });
}

ThreadRun run_on_thread_with_stack(size_t stack_bytes, std::function<void()> fn,
                                   std::source_location where) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return ThreadRun::NotStarted;
  bool ok = ::pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread{};
  // The thread uses call through a pointer into this frame; the pthread_join below waits for it
  // before the frame ends.
  StackedCall call{std::move(fn), where};
  // Short-circuits, so no thread is created when the stack size was refused; attr is destroyed
  // either way.
  ok = ok && ::pthread_create(&thread, &attr, stacked_entry, &call) == 0;
  ::pthread_attr_destroy(&attr);
  if (!ok) return ThreadRun::NotStarted;
  ::pthread_join(thread, nullptr);
  return call.completed ? ThreadRun::Completed : ThreadRun::Panicked;
}

ThreadOwner::~ThreadOwner() {
  // Stop is requested first, so spawn refuses new threads while the remaining ones are joined.
  request_stop();
  std::list<std::shared_ptr<Entry>> left;
  {
    std::lock_guard lock(mutex_);
    // The list is moved out under the lock and joined after the lock is released, because each
    // thread's MarkEnded takes mutex_ as it ends.
    left = std::move(entries_);
  }
  for (auto& entry : left) entry->thread.join();
}

void ThreadOwner::spawn(std::function<void()> fn, std::source_location where) {
  std::lock_guard lock(mutex_);
  if (stop_.stop_requested())
    throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                            "the launcher is closing");
  // Joins the threads that have already ended, so the list holds running threads plus those that
  // ended since the last reap.
  reap_locked();
  // Shared so that the thread's lambda keeps its entry alive after reap_locked erases it from the
  // list.
  auto entry = std::make_shared<Entry>();
  // The entry is marked ended even when fn panics: the mark is made while its exception
  // unwinds, before the thread's boundary catches it.
  entry->thread = spawn_thread(
      [this, entry, fn = std::move(fn)] {
        struct MarkEnded {
          ThreadOwner& owner;
          Entry& entry;
          // Runs even while fn's exception unwinds; it takes mutex_, which spawn holds until
          // push_back, so ended is never set before the entry is listed.
          ~MarkEnded() {
            std::lock_guard lock(owner.mutex_);
            entry.ended = true;
            owner.ended_.notify_all();
          }
        } mark{*this, *entry};
        fn();
      },
      where);
  entries_.push_back(std::move(entry));
}

void ThreadOwner::request_stop() {
  stop_.request_stop();
}

void ThreadOwner::reap_locked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!(*it)->ended) {
      ++it;
      continue;
    }
    (*it)->thread.join();
    it = entries_.erase(it);
  }
}

bool ThreadOwner::join_all(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Returns at the deadline even if some threads still run; the ended ones are then joined, and
  // any left make the result false.
  ended_.wait_until(lock, deadline, [this] {
    for (const auto& entry : entries_)
      if (!entry->ended) return false;
    return true;
  });
  reap_locked();
  return entries_.empty();
}

// Includes threads that have ended but are not yet joined.
size_t ThreadOwner::count() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace zern
