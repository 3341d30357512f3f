/*
 * Keeps the player's sign-in: a refresh token in the secret store, under an entry keyed by a
 * digest of the API base, and an access-token session in memory with a steady-clock expiry.
 * bearer_token hands out the cached access token or goes through refresh_session, which lets only
 * one refresh run per AuthState at a time and shares its outcome with callers for the same base.
 * refresh_session_once first binds the stored data to the current base, then posts a refresh
 * grant; on success, save_session writes the new token, the recorded base and the session.
 * Token-endpoint bodies decode into TokenResponse and User, with decoding errors turned into Net
 * errors that name the record.
 */
#include "auth/session.h"

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/json_fields.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "build_config.h"
#include "log/log.h"

namespace zern {

// A refresh in progress: the base it runs against and the shared outcome that every waiting caller
// reads.
struct RefreshFlight {
  std::string base;
  std::shared_future<Result<std::optional<User>>> outcome;
};

namespace {

using nlohmann::json;

// The file in the auth data folder that holds the last base a session was bound to, in
// trim_trailing_slashes form.
constexpr std::string_view kApiBaseFile = ".api_base";
// Longer lifetimes are cut to this, so the expiry always fits the clock.
constexpr uint64_t kMaxExpiresIn = 10ull * 365 * 24 * 3600;

// A record's decoding error as the reply's: Net, naming the record.
template <typename T>
Result<T> as_reply(Result<T> decoded, std::string_view record) {
  if (decoded) return decoded;
  // Only failures are rewritten; the decoder's own text is kept and the expected record's name is
  // appended.
  return fail(LauncherError::net(fmt::format("error decoding response body: {} (expected {})",
                                             decoded.error().text(), record)));
}

// nullopt when the record is absent, too large, unreadable, not UTF-8 or only white space; the
// caller treats all of these as no base recorded yet.
std::optional<std::string> read_recorded_base(const std::filesystem::path& dir) {
  // An origin is a short line; a larger file is not a record of one.
  auto bytes = read_guarded(dir, dir / kApiBaseFile, kSmallRecordReadCeiling);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  std::string trimmed(trim_unicode_white_space(*bytes));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Write failures are dropped. A missing record only makes the next bind treat the base as new, and
// that path keeps the stored token.
void write_recorded_base(const std::filesystem::path& dir, std::string_view base) {
  (void)write_guarded(dir, dir / kApiBaseFile, base, kSmallRecordReadCeiling);
}

// The token endpoint's reply under the standard rule, decoding a TokenResponse.
Result<TokenResponse> token_reply(const ApiReply& reply) {
  // Every 2xx status is decoded here, so standard_reply only sees other statuses, and the error
  // kind it returns decides whether refresh_session_once retries.
  if (reply.status >= 200 && reply.status <= 299) return decode_token_response(reply.body);
  auto generic = standard_reply(reply);
  if (!generic) return fail(generic.error());
  // standard_reply only succeeds for 2xx, handled above.
  return fail(LauncherError::net("unexpected reply"));
}

// Sends the refresh token in a compact JSON body. Transport failures come back from api_exchange,
// and the reply is judged by token_reply.
Result<TokenResponse> post_refresh_grant(const ApiClient& api, const std::string& refresh_token) {
  ApiRequest request;
  request.method = "POST";
  request.url = api.url(kTokenPath);
  request.json_body =
      compact_json(json{{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
  ApiReply reply = TRY(api_exchange(api, request));
  return token_reply(reply);
}

// One refresh, start to end; refresh_session makes sure only one runs at a time.
Result<std::optional<User>> refresh_session_once(AuthState& state, const ApiClient& api) {
  const std::string& base = api.base;
  // A changed base also throws away the session in memory; the bind has already deleted the stored
  // tokens.
  if (bind_session_to_api_base(state, base)) clear_session(state);

  auto entry = keyring_entry(state, base);
  // Without an entry handle nothing can be read, so this counts as no stored session rather than
  // an error.
  if (!entry) return std::optional<User>();
  auto stored = state.secrets->get(*entry);
  // Store failures other than absence are passed on, so a broken key store does not look like a
  // signed-out player.
  if (!stored) return fail(stored.error());
  if (!*stored) return std::optional<User>();
  // Kept as a copy so the later check can tell whether another command replaced the stored token.
  const std::string token = std::move(**stored);

  // At most two posts with the same token: only a first NeedLogin leads to a second; any other
  // error ends the loop at once.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto response = post_refresh_grant(api, token);
    if (response) {
      write_log_line(
          "INFO", "auth",
          fmt::format("sesiya vosstanovlena (api_base={})", trim_trailing_slashes(base)));
      User user = TRY(save_session(state, base, *response));
      return std::optional<User>(std::move(user));
    }
    const LauncherError& error = response.error();
    // Only NeedLogin is retried; other kinds are logged, reported and returned unchanged.
    if (error.kind() != ErrorKind::NeedLogin) {
      write_log_line("WARN", "auth", fmt::format("auth restore ne udalsya: {}", error.display()));
      state.report(fmt::format("auth restore: {}", error.display()));
      return fail(error);
    }
    if (attempt == 1) {
      write_log_line("WARN", "auth", "401 pri obnovlenii sessii: odna povtornaya popytka");
      state.report("auth restore: 401, povtor refresh");
      continue;
    }
    // Refused twice. Another command may have stored a new session meanwhile (a sign-in, or a
    // refresh of its own); only the token that was refused is thrown away, so a parallel
    // command cannot sign the player out.
    auto now_stored = state.secrets->get(*entry);
    // A replaced token means someone else signed in or refreshed, so their session is returned. A
    // failed re-read falls through to deletion.
    if (now_stored && *now_stored && **now_stored != token) return current_user(state);
    // Both the refused token and the session in memory go. The loop then ends because attempt is
    // 2, and nullopt tells the caller to sign in again.
    delete_keyring_entry(state, entry);
    clear_session(state);
    write_log_line("WARN", "auth", "refresh token otzyvan (401): keyring ochishchen");
    state.report("auth restore: refresh token otzyvan");
  }
  return std::optional<User>();
}

}  // namespace

// The immediately invoked lambda lets TRY return from it, so as_reply can rewrite any field error
// with the record name.
Result<User> decode_user(const json& value) {
  return as_reply(
      [&]() -> Result<User> {
        RecordReader r(value);
        TRY(r.check_object("struct User"));
        return User{TRY(r.text("id")), TRY(r.text("nickname")), TRY(r.text("uuid"))};
      }(),
      "struct User");
}

Result<TokenResponse> decode_token_response(std::string_view body) {
  // Parsing without exceptions yields a discarded value for malformed input, which the lambda
  // checks first.
  json value = json::parse(body, nullptr, /*allow_exceptions=*/false);
  TokenResponse response;
  TRY(as_reply(
      [&]() -> Status {
        if (value.is_discarded()) return fail(LauncherError::json("not a JSON document"));
        RecordReader r(value);
        TRY(r.check_object("struct TokenResponse"));
        response.access_token = TRY(r.text("access_token"));
        response.expires_in = TRY(r.number<uint64_t>("expires_in"));
        response.refresh_token = TRY(r.text("refresh_token"));
        // Only presence is checked here. The user object is decoded after the lambda, so its
        // errors name struct User and not struct TokenResponse.
        if (!value.contains("user")) return fail(LauncherError::json("missing field `user`"));
        return {};
      }(),
      "struct TokenResponse"));
  // The player's record names itself in its errors.
  response.user = TRY(decode_user(value["user"]));
  return response;
}

// ordered_json keeps insertion order, which fixes the key order on output.
nlohmann::ordered_json user_to_value(const User& user) {
  nlohmann::ordered_json value;
  value["id"] = user.id;
  value["nickname"] = user.nickname;
  value["uuid"] = user.uuid;
  return value;
}

std::string trim_trailing_slashes(std::string_view base) {
  std::string_view trimmed = trim_unicode_white_space(base);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

std::string keyring_user_name(std::string_view api_base) {
  std::string normalised = trim_trailing_slashes(api_base);
  // The first 8 bytes of the digest.
  return "refresh_token-" + sha256_hex(normalised).substr(0, 16);
}

Result<SecretEntry> keyring_entry(const AuthState& state, std::string_view api_base) {
  return state.secrets->entry(ZERN_APP_ID, keyring_user_name(api_base));
}

// The entry not tied to any base. It is still read, so that its token can be moved under a
// base-specific entry.
Result<SecretEntry> legacy_keyring_entry(const AuthState& state) {
  return state.secrets->entry(ZERN_APP_ID, kLegacyKeyringUser);
}

// Taking a Result lets callers pass keyring_entry output straight in; an entry that failed to
// build is skipped.
void delete_keyring_entry(const AuthState& state, const Result<SecretEntry>& entry) {
  if (entry) (void)state.secrets->remove(*entry);
}

std::filesystem::path auth_data_dir(AuthState& state) {
  return state.dir.copy();
}

bool bind_session_to_api_base(AuthState& state, std::string_view api_base) {
  const std::string cur = trim_trailing_slashes(api_base);
  const std::filesystem::path dir = auth_data_dir(state);
  // The recorded base and the legacy token are both read before anything is changed.
  const std::optional<std::string> stored = read_recorded_base(dir);

  auto legacy = legacy_keyring_entry(state);
  std::optional<std::string> legacy_token;
  if (legacy) {
    if (auto secret = state.secrets->get(*legacy); secret && *secret) legacy_token = **secret;
  }
  if (legacy_token) {
    // The legacy token is moved only when no base is recorded or the recorded one matches. The old
    // entry is deleted only after the new one was written, so a failed write keeps the token for
    // the next call.
    if (!stored || *stored == cur) {
      auto entry = keyring_entry(state, api_base);
      if (entry && state.secrets->set(*entry, *legacy_token)) {
        delete_keyring_entry(state, legacy);
        write_log_line("INFO", "auth",
                       "refresh token peremeshchen v keyring, privyazanny k api_base");
      }
    } else {
      // A legacy token under a different recorded base is dropped, not moved.
      delete_keyring_entry(state, legacy);
      write_log_line("WARN", "auth", "udalen ustarevshiy refresh token iz staroy zapisi keyring");
    }
  }

  bool changed = false;
  // With no record, the stored tokens are kept and this base becomes the recorded one.
  if (!stored) {
    write_log_line("INFO", "auth", fmt::format("api_base={}: keyring svyaz ustanovlena", cur));
  } else if (*stored != cur) {
    // The entries removed are the current base's entry and the legacy one.
    delete_keyring_entry(state, keyring_entry(state, api_base));
    delete_keyring_entry(state, legacy);
    write_log_line(
        "WARN", "auth",
        fmt::format("api_base izmenen: {} -> {}; sesiya i refresh ochishcheny", *stored, cur));
    state.report("api_base izmenen: refresh token ochishchen");
    changed = true;
  }
  // Always rewritten, so the trimmed form replaces the old record or creates a missing one.
  write_recorded_base(dir, cur);
  return changed;
}

Result<User> save_session(AuthState& state, std::string_view api_base,
                          const TokenResponse& response) {
  SecretEntry entry = TRY(keyring_entry(state, api_base));
  // Every store failure is reported as Keyring; other kinds are wrapped using their display text.
  if (auto stored = state.secrets->set(entry, response.refresh_token); !stored) {
    const LauncherError& e = stored.error();
    return fail(e.kind() == ErrorKind::Keyring ? e : LauncherError::keyring(e.display()));
  }
  // Once the token sits in the base-specific entry, the legacy entry is no longer needed.
  delete_keyring_entry(state, legacy_keyring_entry(state));
  write_recorded_base(auth_data_dir(state), trim_trailing_slashes(api_base));

  // Example: an expires_in of 2^64-1 becomes 315,360,000 seconds, the cap.
  uint64_t seconds = std::min(response.expires_in, kMaxExpiresIn);
  Session session{response.access_token, response.user,
                  std::chrono::steady_clock::now() + std::chrono::seconds(seconds)};
  // The session is replaced only after the token was stored, so a failed store leaves the earlier
  // session in memory.
  state.session.set(std::move(session));
  write_log_line("INFO", "auth", "novaya sesiya sohranen (token v keyring, ne v loge)");
  return response.user;
}

void clear_session(AuthState& state) {
  state.session.set(std::nullopt);
}

std::optional<User> current_user(AuthState& state) {
  // The user is copied out under the session lock, so no reference outlives it.
  auto session = state.session.lock();
  if (!*session) return std::nullopt;
  return (*session)->user;
}

Result<std::optional<User>> refresh_session(AuthState& state, const ApiClient& api) {
  std::promise<Result<std::optional<User>>> promise;
  std::shared_ptr<RefreshFlight> mine;
  {
    std::unique_lock guard(state.refresh_lock);
    // The loop checks again after each wait, because another caller may have registered a new
    // flight while the lock was released.
    while (state.refresh_flight) {
      std::shared_ptr<RefreshFlight> running = state.refresh_flight;
      guard.unlock();
      // The same base: its outcome is ours. Another base (the settings changed meanwhile):
      // wait for it to end, then refresh against ours.
      if (running->base == api.base) return running->outcome.get();
      running->outcome.wait();
      guard.lock();
    }
    // Registered under the lock, so later callers find it and wait instead of starting a second
    // refresh.
    mine = std::make_shared<RefreshFlight>(RefreshFlight{api.base, promise.get_future().share()});
    state.refresh_flight = mine;
  }
  // The flight leaves the state before its outcome is published, so a caller woken by the
  // outcome never finds it still registered.
  auto finish = [&state, &mine] {
    std::lock_guard guard(state.refresh_lock);
    if (state.refresh_flight == mine) state.refresh_flight.reset();
  };
  try {
    Result<std::optional<User>> outcome = refresh_session_once(state, api);
    finish();
    promise.set_value(outcome);
    return outcome;
  } catch (...) {
    finish();
    promise.set_exception(std::current_exception());
    throw;
  }
}

Result<std::string> bearer_token(AuthState& state, const ApiClient& api) {
  {
    auto session = state.session.lock();
    // A session counts only with more than 30 seconds left; one expiring in 20 seconds is
    // refreshed first. The lock is released before refreshing.
    if (*session &&
        (*session)->expiry > std::chrono::steady_clock::now() + std::chrono::seconds(30))
      return (*session)->access_token;
  }
  std::optional<User> user = TRY(refresh_session(state, api));
  if (!user) return fail(LauncherError::need_login());
  // Re-read because the session may have been cleared again since the refresh; a missing session
  // then also means the player must sign in.
  auto session = state.session.lock();
  if (!*session) return fail(LauncherError::need_login());
  return (*session)->access_token;
}

}  // namespace zern
