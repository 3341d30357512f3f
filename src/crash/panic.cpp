/*
 * Routes panics and uncaught exceptions into the log and a report sender. install_panic_hook
 * stores the sender under a lock, makes on_terminate the terminate handler, registers
 * log_and_report_panic as the panic handler, and only then sets the flag that log_and_report_panic
 * checks. Until that flag is set, a panic is only printed to standard error. After it is set, each
 * panic writes a message line and a redacted backtrace line to the log, then hands the unredacted
 * backtrace to the sender.
 */
#include "crash/panic.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/threads.h"
#include "log/log.h"

namespace zern {

namespace {

std::atomic<bool> g_hook_installed{false};
std::mutex g_sender_lock;
PanicReportSender g_send_report;

void send_report(const std::string& message, const std::string& backtrace) {
  // The sender is copied under the lock and called outside it, so a panic raised inside the sender
  // can reach here again without blocking on the non-recursive mutex.
  PanicReportSender send;
  {
    std::lock_guard lock(g_sender_lock);
    send = g_send_report;
  }
  if (send) send(message, backtrace);
}

// "binary(mangled+0x1f) [0xaddr]" with the symbol demangled where it can be.
std::string demangle_frame(const char* frame) {
  std::string text(frame);
  size_t open = text.find('(');
  size_t plus = text.find('+', open == std::string::npos ? 0 : open);
  // Example: "app(_Z3foov+0x1f) [0x4005d6]" yields the mangled text "_Z3foov", which becomes
  // "app(foo()+0x1f) [0x4005d6]". A frame like "app(+0x1f)" has plus == open + 1 and is returned
  // unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !plain) return text;
  return text.substr(0, open + 1) + plain.get() + text.substr(plus);
}

[[noreturn]] void on_terminate() {
  std::exception_ptr current = std::current_exception();
  // Uncaught exceptions reach here before unwinding, so the backtrace shows the throw site.
  log_and_report_panic("<uncaught>",
                       current ? panic_payload(current) : std::string("terminate called"));
  std::abort();
}

}  // namespace

void install_panic_hook(PanicReportSender send_report) {
  {
    std::lock_guard lock(g_sender_lock);
    g_send_report = std::move(send_report);
  }
  std::set_terminate(on_terminate);
  set_panic_handler(log_and_report_panic);
  g_hook_installed.store(true);
}

bool panic_hook_installed() {
  return g_hook_installed.load();
}

std::string render_backtrace() {
  void* frames[128];
  // Stacks deeper than 128 frames are cut off. When backtrace_symbols returns null, each frame is
  // printed as its raw address.
  int count = ::backtrace(frames, 128);
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    std::string frame = symbols ? demangle_frame(symbols.get()[i]) : fmt::format("{}", frames[i]);
    // Numbering restarts at 0 after the skipped frame and is right-aligned to width 4.
    out += fmt::format("{:>4}: {}\n", i - 1, frame);
  }
  // Removes the newline after the last frame.
  if (!out.empty()) out.pop_back();
  return out;
}

void log_and_report_panic(std::string_view location, std::string_view payload) {
  // Formatting and logging may throw. Nothing may escape here, because on_terminate calls this and
  // then aborts.
  try {
    std::string message = fmt::format("panic at {}: {}", location, payload);
    if (!g_hook_installed.load()) {
      // Before start-up has the log, a panic only reaches standard error.
      std::fprintf(stderr, "%s\n", message.c_str());
      return;
    }
    write_log_line("ERROR", "panic", message);
    std::string backtrace = render_backtrace();
    write_log_line("ERROR", "panic", "backtrace:\n" + redact_secrets(backtrace));
    send_report(message, backtrace);
  } catch (...) {
    // Out of memory while reporting: nothing more can be done here.
  }
}

}  // namespace zern
