#include "base/threads.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "crash/panic.h"

namespace zern {

namespace {

// Large enough for the signal handler's own frames plus whatever a chained handler needs.
size_t alt_stack_bytes() {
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

struct StackedCall {
  std::function<void()> fn;
  std::source_location where;
  bool completed = false;
};

void* stacked_entry(void* arg) {
  auto* call = static_cast<StackedCall*>(arg);
  install_alt_signal_stack();
  call->completed = run_catching_panic(call->fn, call->where);
  return nullptr;
}

}  // namespace

void install_alt_signal_stack() {
  // A thread that already runs on a stack of its own choosing keeps it.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  thread_local AltStack stack;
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

void spawn_detached(std::function<void()> fn, std::source_location where) {
  spawn_thread(std::move(fn), where).detach();
}

ThreadRun run_on_thread_with_stack(size_t stack_bytes, std::function<void()> fn,
                                   std::source_location where) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return ThreadRun::NotStarted;
  bool ok = ::pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread{};
  StackedCall call{std::move(fn), where};
  ok = ok && ::pthread_create(&thread, &attr, stacked_entry, &call) == 0;
  ::pthread_attr_destroy(&attr);
  if (!ok) return ThreadRun::NotStarted;
  ::pthread_join(thread, nullptr);
  return call.completed ? ThreadRun::Completed : ThreadRun::Panicked;
}

}  // namespace zern
