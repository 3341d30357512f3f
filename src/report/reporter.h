#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/guarded.h"
#include "net/api_client.h"
#include "net/http_client.h"

namespace zern {

inline constexpr size_t kReportMessageLimit = 4000;
inline constexpr size_t kReportDetailsLimit = 190000;
inline constexpr size_t kReportLogTailLimit = 95000;
inline constexpr std::chrono::seconds kReportRepeatWindow{300};

using ReportClock = std::function<std::chrono::steady_clock::time_point()>;
using HttpClientFactory = std::function<std::shared_ptr<const HttpClient>()>;
using SentReports = std::unordered_map<std::string, std::chrono::steady_clock::time_point>;

// What the automatic error reports need for the life of the process.
struct ReporterContext {
  std::filesystem::path root;
  std::string client_id;
  // Shared between a context and its clones.
  std::shared_ptr<Guarded<std::string>> api_base = std::make_shared<Guarded<std::string>>();
  std::shared_ptr<Guarded<SentReports>> sent = std::make_shared<Guarded<SentReports>>();
  // The monotonic clock of the repeat window.
  ReportClock clock = &std::chrono::steady_clock::now;
  // Each report builds its own client with this (tests give one that trusts their CA).
  HttpClientFactory http_factory = &make_default_http_client;
};

ReporterContext make_reporter_context(std::filesystem::path root, std::string client_id,
                                      std::string api_base);

// Stores the process's context; false (and the given one is dropped) when one is set already.
bool set_reporter_context(ReporterContext context);
bool reporter_context_is_set();
// Replaces the base later reports go to, stored as given. No-op without a context.
void set_reporter_api_base(std::string_view base);

// Copies root and client id; shares the API base and the sent-report keys.
ReporterContext clone_reporter_context(const ReporterContext& context);

// The request body of one report.
struct ErrorReport {
  std::string client_id;
  std::string kind;
  std::string source;
  std::string message;
  std::string details;
  std::string app_version;
  std::string os;
  std::string arch;
  std::optional<std::string> server_id;
  std::string created_at;
  std::string fingerprint;
};

// Members in the wire order.
nlohmann::ordered_json error_report_to_json(const ErrorReport& report);

// SHA-256 of client id, source, message and the launcher version, as 64 lower-case hex digits.
std::string report_fingerprint(std::string_view client_id, std::string_view source,
                               std::string_view message);
// Only the servers whose reports the network tracks ("tfg", "rpg…") are named.
std::optional<std::string> report_server_id(const std::optional<std::string>& server);
// An empty message, or one that speaks of the player stopping or cancelling something.
bool is_cancellation_message(std::string_view message);
// The message as it is sent: redacted and cut to 4000 bytes on a character boundary.
std::string report_message(std::string_view message);
// The diagnostic text: environment, the launcher log's tail and the redacted extra block.
std::string report_details(const std::filesystem::path& root,
                           const std::optional<std::string>& extra);

// Everything before the hand-off: the report to send, or none when it is skipped (with its
// INFO line). Records the report's keys in the context.
std::optional<ErrorReport> prepare_error_report(const ReporterContext& context,
                                                std::string_view kind, std::string_view source,
                                                std::string_view message,
                                                const std::optional<std::string>& extra,
                                                const std::optional<std::string>& server);

// Sends one report and logs the outcome; blocks the calling thread.
void post_error_report(const ApiClient& api, const ErrorReport& report);

// Reports in the background with the given context; returns at once, never fails.
void auto_report_error_with(const ReporterContext& context, std::string_view kind,
                            std::string_view source, std::string_view message,
                            std::optional<std::string> extra = std::nullopt,
                            std::optional<std::string> server = std::nullopt);
// The same with the process's context (a WARN line only, while there is none).
void auto_report_error(std::string_view kind, std::string_view source, std::string_view message,
                       std::optional<std::string> extra = std::nullopt,
                       std::optional<std::string> server = std::nullopt);

// The automatic report of a panic: kind "crash", source "panic", its backtrace as extra text.
void send_panic_report(const std::string& message, const std::string& backtrace);

// One ERROR line "context: technical text" under the context as target, then a report of it.
void log_error_and_report(std::string_view context, const LauncherError& error,
                          const std::optional<std::string>& server);

// Reports the previous run's crash with its log tail, from a task of its own.
void spawn_crash_report(std::string message, std::string log_tail);

// Waits until every report handed off so far has finished; false when the limit passed first.
bool wait_for_pending_reports(std::chrono::milliseconds limit);

}  // namespace zern
