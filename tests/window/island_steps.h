#pragma once

// What the real-window flows read from the page's island canvases: their pixels, whether the
// large islands have come to rest, and which animation frames the page asks for.
#include <string>

#include <nlohmann/json.hpp>

#include "webdriver.h"

namespace zern::test {

// A script expression: the island canvases the page displays (scene slots, server minis, news
// thumbnails), each with what its pixels hold: `kind` ("slot", "mini" or "thumb"), `world`
// (a slot canvas's data-world), `current` (it belongs to the page's world), `painted` (share of
// pixels with any opacity), `colours` (distinct colours among the opaque pixels), `edge`
// (painted pixels on the left column and the bottom row: an island fitted into its canvas
// leaves them empty) and `digest` (FNV-1a of every byte).
inline const char* const kIslandCanvases = R"JS((() => {
  const world = document.documentElement.getAttribute('data-server') === 'rpg' ? 'rpg' : 'tfg';
  return [...document.querySelectorAll(
      '.lscene canvas.isle, canvas[data-mini], canvas[data-thumb]')]
    .filter((c) => c.clientWidth > 0 && c.clientHeight > 0 && c.width > 0 && c.height > 0)
    .map((c) => {
      const { width: w, height: h } = c;
      const d = c.getContext('2d').getImageData(0, 0, w, h).data;
      let painted = 0, edge = 0, hash = 0x811c9dc5;
      const colours = new Set();
      for (let i = 0, p = 0; i < d.length; i += 4, p++) {
        if (d[i + 3] === 0) continue;
        painted++;
        if (p % w === 0 || p >= w * (h - 1)) edge++;
        if (d[i + 3] === 255) colours.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]);
      }
      for (let i = 0; i < d.length; i++) hash = Math.imul(hash ^ d[i], 16777619);
      const d0 = c.dataset;
      return {
        kind: d0.mini !== undefined ? 'mini' : d0.thumb !== undefined ? 'thumb' : 'slot',
        world: d0.world ?? '',
        current: d0.world === world,
        painted: painted / (w * h),
        colours: colours.size,
        edge,
        digest: (hash >>> 0).toString(16),
      };
    });
})())JS";

// The island canvases the page displays now (see kIslandCanvases).
inline nlohmann::json island_canvases(const LauncherSession& page) {
  return page.run_async("done(" + std::string(kIslandCanvases) + ");");
}

// What is wrong with the displayed island canvases (from island_canvases), one line each;
// empty when each shows its island: a slot canvas of the page's world, a mini and a thumbnail
// hold an island (a tenth of the canvas or more, in many shades, clear of the left and bottom
// edges), and a slot canvas of the other world is empty.
inline std::string islands_wrong(const nlohmann::json& canvases) {
  std::string wrong;
  for (const auto& c : canvases) {
    const std::string name = c["kind"].get<std::string>() + " " + c["world"].get<std::string>();
    const bool shown = c["kind"] != "slot" || c["current"] == true;
    if (!shown) {
      if (c["painted"] != 0) wrong += name + ": the other world's island is drawn\n";
      continue;
    }
    if (c["painted"].get<double>() < 0.1 || c["colours"].get<int>() < 50)
      wrong += name + ": no island in " + c.dump() + "\n";
    if (c["edge"] != 0) wrong += name + ": the island does not fit its canvas\n";
  }
  return wrong;
}

// Waits until the large islands stand still: every displayed slot canvas of the page's world
// shows its island and the opaque part of no slot canvas changes by more than half a percent
// over three looks 100 ms apart (the living details keep moving a little). At once with reduced
// motion, where nothing rises or falls. False when they were still moving after five seconds.
inline bool islands_at_rest(const LauncherSession& page) {
  return page.run_async(R"JS(
    if (matchMedia('(prefers-reduced-motion: reduce)').matches) return done(true);
    const world = document.documentElement.getAttribute('data-server') === 'rpg' ? 'rpg' : 'tfg';
    const slots = [...document.querySelectorAll('.lscene canvas.isle')]
      .filter((c) => c.clientWidth > 0 && c.clientHeight > 0 && c.width > 0 && c.height > 0);
    const solid = (c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i] === 255) n++;
      return n;
    };
    const deadline = Date.now() + 5000;
    let last = null, calm = 0;
    (function look() {
      const now = slots.map(solid);
      const shown = slots.every((c, i) => c.dataset.world !== world || now[i] > 0);
      // Relative to what is drawn: a rise starts with a few faint cubes.
      const still = last !== null && now.every((n, i) => Math.abs(n - last[i]) <= 0.005 * n);
      calm = shown && still ? calm + 1 : 0;
      last = now;
      if (calm >= 2 || Date.now() > deadline) done(calm >= 2);
      else setTimeout(look, 100);
    })();)JS") == true;
}

// The animation frames the page requests during `ms` milliseconds from now, the first three
// of them as the stack that asked for each (so a failure names the asker).
inline nlohmann::json frames_requested_within(const LauncherSession& page, int ms) {
  return page.run_async(R"JS(
    const asked = [];
    const request = window.requestAnimationFrame;
    window.requestAnimationFrame = function (callback) {
      asked.push(String(new Error().stack));
      return request.call(window, callback);
    };
    setTimeout(() => { window.requestAnimationFrame = request; done(asked.slice(0, 3)); }, )JS" +
                        std::to_string(ms) + ");");
}

}  // namespace zern::test
