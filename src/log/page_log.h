#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zern {

// The page's line: level mapped, scope cut to 48 characters, message to 4000 bytes; the same
// scope and message again within a second of its last sighting is dropped.
void launcher_log(std::string_view level, std::string_view scope, std::string_view message);
void launcher_log_at(std::chrono::steady_clock::time_point now, std::string_view level,
                     std::string_view scope, std::string_view message);

// The log level of a page level name.
std::string page_log_level(std::string_view level);

}  // namespace zern
