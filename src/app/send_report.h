#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace zern {

struct App;

// The `send_report` command: the player's report with the log archive of a server's instance
// ("tfg" without a server). Answers the archive's path, which stays on disk.
Result<std::string> send_report(App& app, const std::optional<std::string>& server,
                                const std::string& message);

}  // namespace zern
