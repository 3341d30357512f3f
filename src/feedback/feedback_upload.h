#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "net/api_client.h"

namespace zern {

inline constexpr std::string_view kFeedbackPath = "/api/v1/feedback";
// The longest contact the form with logs carries, in characters.
inline constexpr size_t kFeedbackContactChars = 200;

// POST /api/v1/feedback as multipart/form-data with the parts kind, text, contact (cut to 200
// characters; left out without one) and logs (the archive, as application/zip), and the
// player's token.
Result<nlohmann::json> post_feedback_with_logs(const ApiClient& api, std::string_view token,
                                               std::string_view text,
                                               const std::optional<std::string>& contact,
                                               std::string archive, std::string_view file_name);

// POST /api/v1/feedback as the JSON {"contact":…,"kind":"bug","text":…}, without a token and
// without the archive.
Result<nlohmann::json> post_feedback(const ApiClient& api, std::string_view text,
                                     const std::optional<std::string>& contact);

}  // namespace zern
