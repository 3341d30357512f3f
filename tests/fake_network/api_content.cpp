/*
 * Builds the canned replies the fake API's data routes send, plus a sample server list and release
 * record, and lets a test replace that content or read back what the API received. Each setter
 * stores its reply under mutex_, the same lock the route handlers take before reading it, so a
 * test may change content while requests are arriving. Every JSON overload wraps its value in a
 * 200 application/json reply and forwards to the CannedReply overload. The ticket, report and
 * feedback replies are optional; while they are unset, the routes build their own answers.
 */
#include "fake_network/api_network.h"

#include <string>
#include <utility>

#include <fmt/format.h>

// What the fake API answers with: canned replies, the sample servers and releases, and what a
// test sets up or reads back of the service's content (as opposed to its accounts and tokens).

namespace zern::test {

using nlohmann::json;

CannedReply CannedReply::json(const nlohmann::json& value, int status) {
  // The body is the compact dump of the value, so tests should compare it as parsed JSON rather
  // than as formatted text.
  return {status, value.dump(), "application/json"};
}

CannedReply CannedReply::problem(int status, const std::string& title,
                                 std::optional<std::string> detail) {
  // Only the title is always present; a nullopt detail leaves the key out, so the body is then
  // just {"title": ...}.
  nlohmann::json body = {{"title", title}};
  if (detail) body["detail"] = *detail;
  return {status, body.dump(), "application/problem+json"};
}

CannedReply CannedReply::html(int status) {
  return {status, "<!doctype html><html><body><h1>Error</h1></body></html>", "text/html"};
}

CannedReply CannedReply::bytes(std::string body, std::string content_type, int status) {
  return {status, std::move(body), std::move(content_type)};
}

// "main" has player counts and a pack version, "classic" has explicit nulls for those three keys,
// and "future" omits them, so the same fields appear as present, null and absent.
nlohmann::json ApiNetwork::sample_servers() {
  return json::array({
      {{"id", "main"},
       {"name", "Main"},
       {"host", "127.0.0.1"},
       {"port", 25565},
       {"status", "live"},
       {"mc_version", "1.20.1"},
       {"loader", "forge-47.2.0"},
       {"online", 12},
       {"max", 100},
       {"pack_version", "1.0.0"}},
      {{"id", "classic"},
       {"name", "Classic"},
       {"host", "127.0.0.1"},
       {"port", 25566},
       {"status", "live"},
       {"mc_version", "1.12.2"},
       {"loader", "forge-14.23.5.2860"},
       {"online", nullptr},
       {"max", nullptr},
       {"pack_version", nullptr}},
      {{"id", "future"},
       {"name", "Future"},
       {"host", "127.0.0.1"},
       {"port", 25567},
       {"status", "soon"},
       {"mc_version", "1.21"},
       {"loader", "forge-51.0.0"}},
  });
}

// Only server and channel vary between calls; the manifest URL embeds the server id, and the
// checksum is 64 characters, the hex length of a SHA-256 digest.
nlohmann::json ApiNetwork::sample_release(const std::string& server, const std::string& channel) {
  return {{"server", server},
          {"version", "1.0.0"},
          {"channel", channel},
          {"manifest_url", fmt::format("https://127.0.0.1/packs/{}/manifest.json", server)},
          {"manifest_sha256", std::string(64, 'a')},
          {"signature", "c2lnbmF0dXJl"},
          {"total_size", 1024},
          {"published_at", "2024-01-01T00:00:00Z"}};
}

void ApiNetwork::set_servers(CannedReply reply) {
  std::lock_guard guard(mutex_);
  servers_ = std::move(reply);
}
void ApiNetwork::set_servers(const nlohmann::json& list) {
  set_servers(CannedReply::json(list));
}

void ApiNetwork::set_pack_latest(const std::string& server, const std::string& channel,
                                 CannedReply reply) {
  std::lock_guard guard(mutex_);
  // Keyed by the (server, channel) pair; setting the same pair again replaces the earlier reply.
  packs_[{server, channel}] = std::move(reply);
}
void ApiNetwork::set_pack_latest(const std::string& server, const std::string& channel,
                                 const nlohmann::json& release) {
  set_pack_latest(server, channel, CannedReply::json(release));
}

void ApiNetwork::set_news(const std::string& kind, CannedReply reply) {
  std::lock_guard guard(mutex_);
  news_[kind] = std::move(reply);
}
void ApiNetwork::set_news(const std::string& kind, const nlohmann::json& value) {
  set_news(kind, CannedReply::json(value));
}

void ApiNetwork::set_friends(CannedReply reply) {
  std::lock_guard guard(mutex_);
  friends_ = std::move(reply);
}
void ApiNetwork::set_friends(const nlohmann::json& value) {
  set_friends(CannedReply::json(value));
}

void ApiNetwork::set_settlement(const std::string& server, CannedReply reply) {
  std::lock_guard guard(mutex_);
  settlements_[server] = std::move(reply);
}
void ApiNetwork::set_settlement(const std::string& server, const nlohmann::json& value) {
  set_settlement(server, CannedReply::json(value));
}

void ApiNetwork::set_skin(const std::string& uuid, CannedReply reply) {
  std::lock_guard guard(mutex_);
  skins_[uuid] = std::move(reply);
}
// The bytes are sent verbatim with an image/png type; nothing checks that they form a PNG.
void ApiNetwork::set_skin_png(const std::string& uuid, std::string png_bytes) {
  set_skin(uuid, CannedReply::bytes(std::move(png_bytes), "image/png"));
}

// Passing nullopt switches the route back to generating tickets.
void ApiNetwork::set_ticket_reply(std::optional<CannedReply> reply) {
  std::lock_guard guard(mutex_);
  ticket_reply_ = std::move(reply);
}

std::vector<std::string> ApiNetwork::issued_tickets() const {
  std::lock_guard guard(mutex_);
  // A copy is returned, so the caller reads it without the lock while the server keeps appending
  // tickets.
  return tickets_;
}

void ApiNetwork::set_report_reply(std::optional<CannedReply> reply) {
  std::lock_guard guard(mutex_);
  report_reply_ = std::move(reply);
}

std::vector<nlohmann::json> ApiNetwork::reports() const {
  std::lock_guard guard(mutex_);
  return reports_;
}

void ApiNetwork::set_feedback_reply(std::optional<CannedReply> reply) {
  std::lock_guard guard(mutex_);
  feedback_reply_ = std::move(reply);
}

}  // namespace zern::test
