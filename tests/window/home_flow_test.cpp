// The home and servers screens in the real window before anything is installed, driven as a
// player drives them, against the fake network: the first open server with the network around
// it (news, friends, settlement, skins), the servers grid, a server in maintenance, one that
// closes for a while, and the download bar of an install that is paused, resumed and
// cancelled. Every home state and the servers grid are saved as screenshots, day and night, at
// 1180 and 960 pixels wide.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "fake_network/download_host.h"
#include "game_flow.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zern::test::Clock;
using zern::test::kBigSize;
using zern::test::PackPublisher;
using zern::test::wait_until;

class HomeFlowTest : public zern::test::GameFlow {
 protected:
  // Signed in with the network's usual server list, on the home screen of server `id`
  // (named `name` there). A list the network changed is asked again by signing in anew.
  static void signed_in_on(const std::string& id, const std::string& name) {
    begin();
    world_->api.set_servers(servers(/*sky_soon=*/false));
    if (std::exchange(list_changed_, false) && account().signed_in()) sign_out();
    if (!account().signed_in()) sign_in();
    open_tab("home");
    if (home().title() != name) select_server(id);
    ASSERT_EQ(home().title(), name);
  }

  static size_t servers_requests() {
    return world_->api.server().requests_to("/api/v1/servers").size();
  }

  // The network's list no longer is the one the page has.
  static inline bool list_changed_ = false;
};

TEST_F(HomeFlowTest, SignInShowsTheFirstOpenServerWithTheNetworkAroundIt) {
  // A player who never chose a server.
  ASSERT_NO_FATAL_FAILURE(begin(/*anew=*/true));
  ASSERT_EQ(zern::test::eval(page(), "matchMedia('(prefers-reduced-motion: reduce)').matches"),
            true);
  ASSERT_NO_FATAL_FAILURE(sign_in());
  EXPECT_EQ(banner().text(), "Вышла версия лаунчера 0.2.10");
  EXPECT_TRUE(banner().enabled_now());
  ASSERT_EQ(home().title(), "TerraFirmaGreg");
  EXPECT_EQ(home().state(), "Сборка 1.0.0 ещё не установлена · 32 МБ");
  EXPECT_EQ(home().action(), "Установить · 32 МБ");
  EXPECT_EQ(home().pill(), "34 онлайн");

  // News: three cards of four, the hostile title as text, a date only where it parses.
  ASSERT_TRUE(panels().news_count_is(3));
  EXPECT_EQ(panels().news_titles(),
            json::array({"Третий сезон TerraFirmaGreg", zern::test::kHostileTitle,
                         "Арканум открывает двери"}));
  EXPECT_EQ(panels().news_pictures(), 0);
  EXPECT_EQ(zern::test::eval(page(), "window.__pwned === undefined"), true);
  EXPECT_EQ(panels().news_dates(), 2);
  EXPECT_EQ(panels().first_news_link(), world_->api.url() + "/news/season-3");

  // Friends in presence order, the join button for the friend on this server, the requests.
  ASSERT_TRUE(panels().friends_shown());
  EXPECT_EQ(panels().friend_names(), json::array({"Alex", "Вика", "Notch", "Mystery"}));
  // Nothing to join with while the pack is not installed.
  EXPECT_TRUE(panels().no_join_now());
  EXPECT_EQ(panels().last_friend_line(), "не в сети");
  EXPECT_EQ(panels().requests(), "2");

  // The settlement, built from elements; its site link with the id as one segment.
  ASSERT_TRUE(panels().settlement_shown());
  EXPECT_EQ(panels().settlement_role(), "Казначей · 21 житель");
  EXPECT_EQ(panels().allies(), 2);
  EXPECT_EQ(panels().settlement_link(), world_->api.url() + "/settlement/north%20haven%2F1");

  // The player's own head carries the skin the network has for them.
  ASSERT_TRUE(account().head_layers_are(4));
  shots("home-missing");
  // The panels under the fold: the friends and the settlement.
  tabs().scroll("home", /*to_end=*/true);
  shots("home-panels");
  tabs().scroll("home", /*to_end=*/false);
}

TEST_F(HomeFlowTest, TheServersGridShowsEveryServerWithItsAction) {
  ASSERT_NO_FATAL_FAILURE(signed_in_on("tfg", "TerraFirmaGreg"));
  open_tab("servers");
  ASSERT_TRUE(grid().cards_are(4));
  EXPECT_EQ(grid().action("tfg"), "Установить · 32 МБ");
  EXPECT_EQ(grid().action("rpg"), "Установить · 1,2 ГБ");
  EXPECT_EQ(grid().action("classic"), "Техработы");
  EXPECT_EQ(grid().why("classic"), "Идут технические работы. Загляни позже.");
  EXPECT_EQ(grid().pack_text("sky"), "Сборка ещё не опубликована");
  EXPECT_EQ(grid().badge("tfg"), "На главной");
  EXPECT_EQ(grid().facts("tfg"), "Игроки 34/200Пинг —Minecraft 1.20.1");
  // Every mini island is drawn at its displayed size.
  ASSERT_TRUE(grid().minis_drawn());
  shots("servers");
}

TEST_F(HomeFlowTest, MaintenanceOffersNothing) {
  ASSERT_NO_FATAL_FAILURE(signed_in_on("tfg", "TerraFirmaGreg"));
  select_server("classic");
  EXPECT_EQ(home().state(), "Идут технические работы. Загляни позже.");
  EXPECT_EQ(home().action(), "Техработы");
  EXPECT_TRUE(home().action_disabled_now());
  EXPECT_EQ(home().pill(), "техработы");
  shots("home-maintenance");
}

TEST_F(HomeFlowTest, InstallShowsTheBarPauseStopsTheBytesAndCancelShowsNothing) {
  ASSERT_NO_FATAL_FAILURE(signed_in_on("tfg", "TerraFirmaGreg"));
  auto& host = world_->net.host();
  // The manifest waits, so the bar has nothing to count yet.
  host.set_faults(world_->tfg->manifest_path(), zern::test::FileFaults{.head_stall = -1ms});
  // The big file comes slowly, so the bar can be watched.
  const std::string big =
      PackPublisher::blob_path(zern::sha256_hex(zern::test::pattern_bytes(kBigSize, 7)));
  host.set_faults(big, zern::test::FileFaults{.throttle_chunk = 64 * 1024, .throttle_delay = 50ms});
  ASSERT_EQ(home().action(), "Установить · 32 МБ");
  ASSERT_TRUE(home().play());
  ASSERT_TRUE(bar().shown());
  EXPECT_EQ(bar().head(), "Скачиваем сборку");
  EXPECT_EQ(bar().foot(), "Обычно это занимает несколько минут");
  EXPECT_TRUE(bar().indeterminate());
  EXPECT_FALSE(banner().enabled_now()) << "the launcher update would cut the pack update off";
  EXPECT_EQ(home().state(), "Обновляем сборку до 1.0.0");
  shots("home-updating-indeterminate");

  // The manifest comes: the bar counts the bytes and moves.
  host.release_stalls();
  ASSERT_TRUE(bar().counting());
  const int first = bar().percent();
  ASSERT_TRUE(wait_until([&] { return bar().percent() > first; })) << "the bar never moved";
  EXPECT_TRUE(bar().foot_matches("/ из .* · [0-9,]+ МБ\\/с$/"));

  // Pause: the launcher stops reading, so the host soon stops sending.
  ASSERT_TRUE(bar().pause());
  EXPECT_EQ(bar().head(), "Пауза");
  EXPECT_EQ(bar().pause_label(), "Продолжить");
  // What the socket buffers still took settles within seconds; then nothing more is read.
  uint64_t sent = host.bytes_sent();
  auto quiet_since = Clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        const uint64_t now = host.bytes_sent();
        if (std::exchange(sent, now) != now) quiet_since = Clock::now();
        return Clock::now() - quiet_since > 2500ms;
      },
      20s))
      << "the host kept sending while paused";
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(host.bytes_sent(), sent) << "bytes were read while paused";
  EXPECT_LT(sent, kBigSize);
  EXPECT_TRUE(bar().foot_matches("!/МБ\\/с/"));
  shots("home-paused");

  // Resume: the bytes flow again.
  ASSERT_TRUE(bar().pause());
  EXPECT_EQ(bar().pause_label(), "Пауза");
  EXPECT_TRUE(wait_until([&] { return host.bytes_sent() > sent; }, 10s));
  shots("home-updating");

  // Cancel: nothing is shown, and the list is asked again.
  const size_t asked = servers_requests();
  ASSERT_TRUE(bar().cancel());
  ASSERT_TRUE(bar().gone_away());
  EXPECT_TRUE(wait_until([&] { return servers_requests() > asked; }));
  EXPECT_EQ(home().action(), "Установить · 32 МБ");
  EXPECT_TRUE(home().alert_none_now());
  EXPECT_TRUE(toast().none_now());
  EXPECT_TRUE(banner().enabled_now());
  host.clear_faults(big);
}

TEST_F(HomeFlowTest, AServerThatClosesShowsSoon) {
  ASSERT_NO_FATAL_FAILURE(signed_in_on("tfg", "TerraFirmaGreg"));
  select_server("sky");
  EXPECT_EQ(home().state(), "Сборка ещё не опубликована — загляни позже");
  EXPECT_EQ(home().action(), "Установить");
  EXPECT_TRUE(home().action_disabled_now());

  // The network closes it for a while; the player's choice stays.
  world_->api.set_servers(servers(/*sky_soon=*/true));
  list_changed_ = true;
  sign_out();
  sign_in();
  ASSERT_EQ(home().title(), "Skyblock");
  EXPECT_EQ(home().state(), "Сервер скоро откроется");
  EXPECT_EQ(home().action(), "Скоро");
  EXPECT_EQ(home().pill(), "скоро");
  ASSERT_TRUE(toast().gone_away());
  shots("home-soon");

  open_tab("servers");
  EXPECT_EQ(grid().second_button("sky"), nullptr);
  EXPECT_EQ(grid().why("sky"), "Сервер ещё не открыт");
  EXPECT_EQ(grid().facts("sky"), nullptr);
  shots("servers-with-soon");
}

TEST_F(HomeFlowTest, NoContentSecurityViolations) {
  ASSERT_NO_FATAL_FAILURE(begin());
  EXPECT_EQ(zern::test::csp_violations(page()), json::array());
}

}  // namespace
