/*
 * Maps a page's report request onto the reporter's fixed vocabulary: unknown kinds become "error"
 * and unknown sources "frontend". The report is then handed on with no extra text.
 */
#include "report/auto_report.h"

#include "report/reporter.h"

namespace zern {

void report_from_frontend(std::string_view kind, std::string_view source, std::string_view message,
                          std::optional<std::string> server_id) {
  // Matching is exact and case-sensitive, so "Crash" or "warning" is sent as "error".
  std::string_view report_kind =
      kind == "game_exit" || kind == "manual" || kind == "crash" ? kind : "error";
  std::string_view report_source =
      source == "game" || source == "panic" || source == "launcher" ? source : "frontend";
  auto_report_error(report_kind, report_source, message, std::nullopt, std::move(server_id));
}

nlohmann::json auto_report(std::string_view kind, std::string_view source, std::string_view message,
                           std::optional<std::string> server_id) {
  report_from_frontend(kind, source, message, std::move(server_id));
  return nullptr;
}

}  // namespace zern
