#include "crash/panic.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "log/log.h"

#include "report/reporter.h"

namespace zern {

namespace {

std::atomic<bool> g_hook_installed{false};

void send_panic_report(const std::string& message, const std::string& backtrace) {
  auto_report_error("crash", "panic", message, backtrace, std::nullopt);
}

// "binary(mangled+0x1f) [0xaddr]" with the symbol demangled where it can be.
std::string demangle_frame(const char* frame) {
  std::string text(frame);
  size_t open = text.find('(');
  size_t plus = text.find('+', open == std::string::npos ? 0 : open);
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
  report_panic("<uncaught>", current ? panic_payload(current) : std::string("terminate called"));
  std::abort();
}

}  // namespace

void install_panic_hook() {
  std::set_terminate(on_terminate);
  g_hook_installed.store(true);
}

bool panic_hook_installed() {
  return g_hook_installed.load();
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

std::string render_backtrace() {
  void* frames[128];
  int count = ::backtrace(frames, 128);
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    std::string frame = symbols ? demangle_frame(symbols.get()[i]) : fmt::format("{}", frames[i]);
    out += fmt::format("{:>4}: {}\n", i - 1, frame);
  }
  if (!out.empty()) out.pop_back();
  return out;
}

void report_panic(std::source_location where, std::exception_ptr error) {
  report_panic(panic_location(where), panic_payload(error));
}

void report_panic(std::string_view location, std::string_view payload) {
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
    send_panic_report(message, backtrace);
  } catch (...) {
    // Out of memory while reporting: nothing more can be done here.
  }
}

}  // namespace zern
