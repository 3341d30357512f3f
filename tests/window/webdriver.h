#pragma once

// WebDriver over HTTP for the real-window tests: one WebKitWebDriver on a loopback port and one
// session on the launcher it starts, driven the way a player drives the page (clicks and keys on
// the page's own elements), plus scripts for what the test reads back.
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace zern::test {

struct HttpReply {
  long status = 0;
  nlohmann::json body;
  std::string text;
};

inline size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A plain HTTP request to a loopback address; the body, when JSON, is parsed.
inline HttpReply http(const std::string& method, const std::string& url,
                      const std::optional<nlohmann::json>& body = std::nullopt) {
  CURL* curl = curl_easy_init();
  std::string text;
  const std::string payload = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
  HttpReply reply;
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = nlohmann::json::parse(text, nullptr, false);
  }
  reply.text = std::move(text);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

inline int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Keys as WebDriver spells them.
namespace key {
inline const std::string kTab = "\xEE\x80\x84";         // U+E004
inline const std::string kEscape = "\xEE\x80\x8C";      // U+E00C
inline const std::string kArrowRight = "\xEE\x80\x94";  // U+E014
inline const std::string kArrowDown = "\xEE\x80\x95";   // U+E015
inline const std::string kBackspace = "\xEE\x80\x83";   // U+E003
inline const std::string kControl = "\xEE\x80\x89";     // U+E009
}  // namespace key

// One WebKitWebDriver with one session on the launcher binary. The launcher inherits the
// driver's environment; ending the session ends the launcher.
class LauncherSession {
 public:
  LauncherSession() = default;
  LauncherSession(const LauncherSession&) = delete;
  LauncherSession& operator=(const LauncherSession&) = delete;
  ~LauncherSession() { end(); }

  // Empty on success, else what failed.
  std::string start(const std::string& binary, const std::vector<std::string>& env,
                    const std::string& log) {
    for (const auto& variable : env) {
      if (variable.starts_with("DISPLAY=")) display_ = variable.substr(8);
    }
    const int port = free_loopback_port();
    driver_url_ = "http://127.0.0.1:" + std::to_string(port);
    driver_ = Child::spawn({"WebKitWebDriver", "--port=" + std::to_string(port), "--host=local"},
                           env, -1, log);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (http("GET", driver_url_ + "/status").status != 200) {
      if (Clock::now() > deadline) return "WebKitWebDriver did not answer";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const nlohmann::json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions",
             {{"binary", binary}, {"args", nlohmann::json::array()}}}}}}}};
    const HttpReply session = http("POST", driver_url_ + "/session", capabilities);
    if (session.status != 200) return "no session: " + session.text;
    session_ = driver_url_ + "/session/" + session.body["value"]["sessionId"].get<std::string>();
    return {};
  }

  // Ends the session (and with it the launcher) and the driver.
  void end() {
    if (!session_.empty()) http("DELETE", session_);
    session_.clear();
    driver_.stop();
  }

  // Forgets a session whose launcher is gone by itself (closed from the page).
  void forget() { session_.clear(); }

  const std::string& url() const { return session_; }
  // WebKitWebDriver's process; the launcher and its web engine's processes run below it.
  pid_t driver_pid() const { return driver_.pid(); }
  // The X display the launcher runs on (":N").
  const std::string& display() const { return display_; }
  HttpReply get(const std::string& path) const { return http("GET", session_ + path); }

  // Runs `script` in the page as an async script; it ends by calling done(value).
  nlohmann::json run_async(const std::string& script) const {
    const HttpReply reply =
        http("POST", session_ + "/execute/async",
             nlohmann::json{{"script", "const done = arguments[arguments.length - 1];\n" + script},
                            {"args", nlohmann::json::array()}});
    return reply.status == 200 ? reply.body["value"]
                               : nlohmann::json{{"webdriver_error", reply.text}};
  }

  // Polls a script expression in the page until it is truthy; returns its last value.
  nlohmann::json wait_for(const std::string& expression,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return run_async("const deadline = Date.now() + " + std::to_string(limit.count()) +
                     ";\n(function poll() {\n  let v; try { v = (" + expression +
                     "); } catch (e) { v = null; }\n  if (v || Date.now() > deadline) done(v ?? "
                     "null); else setTimeout(poll, 25);\n})();");
  }

  // The WebDriver id of the first element matching `css`, or empty.
  std::string element(const std::string& css) const {
    const HttpReply reply = http("POST", session_ + "/element",
                                 nlohmann::json{{"using", "css selector"}, {"value", css}});
    if (reply.status != 200 || !reply.body["value"].is_object()) return {};
    for (const auto& [name, id] : reply.body["value"].items()) {
      if (id.is_string()) return id.get<std::string>();
    }
    return {};
  }

  // Waits for the element to exist, then clicks it as a pointer would. False when it never
  // came or WebDriver refused the click.
  bool click(const std::string& css) const {
    if (!wait_for("document.querySelector(" + nlohmann::json(css).dump() + ")").is_object()) {
      return false;
    }
    const std::string id = element(css);
    if (id.empty()) return false;
    const HttpReply reply =
        http("POST", session_ + "/element/" + id + "/click", nlohmann::json::object());
    if (reply.status == 200) return true;
    std::fprintf(stderr, "click on %s refused: %s\n", css.c_str(), reply.text.c_str());
    return false;
  }

  // Types into the element (WebDriver focuses it first); keys from `key` work too.
  bool type(const std::string& css, const std::string& text) const {
    const std::string id = element(css);
    return !id.empty() &&
           http("POST", session_ + "/element/" + id + "/value", nlohmann::json{{"text", text}})
                   .status == 200;
  }

  // Replaces the field's text as a player does: a click into it, select all, then type over it.
  // Unlike a WebDriver clear, the field keeps the focus, so no blur runs between the old and
  // the new text. True once the field holds the text.
  bool replace_text(const std::string& css, const std::string& text) const {
    if (!click(css) || !chord(key::kControl, "a")) return false;
    if (!(text.empty() ? press(key::kBackspace) : type(css, text))) return false;
    return wait_for("document.querySelector(" + nlohmann::json(css).dump() +
                    ")?.value === " + nlohmann::json(text).dump()) == true;
  }

  bool clear(const std::string& css) const {
    const std::string id = element(css);
    return !id.empty() &&
           http("POST", session_ + "/element/" + id + "/clear", nlohmann::json::object()).status ==
               200;
  }

  // One key pressed and released wherever the focus is.
  bool press(const std::string& key) const {
    const nlohmann::json actions = {
        {"actions",
         {{{"type", "key"},
           {"id", "keyboard"},
           {"actions",
            {{{"type", "keyDown"}, {"value", key}}, {{"type", "keyUp"}, {"value", key}}}}}}}};
    const bool ok = http("POST", session_ + "/actions", actions).status == 200;
    http("DELETE", session_ + "/actions");
    return ok;
  }

  // A key pressed while a modifier is held, wherever the focus is.
  bool chord(const std::string& modifier, const std::string& key) const {
    const nlohmann::json actions = {{"actions",
                                     {{{"type", "key"},
                                       {"id", "keyboard"},
                                       {"actions",
                                        {{{"type", "keyDown"}, {"value", modifier}},
                                         {{"type", "keyDown"}, {"value", key}},
                                         {{"type", "keyUp"}, {"value", key}},
                                         {{"type", "keyUp"}, {"value", modifier}}}}}}}};
    const bool ok = http("POST", session_ + "/actions", actions).status == 200;
    http("DELETE", session_ + "/actions");
    return ok;
  }

  // Moves the pointer to (x, y) of the page, as a mouse would, pressing nothing.
  bool move_pointer(int x, int y) const {
    const nlohmann::json actions = {
        {"actions",
         {{{"type", "pointer"},
           {"id", "mouse"},
           {"parameters", {{"pointerType", "mouse"}}},
           {"actions", {{{"type", "pointerMove"}, {"x", x}, {"y", y}, {"origin", "viewport"}}}}}}}};
    const bool ok = http("POST", session_ + "/actions", actions).status == 200;
    http("DELETE", session_ + "/actions");
    return ok;
  }

 private:
  Child driver_;
  std::string driver_url_;
  std::string session_;
  std::string display_;
};

}  // namespace zern::test
