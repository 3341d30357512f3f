#pragma once

// What every real-window flow does with the page: wait for an element or a value, read a text,
// save a screenshot once the page has settled.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "island_steps.h"
#include "support/test_support.h"
#include "webdriver.h"
#include "window_capture.h"

namespace zern::test {

inline std::string js(const std::string& text) {
  return nlohmann::json(text).dump();
}

// The script expression of the first element matching `css` (null when there is none).
inline std::string first(const std::string& css) {
  return "document.querySelector(" + js(css) + ")";
}

// The script expression of every element matching `css`, as an array.
inline std::string all(const std::string& css) {
  return "[...document.querySelectorAll(" + js(css) + ")]";
}

// A script expression's value now.
inline nlohmann::json eval(const LauncherSession& page, const std::string& expression) {
  return page.run_async("done(" + expression + ");");
}

// Waits until a script expression is true.
inline bool holds(const LauncherSession& page, const std::string& expression,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return page.wait_for(expression, limit) == true;
}

// Waits until no element matches `css`.
inline bool gone(const LauncherSession& page, const std::string& css) {
  return holds(page, first(css) + " === null");
}

// Whether an element matches `css` now, without waiting for one.
inline bool present(const LauncherSession& page, const std::string& css) {
  return eval(page, first(css) + " !== null") == true;
}

// The texts of every element matching `css` now, in document order.
inline nlohmann::json texts_of(const LauncherSession& page, const std::string& css) {
  return eval(page, all(css) + ".map((e) => e.textContent)");
}

// The number of elements matching `css` now.
inline nlohmann::json count_of(const LauncherSession& page, const std::string& css) {
  return eval(page, all(css) + ".length");
}

// Polls `condition` from the test's side (files, the fake network) until it holds; false when
// it still did not at the limit, which stands far above the work waited for.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

// The text of the first element matching `css`, once it exists; empty when it never comes.
inline std::string text_of(const LauncherSession& page, const std::string& css) {
  const nlohmann::json text = page.wait_for(first(css) + "?.textContent");
  return text.is_string() ? text.get<std::string>() : std::string();
}

// Waits until an element matching `css` is in the page.
inline bool exists(const LauncherSession& page, const std::string& css,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return holds(page, first(css) + " !== null", limit);
}

// Waits until the open dialog has risen into place (a moving button is not clicked).
inline bool dialog_settled(const LauncherSession& page) {
  return page.wait_for(
             "(() => { const d = document.querySelector('dialog[open]');"
             " return d !== null && d.getAnimations().length === 0; })()") == true;
}

inline std::string world(const LauncherSession& page) {
  const nlohmann::json world =
      page.wait_for("document.documentElement.getAttribute('data-server')");
  return world.is_string() ? world.get<std::string>() : std::string();
}

// Waits until the page shows `world` ("tfg" is the day, "rpg" the night).
inline bool world_is(const LauncherSession& page, const std::string& world) {
  return holds(page, "document.documentElement.getAttribute('data-server') === " + js(world));
}

// Puts the page in `world` directly, for a picture only: the player's way is the night switch.
inline void picture_world(const LauncherSession& page, const std::string& world) {
  page.run_async("document.documentElement.setAttribute('data-server', " + js(world) +
                 "); done(0);");
}

inline const char* const kLauncherTitle = "ZERN \xE2\x80\x94 лаунчер";

// Saves the window as <folder>/<name>.png once transitions have ended (a switch, the world's
// cross-fade; endless ones are left running), the large islands have risen into place, and the
// page has drawn two frames. The pixels are
// read from the X server, not through the web engine: WebKitGTK's UI process sometimes died in
// its allocator (a libpas panic) a little after WebDriver screenshots, never without them.
inline void shot(const LauncherSession& page, const std::filesystem::path& folder,
                 const std::string& name) {
  page.wait_for(
      "document.getAnimations().every((a) => a.playState !== 'running' ||"
      " a.effect?.getComputedTiming().iterations === Infinity)");
  EXPECT_TRUE(islands_at_rest(page)) << name << ": the islands did not come to rest";
  // The pointer rests on the empty middle of the title bar, so no hover look or tooltip (a window
  // of its own, drawn over the launcher's on a display without a compositor) is in the picture.
  const nlohmann::json width = page.run_async("done(innerWidth);");
  page.move_pointer(width.is_number() ? width.get<int>() / 2 : 400, 20);
  page.run_async("requestAnimationFrame(() => requestAnimationFrame(() => done(0)));");
  // The window shows the frame a moment after the page has drawn it.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const std::string png = capture_window_png(page.display(), kLauncherTitle);
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
  write_file(folder / (name + ".png"), png);
}

// The resize zones that are not the topmost element at their own middle, each with what lies
// over it there; empty when all eight are on top.
inline nlohmann::json zones_not_on_top(const LauncherSession& page) {
  return page.run_async(R"(
const zones = [...document.querySelectorAll('.rz-layer .rz')];
const wrong = zones.flatMap((zone) => {
  const r = zone.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (hit === zone) return [];
  return [`${zone.className} under ${hit ? `${hit.tagName.toLowerCase()}.${hit.className}` : 'nothing'}`];
});
done(zones.length === 8 ? wrong : [`${zones.length} zones`]);)");
}

// Sets the window's size and waits until the page has it.
inline bool resize_window(const LauncherSession& page, int width, int height) {
  if (http("POST", page.url() + "/window/rect",
           nlohmann::json{{"width", width}, {"height", height}})
          .status != 200) {
    return false;
  }
  return page.wait_for("innerWidth === " + std::to_string(width)) == true;
}

}  // namespace zern::test
