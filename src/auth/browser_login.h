#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "auth/session.h"
#include "base/error.h"
#include "net/api_client.h"

namespace zern {

// Opens a URL in the desktop's browser. The window shell's opener in the launcher; tests play
// the browser with their own.
using UrlOpener = std::function<Status(const std::string& url)>;

// The verdict on one callback request.
struct CallbackOutcome {
  enum class Kind { Code, Rejected, Failed };
  Kind kind = Kind::Rejected;
  // The code for Code, "Вход отменён: {error}" for Failed.
  std::string text;

  bool operator==(const CallbackOutcome&) const = default;
};

// n bytes of the system's random source as base64url without padding.
std::string random_token(size_t n);
// base64url without padding of SHA-256 over the verifier's text (PKCE S256).
std::string pkce_challenge(std::string_view verifier);
// Unreserved ASCII kept, every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// %XX (either case) decoded, "+" as a blank, the rest kept; invalid UTF-8 replaced.
std::string percent_decode(std::string_view text);
CallbackOutcome parse_callback(std::string_view query, std::string_view expected_state);

// The whole HTTP reply to the browser: the small self-closing page, success or failure.
std::string callback_reply(bool success);

// The browser sign-in flows of the process: at most one is current.
void cancel_browser_login();
bool is_current_browser_login(uint64_t generation);

// The whole flow: listen on 127.0.0.1, open the authorize page, wait for "/cb" with the code,
// exchange it with the PKCE verifier, store the session. Provider "discord" or anything else
// for the network's own site.
Result<User> browser_oauth_flow(const UrlOpener& opener, AuthState& state, const ApiClient& api,
                                std::string_view provider,
                                std::chrono::milliseconds deadline = std::chrono::minutes(5));

}  // namespace zern
