#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zern {

// Narrows the page's kind and source to the report vocabulary and hands the report on.
void report_from_frontend(std::string_view kind, std::string_view source, std::string_view message,
                          std::optional<std::string> server_id);

// The `auto_report` command: always answers null once its arguments are read.
nlohmann::json auto_report(std::string_view kind, std::string_view source, std::string_view message,
                           std::optional<std::string> server_id);

}  // namespace zern
