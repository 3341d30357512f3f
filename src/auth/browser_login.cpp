/*
 * Runs the browser sign-in: a loopback HTTP listener receives the OAuth redirect, PKCE ties the
 * code to this process, and the token exchange stores the session. browser_oauth_flow cancels any
 * earlier flow and registers a fresh cancel flag and generation in the process-wide slot. It then
 * opens the authorize URL through the opener. wait_for_code serves connections until one carries
 * the matching state with a code or an error, the deadline passes, or the flag is set. The
 * generation is checked again after the code and after the token reply, so a superseded flow ends
 * as cancelled instead of saving its session.
 */
#include "auth/browser_login.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "auth/login.h"
#include "base/fd.h"
#include "base/glib.h"
#include "base/text_split.h"
#include "base/utf8.h"

namespace zern {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::string_view kCancelled = "Вход отменён";
constexpr std::string_view kTimedOut = "Вход в браузере не завершён за 5 минут";
constexpr std::string_view kRefused = "Вход через браузер не подтверждён — попробуй ещё раз";
// An idle or slow connection gets this long to send its request; then the listener moves on,
// so it cannot hold up the browser's real callback.
constexpr std::chrono::milliseconds kConnectionReadTimeout{5000};
// Bounds each poll on the listening socket, so cancellation and the deadline are checked at least
// once a second.
constexpr std::chrono::milliseconds kAcceptPoll{1000};

// The current flow's cancel flag and generation, guarded by lock; cancel is null when no flow is
// current.
struct BrowserLoginSlot {
  std::mutex lock;
  std::shared_ptr<std::atomic<bool>> cancel;
  uint64_t generation = 0;
};

BrowserLoginSlot& slot() {
  static BrowserLoginSlot s;
  return s;
}

// Bumped by each cancel and each start, so no two flows share a generation.
std::atomic<uint64_t> browser_login_counter{0};

// Sizes the buffer with libsodium's length macro, which counts the terminating NUL, then trims to
// the written text; 32 input bytes give 43 characters.
std::string base64url(const unsigned char* bytes, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The pairs of a query in order; pieces without "=" are skipped.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view piece : split_text(query, '&')) {
    if (size_t eq = piece.find('='); eq != std::string_view::npos)
      pairs.emplace_back(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

const std::string* find_param(const std::vector<std::pair<std::string, std::string>>& pairs,
                              std::string_view key) {
  // First match wins, so a repeated key yields its earliest value.
  for (const auto& [k, v] : pairs)
    if (k == key) return &v;
  return nullptr;
}

// Writes the whole text; errors are the caller's to ignore.
bool write_reply(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL keeps a browser that closed early from raising SIGPIPE; a short send loops on
    // the rest.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::chrono::milliseconds until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped at zero so a passed deadline reads as no time left rather than a negative poll
  // timeout, which poll would treat as infinite.
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Waits for the fd to become readable: 1 readable, 0 time-out, -1 error (errno set).
int wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc < 0 && errno == EINTR) continue;
    return rc < 0 ? -1 : rc > 0 ? 1 : 0;
  }
}

struct Listener {
  UniqueFd fd;
  uint16_t port = 0;
};

Result<Listener> listen_on_loopback() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(LauncherError::from_errno(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(LauncherError::from_errno(errno));
  if (::listen(fd.get(), 16) != 0) return fail(LauncherError::from_errno(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(LauncherError::from_errno(errno));
  return Listener{std::move(fd), ntohs(addr.sin_port)};
}

struct Provider {
  std::string name;
  std::string_view authorize_path;
  std::string_view grant_type;
};

// Only the exact name "discord" selects Discord; any other value, empty included, falls back to
// the network's own authorize path and grant type.
Provider provider_of(std::string_view requested) {
  if (requested == "discord")
    return {"discord", "/api/v1/launcher/oauth/discord/start", "discord_code"};
  return {"zern", "/launcher/authorize", "authorization_code"};
}

// Serves connections one at a time until one brings a usable code.
Result<std::string> wait_for_code(int listen_fd, const std::atomic<bool>& cancelled,
                                  const std::string& state, Clock::time_point deadline) {
  for (;;) {
    if (cancelled.load()) return fail(LauncherError::message(std::string(kCancelled)));
    auto left = until(deadline);
    if (left.count() == 0) return fail(LauncherError::message(std::string(kTimedOut)));
    // Waits at most a second, or less when the deadline is nearer, so the loop returns to check
    // cancellation.
    int ready = wait_readable(listen_fd, std::min(kAcceptPoll, left));
    if (ready < 0) return fail(LauncherError::from_errno(errno));
    if (ready == 0) continue;
    UniqueFd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      int err = errno;
      // The peer gave up between poll and accept: nothing to serve.
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN) continue;
      return fail(LauncherError::from_errno(err));
    }

    left = until(deadline);
    if (left.count() == 0) return fail(LauncherError::message(std::string(kTimedOut)));
    // A connection that sends nothing within five seconds is dropped, unless the overall deadline
    // ran out in that time.
    int readable = wait_readable(conn.get(), std::min(kConnectionReadTimeout, left));
    if (readable < 0) return fail(LauncherError::from_errno(errno));
    if (readable == 0) {
      if (until(deadline).count() == 0) return fail(LauncherError::message(std::string(kTimedOut)));
      continue;  // an idle connection: drop it and wait for the next one
    }
    char buffer[8192];
    ssize_t n;
    do {
      // Only one recv of up to 8192 bytes is read; the request line has to arrive in it.
      n = ::recv(conn.get(), buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(LauncherError::from_errno(errno));
    std::string request = lossy_utf8(std::string_view(buffer, static_cast<size_t>(n)));

    std::string_view first_line = request;
    if (size_t lf = first_line.find('\n'); lf != std::string_view::npos)
      first_line = first_line.substr(0, lf);
    auto words = split_unicode_white_space(first_line);
    // A request line with fewer than two words gets no reply and is closed when conn leaves scope.
    if (words.size() < 2) continue;
    const std::string& target = words[1];
    // Any other path, such as a favicon request, gets an empty 404 while the loop keeps waiting.
    if (!target.starts_with("/cb")) {
      (void)write_reply(conn.get(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      continue;
    }
    size_t q = target.find('?');
    std::string_view query =
        q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
    // For example, target "/cb?code=abc&state=S" gives query "code=abc&state=S"; with state S
    // expected, the outcome is Code "abc".
    CallbackOutcome outcome = parse_callback(query, state);
    (void)write_reply(conn.get(), callback_reply(outcome.kind == CallbackOutcome::Kind::Code));
    // The reply is sent and the connection closed before returning, so the browser is not left
    // hanging.
    conn.reset();
    switch (outcome.kind) {
      case CallbackOutcome::Kind::Code:
        return outcome.text;
      case CallbackOutcome::Kind::Failed:
        return fail(LauncherError::api(outcome.text));
      case CallbackOutcome::Kind::Rejected:
        // A wrong or missing state keeps the listener open for the real callback.
        break;
    }
  }
}

}  // namespace

// Loops because getrandom may return fewer bytes than asked; the raw bytes are wiped once encoded.
std::string random_token(size_t n) {
  std::vector<unsigned char> bytes(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // Without randomness there is no safe sign-in at all.
      std::fputs("random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  std::string out = base64url(bytes.data(), n);
  sodium_memzero(bytes.data(), n);
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashes the verifier's encoded text itself, not the random bytes behind it.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

std::string percent_encode(std::string_view text) {
  const std::string owned(text);
  // With no reserved characters allowed, everything outside the unreserved set is escaped; the
  // copy supplies the NUL-terminated string GLib needs.
  return GCharPtr(g_uri_escape_string(owned.c_str(), nullptr, FALSE)).get();
}

// Not GLib's unescaping: a query's "+" is a blank here, and a broken escape stays as it is.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two more characters, so a trailing "%4" or "%zz" is copied as is; for
    // example, "a%2Bb+c" decodes to "a+b c".
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += c == '+' ? ' ' : c;
  }
  // Bytes decoded from escapes may form invalid UTF-8, which lossy_utf8 replaces.
  return lossy_utf8(bytes);
}

CallbackOutcome parse_callback(std::string_view query, std::string_view expected_state) {
  const CallbackOutcome rejected{CallbackOutcome::Kind::Rejected, {}};
  // The raw check first: the state must arrive exactly as it was sent, unencoded.
  std::optional<std::string_view> raw_state;
  for (std::string_view piece : split_text(query, '&')) {
    if (piece.starts_with("state=")) {
      raw_state = piece.substr(6);
      break;
    }
  }
  if (!raw_state || *raw_state != expected_state) return rejected;

  auto pairs = query_pairs(query);
  const std::string* state = find_param(pairs, "state");
  // The decoded check catches an earlier piece whose key only decodes to "state", which the raw
  // scan above skipped.
  if (!state || *state != expected_state) return rejected;
  // An empty code does not count, and a code beats an error when both are present.
  if (const std::string* code = find_param(pairs, "code"); code && !code->empty())
    return {CallbackOutcome::Kind::Code, *code};
  if (const std::string* error = find_param(pairs, "error"))
    return {CallbackOutcome::Kind::Failed, fmt::format("{}: {}", kCancelled, *error)};
  // With neither a code nor an error, the outcome is rejected, so the listener keeps waiting.
  return rejected;
}

std::string callback_reply(bool success) {
  std::string_view title = success ? "Готово" : "Не получилось";
  std::string_view message =
      success ? "Можно вернуться в лаунчер ZERN." : "Попробуй войти ещё раз из лаунчера.";
  // The script's braces are doubled so fmt emits them literally; the page closes itself after 1.5
  // seconds.
  std::string body = fmt::format(
      "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>ZERN</title></head>"
      "<body style=\"background:#17122a;color:#fff6f2;font:16px system-ui;display:grid;"
      "place-items:center;height:100vh;margin:0\"><div style=\"text-align:center\">"
      "<h1 style=\"color:#ffcf7a\">{}</h1><p>{}</p></div>"
      "<script>setTimeout(function(){{window.close()}},1500)</script></body></html>",
      title, message);
  // Content-Length is the body's byte count in UTF-8, which is what body.size() gives.
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      body.size(), body);
}

void cancel_browser_login() {
  {
    BrowserLoginSlot& s = slot();
    std::lock_guard guard(s.lock);
    // The flag is set before the slot is emptied, so a waiting flow sees cancellation on its next
    // loop.
    if (auto flag = std::move(s.cancel)) flag->store(true);
    s.cancel.reset();
  }
  browser_login_counter.fetch_add(1);
}

bool is_current_browser_login(uint64_t generation) {
  BrowserLoginSlot& s = slot();
  std::lock_guard guard(s.lock);
  // False after a cancel, since cancel was reset, and once a newer flow has replaced the
  // generation.
  return s.cancel && s.generation == generation;
}

Result<User> browser_oauth_flow(const UrlOpener& opener, AuthState& state, const ApiClient& api,
                                std::string_view requested_provider,
                                std::chrono::milliseconds deadline) {
  const Provider provider = provider_of(requested_provider);
  // Starting a flow cancels any earlier one, so at most one waits on a browser callback.
  cancel_browser_login();
  const uint64_t generation = browser_login_counter.fetch_add(1) + 1;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    BrowserLoginSlot& s = slot();
    std::lock_guard guard(s.lock);
    s.cancel = cancelled;
    s.generation = generation;
  }

  // Listening starts before the browser opens, so the redirect has a port to land on.
  Listener listener = TRY(listen_on_loopback());
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/cb", listener.port);
  // 24 random bytes give a 32-character state; 48 give a 64-character verifier.
  const std::string state_token = random_token(24);
  const std::string verifier = random_token(48);
  const std::string challenge = pkce_challenge(verifier);

  // Trailing slashes are dropped so that the base and the authorize path join with a single slash.
  std::string base = api.base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = fmt::format(
      "{}{}?redirect_uri={}&state={}&code_challenge={}&code_challenge_method=S256&provider={}",
      base, provider.authorize_path, percent_encode(redirect_uri), percent_encode(state_token),
      percent_encode(challenge), percent_encode(provider.name));
  // If the browser cannot be opened, the flow returns at once and the listener closes with its
  // Listener.
  if (Status opened = opener(url); !opened)
    return fail(LauncherError::message(opened.error().display()));

  const auto until_time = Clock::now() + deadline;
  std::string code = TRY(wait_for_code(listener.fd.get(), *cancelled, state_token, until_time));
  // Closing the listener as soon as the code arrives keeps later requests from reaching the port.
  listener.fd.reset();

  // A cancel or a newer flow while the browser was open ends this one before the code is spent.
  if (!is_current_browser_login(generation))
    return fail(LauncherError::message(std::string(kCancelled)));
  ApiRequest request;
  request.method = "POST";
  request.url = api.url(kTokenPath);
  request.json_body = compact_json(json{{"code", code},
                                        {"code_verifier", verifier},
                                        {"device_name", device_name()},
                                        {"grant_type", std::string(provider.grant_type)},
                                        {"redirect_uri", redirect_uri}});
  TokenResponse response = TRY(token_request(api, request, kRefused));
  // Checked again after the network round trip, since a cancel may have come during it.
  if (!is_current_browser_login(generation))
    return fail(LauncherError::message(std::string(kCancelled)));

  (void)bind_session_to_api_base(state, api.base);
  User user = TRY(save_session(state, api.base, response));
  {
    BrowserLoginSlot& s = slot();
    std::lock_guard guard(s.lock);
    // Clears the slot only if it still holds this flow, leaving a newer flow's registration
    // untouched.
    if (s.cancel && s.generation == generation) s.cancel.reset();
  }
  return user;
}

}  // namespace zern
