/*
 * Fills the fake network API of a `GameWorld` with everything the home screen shows around the
 * selected server, and builds the skin pictures it serves. `serve_panels` registers the data in
 * one pass: two pack releases, the news list, the friends list with two incoming requests, the
 * "tfg" settlement, and one skin each for the default account and a fixed friend UUID. `skin_png`
 * draws each skin through `make_png` from a per-pixel callback. The home flow tests then read
 * these values back from the page.
 */
#pragma once

// The panels around the selected server in the game flows' world: the releases of the servers
// that are not played here, the news (one with a hostile title, one with a date that does not
// parse, one more than the home screen shows), the friends in every presence, the player's
// settlement, and skins for the player and the friend on "tfg".
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "game_world.h"
#include "tiny_png.h"

namespace zern::test {

// The home flow test expects this markup to appear verbatim as a news title and `window.__pwned`
// to stay undefined.
inline const char* const kHostileTitle = "<img src=x onerror=\"window.__pwned=1\">Обновление";

// A skin whose face is one colour, with dark eyes: enough to tell it from the default head.
inline std::string skin_png(unsigned hue) {
  // 64×64 is the skin size. Only the 8×8 square at x and y 8–15 is drawn, and every other pixel is
  // 0.
  return make_png(64, 64, [hue](int x, int y) -> uint32_t {
    if (x >= 8 && x < 16 && y >= 8 && y < 16) {
      // Two eye pixels on row 12, at x 10 and 13, so the head is more than one flat colour.
      if (y == 12 && (x == 10 || x == 13)) return 0x202040FFu;
      // Hue 0 gives one face colour and any other hue gives the second, so two skins are enough to
      // tell the player's head from the friend's.
      return hue == 0 ? 0x6FCF7AFFu : 0xD98A5CFFu;
    }
    return 0;
  });
}

// Only writes into `world.api`; `world.net` just supplies the manifest URLs.
inline void serve_panels(GameWorld& world) {
  using nlohmann::json;
  // rpg has a release that is never installed here; sky has none yet.
  world.api.set_pack_latest("rpg", "stable",
                            json{{"server", "rpg"},
                                 {"version", "3.0.0"},
                                 {"channel", "stable"},
                                 {"manifest_url", world.net.url("packs/rpg/manifest.json")},
                                 {"manifest_sha256", std::string(64, 'a')},
                                 {"signature", "AAAA"},
                                 {"total_size", 1288490189},
                                 {"published_at", "2026-02-01T10:00:00Z"}});
  // 367001600 bytes is 350 × 1024 × 1024. The rpg size of 1288490189 bytes is about 1.2 × 1024³,
  // which the servers grid shows as "1,2 ГБ".
  world.api.set_pack_latest("classic", "stable",
                            json{{"server", "classic"},
                                 {"version", "0.9.0"},
                                 {"channel", "stable"},
                                 {"manifest_url", world.net.url("packs/classic/manifest.json")},
                                 {"manifest_sha256", std::string(64, 'b')},
                                 {"signature", "AAAA"},
                                 {"total_size", 367001600},
                                 {"published_at", "2026-02-01T10:00:00Z"}});
  // Only "season-3" and "arcane-open" have dates that parse, so the test counts two date elements
  // among the three cards shown.
  world.api.set_news("news", json::array({
                                 {{"slug", "season-3"},
                                  {"title", "Третий сезон TerraFirmaGreg"},
                                  {"published_at", "2026-03-05T12:00:00Z"},
                                  {"kind", "news"},
                                  {"server_tag", "tfg"}},
                                 {{"slug", "hostile"},
                                  {"title", kHostileTitle},
                                  {"published_at", "not a date"},
                                  {"kind", "changelog"}},
                                 {{"slug", "arcane-open"},
                                  {"title", "Арканум открывает двери"},
                                  {"published_at", "2026-02-20T09:30:00Z"},
                                  {"kind", "news"},
                                  {"server_tag", "RPG"}},
                                 {{"slug", "fourth"},
                                  {"title", "Не показывается"},
                                  {"published_at", "2026-01-01T00:00:00Z"},
                                  {"kind", "news"}},
                             }));
  const auto player = ApiNetwork::default_account();
  // Alex's UUID, reused below so the friend on "tfg" gets the second skin.
  const std::string friend_uuid = "7d2c1a90-3b1e-4f7a-9c55-0a1b2c3d4e5f";
  // Friends are listed in presence order: in game on tfg, in the launcher, offline, then an
  // unknown "afk" state with an unparseable last_seen. The two "incoming" entries make the
  // requests counter read "2".
  world.api.set_friends(
      json{{"friends",
            json::array({
                {{"user_id", "u2"},
                 {"nickname", "Alex"},
                 {"uuid", friend_uuid},
                 {"presence",
                  {{"state", "ingame"}, {"server_id", "tfg"}, {"server_name", "TerraFirmaGreg"}}}},
                {{"user_id", "u3"},
                 {"nickname", "Вика"},
                 {"uuid", "00000000-0000-0000-0000-000000000003"},
                 {"presence", {{"state", "launcher"}}}},
                {{"user_id", "u4"},
                 {"nickname", "Notch"},
                 {"uuid", "00000000-0000-0000-0000-000000000004"},
                 {"presence", {{"state", "offline"}, {"last_seen", "2020-01-01T00:00:00Z"}}}},
                {{"user_id", "u5"},
                 {"nickname", "Mystery"},
                 {"uuid", "00000000-0000-0000-0000-000000000005"},
                 {"presence", {{"state", "afk"}, {"last_seen", "yesterday-ish"}}}},
            })},
           {"incoming", json::array({{{"user_id", "u9"}}, {{"user_id", "u10"}}})}});
  // The id holds a space and a slash, and the test expects it in the site link as one segment,
  // "north%20haven%2F1". level_progress is (1250 − 1000) / (2000 − 1000) = 0.25.
  world.api.set_settlement(
      "tfg",
      json{{"settlement",
            {{"id", "north haven/1"},
             {"name", "Северная Гавань"},
             {"banner", {{"tinct", 1}, {"div", 3}, {"charge", 13}}},
             {"viewer_role", "treasurer"},
             {"member_count", 21},
             {"level", 4},
             {"progress",
              {{"score", 1250}, {"need", 1000}, {"next_need", 2000}, {"level_progress", 0.25}}},
             {"allies", json::array({{{"name", "Ривервуд"}},
                                     {{"name", "Гленмор"}, {"banner", {{"metal", 1}}}},
                                     {{"name", "Эш"}}})},
             {"votes",
              json::array({{{"title", "Налог на шерсть"}, {"closes_at", "2026-04-02T18:00:00Z"}},
                           {{"title", "Новая стена"}, {"closes_at", "2026-04-03T18:00:00Z"}}})}}}});
  // Hue 0 goes to the default account and hue 1 to Alex, so each head carries a distinct skin.
  for (const auto& [uuid, hue] : {std::pair{player.uuid, 0u}, {friend_uuid, 1u}})
    world.api.set_skin_png(uuid, skin_png(hue));
}

}  // namespace zern::test
