/*
 * Builds, deduplicates and sends the automatic error reports. A process-wide context, set once,
 * holds the data root, the client id, a shared API base and a shared map of recently sent keys.
 * auto_report_error reads that context, and prepare_error_report redacts and cuts the message. It
 * skips cancellations and repeats within the window and gathers details from the log tail. The
 * report is then posted on a thread owned by report_threads, and its outcome only reaches the log.
 * wait_for_pending_reports lets an exit wait for those threads.
 */
#include "report/reporter.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/json_fields.h"
#include "base/paths.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "build_config.h"
#include "log/log.h"

namespace zern {

namespace {

constexpr std::string_view kOs = "linux";
constexpr std::string_view kArch = "x86_64";

// The process's context: written once, then only read.
std::mutex g_context_mutex;
// Null until set_reporter_context succeeds. The pointer itself never changes after that, while the
// API base and sent map inside stay writable through their own locks.
std::shared_ptr<const ReporterContext> g_context;

// Returns a copy of the shared pointer under the lock, so callers keep the context alive without
// holding the mutex.
std::shared_ptr<const ReporterContext> current_context() {
  std::lock_guard lock(g_context_mutex);
  return g_context;
}

// The threads of the reports still on their way, so that tests and an orderly exit can wait
// for them. Never destroyed: the end of the process does not wait for a slow network.
ThreadOwner& report_threads() {
  static ThreadOwner* owner = new ThreadOwner;
  return *owner;
}

// Runs the work on a thread of its own; the work is dropped when no thread can start.
void run_in_background(std::function<void()> work) {
  // A std::system_error from spawn means no thread started; the report is then lost without even a
  // log line.
  try {
    report_threads().spawn(std::move(work));
  } catch (const std::system_error&) {
  }
}

// The start of the last UTF-8 character of a non-empty text, and its code point.
std::pair<size_t, char32_t> last_char(std::string_view text) {
  // The text must be non-empty, because size() - 1 is taken first. The loop steps back over at
  // most three continuation bytes (10xxxxxx) to the lead. For "é" (C3 A9), start moves from 1 to 0
  // and len is 2.
  size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  auto lead = static_cast<unsigned char>(text[start]);
  size_t len = text.size() - start;
  char32_t cp = lead;
  // If the lead's length disagrees with the bytes found, or a lone lead or stray continuation byte
  // is found, U+FFFD comes back for the final byte alone. A broken tail is therefore handled one
  // byte at a time.
  if (lead >= 0xC0 && len > 1) {
    size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (expected != len) return {text.size() - 1, 0xFFFD};
    // Masks off the length marker. For a two-byte lead, 0xFF >> 3 keeps 5 bits, so C3 A9 gives
    // (0x03 << 6) | 0x29 = 0xE9.
    cp = lead & (0xFF >> (expected + 1));
    for (size_t i = 1; i < len; ++i)
      cp = (cp << 6) | (static_cast<unsigned char>(text[start + i]) & 0x3F);
  } else if (lead >= 0x80) {
    return {text.size() - 1, 0xFFFD};
  }
  return {start, cp};
}

// Peels characters from the end until one is not white space. Every step shrinks the text, so the
// loop ends at the latest when the text is empty.
void trim_trailing_white_space(std::string& text) {
  while (!text.empty()) {
    auto [start, cp] = last_char(text);
    if (!is_unicode_white_space(cp)) return;
    // Cutting at the character's start removes all its bytes, never leaving half of a correctly
    // encoded character.
    text.resize(start);
  }
}

struct AckOutcome {
  bool ok = false;
  std::string id;
};

// Any parse failure, or an "ok" or "id" that is missing or of the wrong type, is turned into a
// network error carrying the "error decoding response body" prefix.
Result<AckOutcome> decode_ack(std::string_view body) {
  auto ack = [&]() -> Result<AckOutcome> {
    JsonWithDuplicates doc = TRY(parse_json_with_duplicates(body));
    RecordReader r(doc, doc.value, "");
    TRY(r.check_object("struct ReportAck"));
    return AckOutcome{TRY(r.boolean("ok")), TRY(r.text("id"))};
  }();
  if (!ack) return fail(LauncherError::net("error decoding response body: " + ack.error().text()));
  return ack;
}

}  // namespace

ReporterContext make_reporter_context(std::filesystem::path root, std::string client_id,
                                      std::string api_base) {
  ReporterContext context;
  context.root = std::move(root);
  context.client_id = std::move(client_id);
  context.api_base->set(std::move(api_base));
  return context;
}

bool set_reporter_context(ReporterContext context) {
  std::lock_guard lock(g_context_mutex);
  // The first context wins. A later call returns false, and its argument is destroyed at return.
  if (g_context) return false;
  g_context = std::make_shared<const ReporterContext>(std::move(context));
  return true;
}

bool reporter_context_is_set() {
  return current_context() != nullptr;
}

void set_reporter_api_base(std::string_view base) {
  // Writes through the shared Guarded string, so the stored context and every clone of it see the
  // new base even though the context is const.
  if (auto context = current_context()) context->api_base->set(std::string(base));
}

ReporterContext clone_reporter_context(const ReporterContext& context) {
  // A plain copy: the shared_ptr members still point to the same API base and sent map, so a clone
  // deduplicates against the original.
  return context;
}

nlohmann::ordered_json error_report_to_json(const ErrorReport& report) {
  // ordered_json keeps insertion order, so members are serialised in the order assigned below.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["client_id"] = report.client_id;
  out["kind"] = report.kind;
  out["source"] = report.source;
  out["message"] = report.message;
  out["details"] = report.details;
  out["app_version"] = report.app_version;
  out["os"] = report.os;
  out["arch"] = report.arch;
  // A dropped or absent server is written as JSON null, not left out.
  out["server_id"] = report.server_id ? nlohmann::ordered_json(*report.server_id) : nullptr;
  out["created_at"] = report.created_at;
  out["fingerprint"] = report.fingerprint;
  return out;
}

std::string report_fingerprint(std::string_view client_id, std::string_view source,
                               std::string_view message) {
  std::string input;
  // The four parts are joined with no separator before hashing. Including the version gives the
  // same error from another launcher build a different fingerprint.
  input.append(client_id).append(source).append(message).append(ZERN_VERSION);
  return sha256_hex(input);
}

std::optional<std::string> report_server_id(const std::optional<std::string>& server) {
  // Only "tfg" exactly, or any id beginning with "rpg" such as "rpg2", passes; "tfg2" becomes
  // null.
  if (server && (*server == "tfg" || server->starts_with("rpg"))) return server;
  return std::nullopt;
}

bool is_cancellation_message(std::string_view message) {
  // An empty message counts as a cancellation, so it is never reported.
  if (message.empty()) return true;
  // Lowering first lets capitalised forms match too. The test is a substring search, so "отмен"
  // matches any word that contains it.
  std::string lower = unicode_lower(message);
  for (std::string_view word : {"остановлено", "отмен", "cancelled", "canceled"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::string report_message(std::string_view message) {
  // Redaction runs before the cut, so a secret that straddles the 4000-byte limit is masked whole
  // rather than half kept.
  std::string redacted = redact_secrets(message);
  return std::string(cut_at_char_boundary(redacted, kReportMessageLimit));
}

std::string report_details(const std::filesystem::path& root,
                           const std::optional<std::string>& extra) {
  std::string details = fmt::format("os={} arch={} launcher={}\nroot={}\n", kOs, kArch,
                                    ZERN_VERSION, path_display(root));
  details += "--- launcher.log ---\n";
  details += read_log_tail(kReportLogTailLimit);
  if (extra) {
    details += "\n--- game/system ---\n";
    details += redact_secrets(*extra);
  }
  // The limit counts bytes. A cut on a character boundary may leave the text a few bytes shorter
  // than 190000.
  if (details.size() > kReportDetailsLimit)
    details.resize(cut_at_char_boundary(details, kReportDetailsLimit).size());
  // Trimming after the cut also removes white space the cut exposed, and trailing newlines from
  // the log tail or extra block.
  trim_trailing_white_space(details);
  return details;
}

std::optional<ErrorReport> prepare_error_report(const ReporterContext& context,
                                                std::string_view kind, std::string_view source,
                                                std::string_view message,
                                                const std::optional<std::string>& extra,
                                                const std::optional<std::string>& server) {
  std::string m = report_message(message);
  // The check sees the redacted, cut text, so a cancellation word beyond the first 4000 bytes is
  // not found.
  if (is_cancellation_message(m)) {
    write_log_line("INFO", "report",
                   fmt::format("autootchet propushchen (polzovatelskaya otmena): {}", m));
    return std::nullopt;
  }
  std::string fingerprint = report_fingerprint(context.client_id, source, m);
  {
    // Pruning, checking and recording happen under one lock, so two threads preparing the same
    // report cannot both pass.
    auto sent = context.sent->lock();
    auto now = context.clock();
    std::erase_if(*sent, [&](const auto& entry) {
      // With a 300-second window, an entry stamped at t=0 survives at t=299 and is erased at
      // t=300. Entries stamped later than now are kept.
      return entry.second <= now && now - entry.second >= kReportRepeatWindow;
    });
    std::string message_key = "m:" + m;
    // Two keys: the fingerprint, and the message alone. The same message therefore stays
    // suppressed for the window even when it comes from another source.
    if (sent->contains(fingerprint) || sent->contains(message_key)) {
      write_log_line("INFO", "report",
                     "autootchet propushchen: analogichnyi uzhe otpravlen (<5 min)");
      return std::nullopt;
    }
    // Keys are recorded before sending, so a report that later fails to post still blocks its
    // repeats for the window.
    sent->insert_or_assign(fingerprint, now);
    sent->insert_or_assign(std::move(message_key), now);
  }
  ErrorReport report;
  report.client_id = context.client_id;
  report.kind = std::string(kind);
  report.source = std::string(source);
  report.message = std::move(m);
  // The log tail is read only once the report is known to be sent, after the lock is released.
  report.details = report_details(context.root, extra);
  report.app_version = ZERN_VERSION;
  report.os = kOs;
  report.arch = kArch;
  report.server_id = report_server_id(server);
  report.created_at = log_timestamp();
  report.fingerprint = std::move(fingerprint);
  return report;
}

void post_error_report(const ApiClient& api, const ErrorReport& report) {
  auto outcome = [&]() -> Result<AckOutcome> {
    ApiRequest request;
    request.method = "POST";
    request.url = api.url("/api/v1/launcher/report");
    // The replace handler turns invalid UTF-8 in any field into U+FFFD instead of throwing from
    // dump.
    request.json_body = error_report_to_json(report).dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    ApiReply reply = TRY(api_exchange(api, request));
    // For a non-2xx status, standard_reply may return a specific error. If it accepts the reply,
    // the generic "unexpected reply" error is used.
    if (reply.status < 200 || reply.status > 299) {
      TRY(standard_reply(reply));
      return fail(LauncherError::net("unexpected reply"));
    }
    return decode_ack(reply.body);
  }();
  // Every failure ends as a WARN line only; the report is not retried.
  if (!outcome) {
    write_log_line("WARN", "report",
                   fmt::format("autootchet ne otpravlen (endpoint nedostupen?), log ostalsya "
                               "lokalno: {}",
                               outcome.error().display()));
  } else if (outcome->ok) {
    write_log_line("INFO", "report", fmt::format("autootchet otpravlen: {}", outcome->id));
  } else {
    write_log_line("WARN", "report", "autootchet: server ne podtverdil priem");
  }
}

void auto_report_error_with(const ReporterContext& context, std::string_view kind,
                            std::string_view source, std::string_view message,
                            std::optional<std::string> extra, std::optional<std::string> server) {
  std::optional<ErrorReport> report =
      prepare_error_report(context, kind, source, message, extra, server);
  if (!report) return;
  // The base is copied now, so a later set_reporter_api_base does not redirect a report already
  // prepared.
  std::string base = context.api_base->copy();
  ApiClient api = build_api_client(base, context.http_factory());
  // Only the POST runs in the background. Deduplication and detail gathering have already happened
  // on the calling thread.
  run_in_background(
      [api = std::move(api), report = std::move(*report)] { post_error_report(api, report); });
}

void auto_report_error(std::string_view kind, std::string_view source, std::string_view message,
                       std::optional<std::string> extra, std::optional<std::string> server) {
  auto context = current_context();
  // Without a context, only the raw message is logged; nothing is queued for later.
  if (!context) {
    write_log_line("WARN", "report",
                   fmt::format("autootchet: reporter esche ne initsializovan: {}", message));
    return;
  }
  auto_report_error_with(*context, kind, source, message, std::move(extra), std::move(server));
}

void send_panic_report(const std::string& message, const std::string& backtrace) {
  auto_report_error("crash", "panic", message, backtrace, std::nullopt);
}

void log_error_and_report(std::string_view context, const LauncherError& error,
                          const std::optional<std::string>& server) {
  std::string text = fmt::format("{}: {}", context, error.display());
  write_log_line("ERROR", context, text);
  // The report's message is the same "context: text" line that was logged, before redaction and
  // the 4000-byte cut.
  auto_report_error("error", "launcher", text, std::nullopt, server);
}

void spawn_crash_report(std::string message, std::string log_tail) {
  // Here the whole of auto_report_error runs on the background thread, including reading the
  // current log tail. The POST then starts one more thread from there.
  run_in_background([message = std::move(message), log_tail = std::move(log_tail)] {
    auto_report_error("crash", "launcher", message,
                      "--- previous session log (tail) ---\n" + log_tail, std::nullopt);
  });
}

bool wait_for_pending_reports(std::chrono::milliseconds limit) {
  // The deadline is fixed once, from the moment of the call, for all threads together.
  return report_threads().join_all(std::chrono::steady_clock::now() + limit);
}

}  // namespace zern
