#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_network/fake_server.h"
#include "net/api_client.h"
#include "net/http_client.h"

namespace zern::test {

// A canned answer of a data route: status, body and content type, sent as given.
struct CannedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";

  static CannedReply json(const nlohmann::json& value, int status = 200);
  // A Problem body {"title": …, "detail": …}; detail left out when nullopt.
  static CannedReply problem(int status, const std::string& title,
                             std::optional<std::string> detail = std::nullopt);
  static CannedReply html(int status);
  static CannedReply bytes(std::string body, std::string content_type, int status = 200);
};

struct FakeAccount {
  std::string email;
  std::string password;
  std::string id;
  std::string nickname;
  std::string uuid;
};

// What the authorize page of the network's site was given, one entry per visit.
struct AuthorizeVisit {
  std::string path;  // "/launcher/authorize" or "/api/v1/launcher/oauth/discord/start"
  std::string redirect_uri;
  std::string state;
  std::string code_challenge;
  std::string code_challenge_method;
  std::string provider;
  std::string code;  // the code issued for this visit
};

// The network's HTTP API on a local HTTPS server: accounts and tokens (password, refresh,
// authorization-code and Discord-code grants with PKCE), logout, servers, pack releases, news,
// friends, settlement, skins, game tickets, error reports and feedback. Every request lands in
// the FakeServer's request log; scripted faults go through server().fault(path, …).
//
// Routes that need the player check "Authorization: Bearer <access token>" against the tokens
// this network issued and answer 401 otherwise.
class ApiNetwork {
 public:
  ApiNetwork();
  ~ApiNetwork();
  ApiNetwork(const ApiNetwork&) = delete;
  ApiNetwork& operator=(const ApiNetwork&) = delete;

  FakeServer& server() { return server_; }
  // The API base (https://127.0.0.1:PORT), without a trailing "/".
  std::string url() const { return server_.url(); }
  // An HTTP client that trusts the test CA, with the launcher's user agent.
  std::shared_ptr<const HttpClient> http() const { return http_; }
  // An ApiClient for url() (or another base) sharing http().
  ApiClient client() const;
  ApiClient client_for(const std::string& base) const;

  // ---- accounts and tokens ----
  // The default account: player@zern.test / "correct horse", nickname "Steve".
  static FakeAccount default_account();
  void add_account(FakeAccount account);
  // Lifetime given to newly issued access tokens (seconds; default 3600).
  void set_expires_in(uint64_t seconds);
  // Issues a fresh access/refresh pair for an account e-mail, as a successful sign-in would.
  struct Tokens {
    std::string access_token;
    std::string refresh_token;
  };
  Tokens issue_tokens(const std::string& email);
  bool refresh_token_valid(const std::string& token) const;
  bool access_token_valid(const std::string& token) const;
  void revoke_all_tokens();
  // Whether a successful refresh grant invalidates the refresh token it used (default true).
  void set_rotate_refresh_tokens(bool rotate);
  // Every token, code and ticket this network handed out, and every account password: what
  // must never show up in the launcher log.
  std::vector<std::string> issued_secrets() const;
  // Why the token endpoint refused, oldest first ("bad password", "pkce mismatch", …).
  std::vector<std::string> token_refusals() const;

  // ---- browser sign-in ----
  // Plays the browser's visit of an authorize URL (either provider): records the challenge and
  // returns the callback target the site would redirect to ("/cb?code=…&state=…"), or an
  // error="access_denied" target when deny is true. Empty when the URL is not one of ours.
  std::string authorize(const std::string& authorize_url, bool deny = false);
  std::vector<AuthorizeVisit> authorize_visits() const;

  // ---- data routes ----
  // The body of GET /api/v1/servers.
  void set_servers(CannedReply reply);
  void set_servers(const nlohmann::json& list);
  // GET /api/v1/packs/{server}/latest?channel={channel}; unknown pairs answer 404 with a Problem.
  void set_pack_latest(const std::string& server, const std::string& channel, CannedReply reply);
  void set_pack_latest(const std::string& server, const std::string& channel,
                       const nlohmann::json& release);
  // GET /api/v1/news?kind={kind}&limit=…; kinds without data answer [].
  void set_news(const std::string& kind, CannedReply reply);
  void set_news(const std::string& kind, const nlohmann::json& value);
  // GET /api/v1/me/friends (bearer).
  void set_friends(CannedReply reply);
  void set_friends(const nlohmann::json& value);
  // GET /api/v1/me/settlement?server={server} (bearer); unknown servers answer 404 Problem.
  void set_settlement(const std::string& server, CannedReply reply);
  void set_settlement(const std::string& server, const nlohmann::json& value);
  // GET /api/v1/skins/{uuid}.png; unknown uuids answer 404.
  void set_skin(const std::string& uuid, CannedReply reply);
  void set_skin_png(const std::string& uuid, std::string png_bytes);
  // POST /api/v1/game/ticket (bearer): answers {"ticket": …, "expires_at": …}. The default
  // ticket is "ticket-" plus a counter; a set reply replaces the generated one.
  void set_ticket_reply(std::optional<CannedReply> reply);
  std::vector<std::string> issued_tickets() const;
  // POST /api/v1/launcher/report: the received bodies, parsed, oldest first; the answer is
  // {"ok": true, "id": "r-N"} unless replaced.
  void set_report_reply(std::optional<CannedReply> reply);
  std::vector<nlohmann::json> reports() const;
  // POST /api/v1/feedback: answers {"ok": true, "id": "f-N"} unless replaced.
  void set_feedback_reply(std::optional<CannedReply> reply);

  // A sample of three servers: "main" (live), "classic" (live), "future" (soon), with hosts on
  // 127.0.0.1.
  static nlohmann::json sample_servers();
  // A sample pack release record for a server and channel.
  static nlohmann::json sample_release(const std::string& server, const std::string& channel);

 private:
  struct IssuedAccess {
    std::string email;
  };
  struct PendingCode {
    std::string grant_type;
    std::string redirect_uri;
    std::string code_challenge;
    std::string email;
  };

  void install_routes();
  std::optional<std::string> bearer_account(const httplib::Request& req) const;
  void token_endpoint(const httplib::Request& req, httplib::Response& res);
  void answer_tokens(httplib::Response& res, const std::string& email);
  void refuse(httplib::Response& res, const std::string& why);

  FakeServer server_;
  std::shared_ptr<const HttpClient> http_;

  mutable std::mutex mutex_;
  std::map<std::string, FakeAccount> accounts_;  // by e-mail
  std::map<std::string, IssuedAccess> access_tokens_;
  std::map<std::string, std::string> refresh_tokens_;  // token -> e-mail
  std::map<std::string, PendingCode> codes_;
  std::vector<AuthorizeVisit> visits_;
  std::vector<std::string> refusals_;
  std::vector<std::string> secrets_;
  uint64_t expires_in_ = 3600;
  bool rotate_refresh_ = true;
  uint64_t counter_ = 0;

  CannedReply servers_;
  std::map<std::pair<std::string, std::string>, CannedReply> packs_;
  std::map<std::string, CannedReply> news_;
  CannedReply friends_;
  std::map<std::string, CannedReply> settlements_;
  std::map<std::string, CannedReply> skins_;
  std::optional<CannedReply> ticket_reply_;
  std::vector<std::string> tickets_;
  std::optional<CannedReply> report_reply_;
  std::vector<nlohmann::json> reports_;
  std::optional<CannedReply> feedback_reply_;
};

// The launcher log of one test, opened in a folder of its own; closed again on destruction.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written to launcher.log so far.
  std::string text() const;
  // The message parts ("… | message") of the lines with that target, in order.
  std::vector<std::string> messages(const std::string& target) const;
  // Those of the given secrets that appear in the log (empty secrets are skipped).
  std::vector<std::string> leaked(const std::vector<std::string>& secrets) const;

 private:
  std::filesystem::path dir_;
};

// base64url without padding of SHA-256 over the text: the PKCE S256 challenge of a verifier.
std::string pkce_challenge_of(const std::string& verifier);

}  // namespace zern::test
