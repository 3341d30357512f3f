/*
 * Runs the fake API's HTTPS server with its accounts, token grants and content routes. It also
 * provides helpers that tests use around it: a PKCE challenge function and a capture of the
 * launcher log. The constructor prepares the client, the default account and the default content,
 * installs every route, and only then starts the server. Handlers and test-side methods share one
 * mutex_. bearer_account locks it itself, so routes check the bearer before locking, while refuse
 * and answer_tokens expect the caller to hold the lock already. Issued tokens, codes and tickets
 * all draw on counter_ and are recorded in secrets_ for log leak checks.
 */
#include "fake_network/api_network.h"

#include <openssl/sha.h>
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "build_config.h"
#include "log/log.h"

namespace zern::test {

namespace {

using nlohmann::json;

void send(httplib::Response& res, const CannedReply& reply) {
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type.c_str());
}

// A missing parameter and an empty one both yield an empty string.
std::string query_param(const httplib::Request& req, const std::string& key) {
  auto it = req.params.find(key);
  return it == req.params.end() ? std::string() : it->second;
}

// The value of one query parameter of a URL, decoded.
std::string url_param(const std::string& url, const std::string& key) {
  // Without a '?' the URL has no query, so every key is absent; for a query "code=a&state=b" and
  // key "state" the result is "b".
  auto q = url.find('?');
  if (q == std::string::npos) return {};
  httplib::Params params;
  httplib::detail::parse_query_text(url.substr(q + 1), params);
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

std::string url_path(const std::string& url) {
  auto scheme = url.find("://");
  auto start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos) return "/";
  auto q = url.find('?', start);
  return url.substr(start, q == std::string::npos ? std::string::npos : q - start);
}

}  // namespace

// The 32-byte digest encodes to 43 characters without padding; sodium_base64_ENCODED_LEN counts
// the terminating NUL, so out is a complete C string when it is returned.
std::string pkce_challenge_of(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  char out[sodium_base64_ENCODED_LEN(SHA256_DIGEST_LENGTH,
                                     sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, digest, sizeof digest,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

LogCapture::LogCapture() {
  // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the directory,
  // which is why the pattern has to be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "zern-log-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // Log state is reset here and again in the destructor, so this test's log file is bracketed on
  // both sides.
  reset_log_state();
  if (!open_log_file(dir_)) throw std::runtime_error("opening the test log failed");
}

LogCapture::~LogCapture() {
  reset_log_state();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string LogCapture::text() const {
  // The file is read afresh on every call, so the result reflects whatever has reached the file so
  // far; if the file cannot be opened, the result is empty.
  std::ifstream in(dir_ / "logs" / "launcher.log", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> LogCapture::messages(const std::string& target) const {
  std::vector<std::string> out;
  std::istringstream lines(text());
  std::string line;
  // A line counts only when "[target]" appears before the first " | "; for "... [net] | connected"
  // and target "net" the result holds "connected". A tag found only after the separator skips the
  // line.
  const std::string tag = "[" + target + "]";
  while (std::getline(lines, line)) {
    auto at = line.find(tag);
    auto bar = line.find(" | ");
    if (at == std::string::npos || bar == std::string::npos || at > bar) continue;
    out.push_back(line.substr(bar + 3));
  }
  return out;
}

std::vector<std::string> LogCapture::leaked(const std::vector<std::string>& secrets) const {
  // Each secret is searched as a plain substring of the whole log; an empty secret would match any
  // text, so it is skipped.
  std::string all = text();
  std::vector<std::string> out;
  for (const auto& secret : secrets)
    if (!secret.empty() && all.find(secret) != std::string::npos) out.push_back(secret);
  return out;
}

FakeAccount ApiNetwork::default_account() {
  return {"player@zern.test", "correct horse", "u-1", "Steve",
          "0f3c6a1e-2b4d-4e8f-9a7b-1c2d3e4f5a6b"};
}

ApiNetwork::ApiNetwork() {
  HttpClient::Options options;
  options.user_agent = ZERN_USER_AGENT;
  // Trusting the test CA lets this client reach the server's HTTPS port; routes are installed
  // before start, so no request arrives before handlers exist.
  options.extra_ca_file = TestCa::get().ca_cert;
  http_ = std::make_shared<const HttpClient>(std::move(options));
  add_account(default_account());
  // The defaults are the sample server list and an empty friends array; tests override them
  // through the setters.
  servers_ = CannedReply::json(sample_servers());
  friends_ = CannedReply::json(json::array());
  install_routes();
  server_.start();
}

ApiNetwork::~ApiNetwork() {
  // Dropping our client closes its idle connections, so the server's workers do not sit out
  // their keep-alive wait before it can stop.
  http_.reset();
  server_.stop();
}

ApiClient ApiNetwork::client() const {
  return client_for(url());
}

ApiClient ApiNetwork::client_for(const std::string& base) const {
  return build_api_client(base, http_);
}

void ApiNetwork::add_account(FakeAccount account) {
  std::lock_guard guard(mutex_);
  // The e-mail is copied before the account is moved into the map. A second account with the same
  // e-mail replaces the first.
  std::string email = account.email;
  accounts_[email] = std::move(account);
}

void ApiNetwork::set_expires_in(uint64_t seconds) {
  std::lock_guard guard(mutex_);
  expires_in_ = seconds;
}

// Works like answer_tokens but without a response: the pair is valid at once, and the account is
// not looked up here. The random suffix makes tokens from separate networks differ even when their
// counters match.
ApiNetwork::Tokens ApiNetwork::issue_tokens(const std::string& email) {
  std::lock_guard guard(mutex_);
  ++counter_;
  Tokens t{fmt::format("at-{}-{}", counter_, randombytes_random()),
           fmt::format("rt-{}-{}", counter_, randombytes_random())};
  access_tokens_[t.access_token] = {email};
  refresh_tokens_[t.refresh_token] = email;
  secrets_.push_back(t.access_token);
  secrets_.push_back(t.refresh_token);
  return t;
}

bool ApiNetwork::refresh_token_valid(const std::string& token) const {
  std::lock_guard guard(mutex_);
  return refresh_tokens_.contains(token);
}

bool ApiNetwork::access_token_valid(const std::string& token) const {
  std::lock_guard guard(mutex_);
  return access_tokens_.contains(token);
}

void ApiNetwork::revoke_all_tokens() {
  std::lock_guard guard(mutex_);
  // Pending codes and secrets_ are kept, so revoked tokens still appear in issued_secrets.
  access_tokens_.clear();
  refresh_tokens_.clear();
}

void ApiNetwork::set_rotate_refresh_tokens(bool rotate) {
  std::lock_guard guard(mutex_);
  rotate_refresh_ = rotate;
}

std::vector<std::string> ApiNetwork::issued_secrets() const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> out = secrets_;
  // Passwords are appended on each call from the current accounts; they are never stored in
  // secrets_.
  for (const auto& [email, account] : accounts_) out.push_back(account.password);
  return out;
}

std::vector<std::string> ApiNetwork::token_refusals() const {
  std::lock_guard guard(mutex_);
  return refusals_;
}

std::vector<AuthorizeVisit> ApiNetwork::authorize_visits() const {
  std::lock_guard guard(mutex_);
  return visits_;
}

std::string ApiNetwork::authorize(const std::string& authorize_url, bool deny) {
  std::string path = url_path(authorize_url);
  // Only the two authorize paths are recognised; any other path returns an empty string and
  // records no visit.
  if (path != "/launcher/authorize" && path != "/api/v1/launcher/oauth/discord/start") return {};
  AuthorizeVisit visit{path,
                       url_param(authorize_url, "redirect_uri"),
                       url_param(authorize_url, "state"),
                       url_param(authorize_url, "code_challenge"),
                       url_param(authorize_url, "code_challenge_method"),
                       url_param(authorize_url, "provider"),
                       {}};
  std::lock_guard guard(mutex_);
  // The callback parameters are joined with '&' when the redirect URI already has a query, and
  // with '?' otherwise.
  std::string sep = visit.redirect_uri.find('?') == std::string::npos ? "?" : "&";
  // A denied visit is recorded with an empty code and creates no pending code, so no later
  // exchange can succeed for it.
  if (deny) {
    visits_.push_back(visit);
    return visit.redirect_uri + sep + "error=access_denied&state=" + visit.state;
  }
  ++counter_;
  visit.code = fmt::format("code-{}-{}", counter_, randombytes_random());
  // The grant type the code will demand depends on which page was visited; exchanging it under the
  // other grant is refused as a mismatch.
  std::string grant = path == "/launcher/authorize" ? "authorization_code" : "discord_code";
  secrets_.push_back(visit.code);
  // Every code is bound to the default account's e-mail, whichever accounts were added.
  codes_[visit.code] = {grant, visit.redirect_uri, visit.code_challenge, default_account().email};
  visits_.push_back(visit);
  return visit.redirect_uri + sep + "code=" + visit.code + "&state=" + visit.state;
}

// Only the "Bearer " form counts, and the token must still be in access_tokens_, so revoked or
// logged-out tokens give nullopt. This method locks mutex_ itself, so callers must not already
// hold it.
std::optional<std::string> ApiNetwork::bearer_account(const httplib::Request& req) const {
  std::string header = req.get_header_value("Authorization");
  static constexpr std::string_view kPrefix = "Bearer ";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  std::lock_guard guard(mutex_);
  auto it = access_tokens_.find(header.substr(kPrefix.size()));
  if (it == access_tokens_.end()) return std::nullopt;
  return it->second.email;
}

void ApiNetwork::refuse(httplib::Response& res, const std::string& why) {
  // The caller holds mutex_. A refusal carries no Problem, like the real endpoint's plain 401.
  refusals_.push_back(why);
  res.status = 401;
  res.set_content("", "text/plain");
}

void ApiNetwork::answer_tokens(httplib::Response& res, const std::string& email) {
  // The caller holds mutex_.
  const FakeAccount& account = accounts_.at(email);
  ++counter_;
  std::string access = fmt::format("at-{}-{}", counter_, randombytes_random());
  std::string refresh = fmt::format("rt-{}-{}", counter_, randombytes_random());
  access_tokens_[access] = {email};
  refresh_tokens_[refresh] = email;
  secrets_.push_back(access);
  secrets_.push_back(refresh);
  json body = {
      {"access_token", access},
      {"expires_in", expires_in_},
      {"refresh_token", refresh},
      {"token_type", "Bearer"},
      {"user", {{"id", account.id}, {"nickname", account.nickname}, {"uuid", account.uuid}}}};
  res.status = 200;
  res.set_content(body.dump(), "application/json");
}

void ApiNetwork::token_endpoint(const httplib::Request& req, httplib::Response& res) {
  // Parsing without exceptions yields a discarded value for malformed JSON, which gets a 400
  // Problem rather than a 401 refusal.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("grant_type")) {
    send(res, CannedReply::problem(400, "invalid_request", "body is not a token request"));
    return;
  }
  std::string grant = body.value("grant_type", "");
  // The lock is taken only after parsing; refuse and answer_tokens rely on it being held.
  std::lock_guard guard(mutex_);
  if (grant == "password") {
    auto it = accounts_.find(body.value("email", ""));
    if (it == accounts_.end() || it->second.password != body.value("password", ""))
      return refuse(res, "bad password");
    return answer_tokens(res, it->first);
  }
  if (grant == "refresh_token") {
    auto it = refresh_tokens_.find(body.value("refresh_token", ""));
    if (it == refresh_tokens_.end()) return refuse(res, "unknown refresh token");
    std::string email = it->second;
    // With rotation on, the used refresh token is erased before new ones are issued, so reusing it
    // gets "unknown refresh token"; with rotation off it stays valid alongside the new one.
    if (rotate_refresh_) refresh_tokens_.erase(it);
    return answer_tokens(res, email);
  }
  if (grant == "authorization_code" || grant == "discord_code") {
    auto it = codes_.find(body.value("code", ""));
    if (it == codes_.end()) return refuse(res, "unknown code");
    // Copied first, because erasing the entry invalidates the iterator.
    PendingCode pending = it->second;
    codes_.erase(it);  // a code is good for one exchange only
    // The checks run in the order grant, redirect URI, then PKCE; since the code is already
    // erased, any mismatch also uses it up.
    if (pending.grant_type != grant) return refuse(res, "grant type mismatch");
    if (pending.redirect_uri != body.value("redirect_uri", ""))
      return refuse(res, "redirect uri mismatch");
    // The verifier is hashed with the same S256 function and compared with the challenge recorded
    // by authorize.
    if (pkce_challenge_of(body.value("code_verifier", "")) != pending.code_challenge)
      return refuse(res, "pkce mismatch");
    return answer_tokens(res, pending.email);
  }
  // A well-formed body with an unknown grant type gets a 400 Problem, and no refusal is recorded.
  send(res, CannedReply::problem(400, "unsupported_grant_type"));
}

void ApiNetwork::install_routes() {
  server_.post(
      "/api/v1/auth/launcher/token",
      [this](const httplib::Request& req, httplib::Response& res) { token_endpoint(req, res); });

  server_.post(
      "/api/v1/auth/launcher/logout", [this](const httplib::Request& req, httplib::Response& res) {
        // The bearer is checked before mutex_ is locked, because bearer_account takes that lock
        // itself.
        if (!bearer_account(req)) return send(res, CannedReply{401, "", "text/plain"});
        json body = json::parse(req.body, nullptr, false);
        std::lock_guard guard(mutex_);
        // A refresh token is revoked only when it is sent as a string, but the header's access
        // token is always removed; 7 is the length of "Bearer ", whose presence bearer_account has
        // already checked.
        if (body.is_object() && body.contains("refresh_token") && body["refresh_token"].is_string())
          refresh_tokens_.erase(body["refresh_token"].get<std::string>());
        access_tokens_.erase(req.get_header_value("Authorization").substr(7));
        res.status = 204;
      });

  // The pages the browser is sent to: they redirect straight back to the loopback listener.
  auto authorize_page = [this](const httplib::Request& req, httplib::Response& res) {
    // The full URL is rebuilt from the request so that authorize parses it exactly as it would a
    // test's direct call; params_to_query_str re-encodes the decoded parameters.
    std::string target =
        authorize(url() + req.path + "?" + httplib::detail::params_to_query_str(req.params));
    if (target.empty()) return send(res, CannedReply::html(404));
    res.status = 302;
    res.set_header("Location", target);
  };
  server_.get("/launcher/authorize", authorize_page);
  server_.get("/api/v1/launcher/oauth/discord/start", authorize_page);

  server_.get("/api/v1/servers", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard guard(mutex_);
    send(res, servers_);
  });

  server_.get(R"(/api/v1/packs/([^/]+)/latest)",
              [this](const httplib::Request& req, httplib::Response& res) {
                // Checked before locking for the same reason as in logout; matches[1] is the
                // server segment the regex captured.
                if (!bearer_account(req)) return send(res, CannedReply{401, "", "text/plain"});
                std::lock_guard guard(mutex_);
                // A request without a channel looks up the empty channel.
                auto it = packs_.find({req.matches[1].str(), query_param(req, "channel")});
                if (it == packs_.end())
                  return send(res, CannedReply::problem(404, "Not Found", "no release"));
                send(res, it->second);
              });

  server_.get("/api/v1/news", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(mutex_);
    // A missing or unknown kind gets an empty JSON array, not a 404; any limit parameter is not
    // read.
    auto it = news_.find(query_param(req, "kind"));
    if (it == news_.end()) return send(res, CannedReply::json(json::array()));
    send(res, it->second);
  });

  server_.get("/api/v1/me/friends", [this](const httplib::Request& req, httplib::Response& res) {
    if (!bearer_account(req)) return send(res, CannedReply{401, "", "text/plain"});
    std::lock_guard guard(mutex_);
    send(res, friends_);
  });

  server_.get("/api/v1/me/settlement", [this](const httplib::Request& req, httplib::Response& res) {
    if (!bearer_account(req)) return send(res, CannedReply{401, "", "text/plain"});
    std::lock_guard guard(mutex_);
    auto it = settlements_.find(query_param(req, "server"));
    if (it == settlements_.end())
      return send(res, CannedReply::problem(404, "Not Found", "no settlement"));
    send(res, it->second);
  });

  // The captured uuid is the segment before ".png"; skins need no bearer.
  server_.get(R"(/api/v1/skins/([^/]+)\.png)",
              [this](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard guard(mutex_);
                auto it = skins_.find(req.matches[1].str());
                if (it == skins_.end()) return send(res, CannedReply{404, "", "text/plain"});
                send(res, it->second);
              });

  server_.post("/api/v1/game/ticket", [this](const httplib::Request& req, httplib::Response& res) {
    if (!bearer_account(req)) return send(res, CannedReply{401, "", "text/plain"});
    json body = json::parse(req.body, nullptr, false);
    // server_id is validated before the canned-reply check, so a set reply is sent only to
    // well-formed requests; the id's value is never used.
    if (!body.is_object() || !body.contains("server_id") || !body["server_id"].is_string())
      return send(res, CannedReply::problem(400, "Bad Request", "server_id required"));
    std::lock_guard guard(mutex_);
    // A set reply skips generation entirely, so issued_tickets does not grow.
    if (ticket_reply_) return send(res, *ticket_reply_);
    ++counter_;
    std::string ticket = fmt::format("ticket-{}-{}", counter_, randombytes_random());
    tickets_.push_back(ticket);
    secrets_.push_back(ticket);
    send(res, CannedReply::json({{"ticket", ticket}, {"expires_at", "2099-01-01T00:00:00Z"}}));
  });

  server_.post(
      "/api/v1/launcher/report", [this](const httplib::Request& req, httplib::Response& res) {
        json body = json::parse(req.body, nullptr, false);
        std::lock_guard guard(mutex_);
        // An unparseable body is kept as a JSON string of the raw text, so reports holds one entry
        // per request either way.
        reports_.push_back(body.is_discarded() ? json(req.body) : body);
        if (report_reply_) return send(res, *report_reply_);
        // The id counts all reports including this one; the third report received answers "r-3",
        // even if canned replies answered the earlier ones.
        send(res, CannedReply::json({{"ok", true}, {"id", fmt::format("r-{}", reports_.size())}}));
      });

  // Form bodies are accepted without inspection; the id draws on counter_, which tokens, codes and
  // tickets share, so feedback ids are not consecutive.
  server_.post_form("/api/v1/feedback", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard guard(mutex_);
    if (feedback_reply_) return send(res, *feedback_reply_);
    ++counter_;
    send(res, CannedReply::json({{"ok", true}, {"id", fmt::format("f-{}", counter_)}}));
  });
}

}  // namespace zern::test
