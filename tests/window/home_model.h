#pragma once

// The screens around the selected server, by what they are to a player: the home screen with
// its action and download bar, the panels beside it (news, friends, settlement), the servers
// grid, mods and screenshots with the viewer, the crash dialog and the launcher's update banner.
#include <string>

#include <nlohmann/json.hpp>

#include "page_steps.h"
#include "webdriver.h"

namespace zern::test {

// The home screen's featured server and its one action.
struct HomeScreen {
  const LauncherSession& page;

  std::string title() const { return text_of(page, ".fc-title"); }
  std::string state() const { return text_of(page, kState); }
  bool state_starts_with(const std::string& text) const {
    return holds(page, first(kState) + "?.textContent.startsWith(" + js(text) + ")");
  }
  // The action button's text, once it is there.
  std::string action() const { return text_of(page, kPlay); }
  bool action_is(const std::string& text, std::chrono::milliseconds limit) const {
    return holds(page, first(kPlay) + "?.textContent === " + js(text), limit);
  }
  bool action_starts_with(const std::string& text) const {
    return holds(page, first(kPlay) + "?.textContent.startsWith(" + js(text) + ")");
  }
  bool action_disabled_now() const { return eval(page, first(kPlay) + ".disabled") == true; }
  bool play() const { return page.click(kPlay); }
  // The server's status pill ("34 онлайн", "техработы").
  std::string pill() const { return text_of(page, ".l-feature .pill"); }
  // The game's output as the home screen shows it.
  std::string game_log() const { return text_of(page, kGameLog); }
  bool game_log_has(const std::string& part, std::chrono::milliseconds limit) const {
    return holds(page, first(kGameLog) + "?.textContent.includes(" + js(part) + ")", limit);
  }
  bool game_log_ends_with(const std::string& part) const {
    return holds(page, first(kGameLog) + ".textContent.endsWith(" + js(part) + ")");
  }
  // Waits until the featured server's scene and `count` news pictures are drawn.
  bool drawn_with_news_pictures(int count) const {
    return holds(page, all("canvas[data-thumb][data-done]") +
                           ".length === " + std::to_string(count) + " && " +
                           first(".l-feature .lscene") + " !== null");
  }
  // An error line on the home screen, when there is one.
  std::string alert() const { return text_of(page, ".l-news-wrap .alert"); }
  bool alert_none_now() const { return !present(page, ".alert"); }

  static constexpr const char* kPlay = "[data-home-play]";
  static constexpr const char* kState = "[data-home-state]";
  static constexpr const char* kGameLog = "[data-game-log]";
};

// The download bar of a pack update on the home screen.
struct DownloadBar {
  const LauncherSession& page;

  bool shown() const { return exists(page, kBar); }
  bool gone_away() const { return gone(page, kBar); }
  bool indeterminate() const { return exists(page, ".l-feature .bar.bar-ind"); }
  bool counting() const { return exists(page, kPercent); }
  // The percent the bar shows now; -1 while it shows none.
  int percent() const {
    const nlohmann::json p = eval(page, "parseInt(" + first(kPercent) + "?.textContent)");
    return p.is_number() ? p.get<int>() : -1;
  }
  std::string head() const { return text_of(page, ".l-feature .dl-head b"); }
  std::string foot() const { return text_of(page, kFoot); }
  // Whether the foot line matches the script regular expression `pattern`.
  bool foot_matches(const std::string& pattern) const {
    return holds(page, pattern + ".test(" + first(kFoot) + ".textContent)");
  }
  bool pause() const { return page.click(kPause); }
  std::string pause_label() const { return text_of(page, kPause); }
  bool cancel() const { return page.click(".l-feature [data-cancel]"); }

  static constexpr const char* kBar = ".l-feature [data-upd]";
  static constexpr const char* kPercent = ".l-feature [data-p]";
  static constexpr const char* kFoot = ".l-feature .dl-foot";
  static constexpr const char* kPause = ".l-feature [data-pause]";
};

// The news, friends and settlement panels beside the home screen.
struct HomePanels {
  const LauncherSession& page;

  bool news_count_is(int count) const {
    return holds(page, all(".l-news article") + ".length === " + std::to_string(count));
  }
  nlohmann::json news_titles() const { return texts_of(page, ".news-title"); }
  nlohmann::json news_pictures() const { return count_of(page, ".l-news img"); }
  nlohmann::json news_dates() const { return count_of(page, ".news-date"); }
  nlohmann::json first_news_link() const {
    return eval(page, first(".l-news a") + ".getAttribute('href')");
  }

  bool friends_shown() const { return exists(page, kFriend); }
  nlohmann::json friend_names() const { return texts_of(page, ".fr-main b"); }
  // The join button of the first friend that has one (null when none has).
  nlohmann::json join_label() const {
    return eval(page, first(kJoin) + "?.getAttribute('aria-label')");
  }
  bool no_join_now() const { return !present(page, kJoin); }
  nlohmann::json last_friend_line() const {
    return eval(page, "document.querySelectorAll('.fr-row:last-child small')[0].textContent");
  }
  std::string requests() const { return text_of(page, ".fr-req-n"); }

  bool settlement_shown() const { return exists(page, ".lc-top"); }
  std::string settlement_role() const { return text_of(page, ".lc-name small"); }
  nlohmann::json allies() const { return count_of(page, ".lc-allies .ally"); }
  nlohmann::json settlement_link() const {
    return eval(page, first(".l-city > a.linkbtn") + ".getAttribute('href')");
  }

 private:
  static constexpr const char* kFriend = ".fr-row";
  static constexpr const char* kJoin = ".fr-row .btn";
};

// The servers grid: one card per server, by its id.
struct ServersGrid {
  const LauncherSession& page;

  bool cards_are(int count) const {
    return holds(page, all(".l-srv .l-card") + ".length === " + std::to_string(count));
  }
  std::string action(const std::string& id) const {
    return text_of(page, card(id, "[data-primary]"));
  }
  std::string why(const std::string& id) const { return text_of(page, card(id, "[data-why]")); }
  std::string pack_text(const std::string& id) const {
    return text_of(page, card(id, "[data-pack-text]"));
  }
  std::string badge(const std::string& id) const { return text_of(page, card(id, ".sel-badge")); }
  // The card's facts line now (null when it has none).
  nlohmann::json facts(const std::string& id) const {
    return eval(page, first(card(id, ".facts")) + "?.textContent ?? null");
  }
  // The card's second button now (null when it has none).
  nlohmann::json second_button(const std::string& id) const {
    return eval(page, first(card(id, ".card-btns .btn-ghost")));
  }
  bool minis_drawn() const {
    return holds(page, all("canvas[data-mini]") + ".every((c) => c.dataset.done === '1')");
  }
  // Chooses the server for the home screen.
  bool select(const std::string& id) const {
    return page.click(card(id, "button[aria-pressed=false]")) &&
           exists(page, "[data-pack=" + id + "].sel");
  }

 private:
  static std::string card(const std::string& id, const std::string& inside) {
    return "[data-pack=" + id + "] " + inside;
  }
};

// The mods screen: the optional mods and the screenshots, with the viewer.
struct ModsScreen {
  const LauncherSession& page;

  nlohmann::json mod_titles() const { return texts_of(page, ".mods b"); }
  std::string enabled() const { return text_of(page, "#mods-head + small"); }
  std::string required() const { return text_of(page, ".mods + .hint"); }
  // The switch of an optional mod, by its title.
  bool toggle(const std::string& mod) const { return page.click(switch_of(mod)); }
  bool switch_is(const std::string& mod, bool on) const {
    return holds(page, first(switch_of(mod)) + "?.checked === " + (on ? "true" : "false"));
  }
  bool switch_settled_off(const std::string& mod) const {
    return holds(page, first(switch_of(mod)) + ".checked === false && !" + first(switch_of(mod)) +
                           ".disabled");
  }

  bool shots_are(int count) const {
    return holds(page, all(kShots) + ".length === " + std::to_string(count));
  }
  bool shots_loaded(int width) const {
    return holds(page, all(kShots) + ".every((i) => i.complete && i.naturalWidth === " +
                           std::to_string(width) + ")");
  }
  std::string shots_count() const { return text_of(page, ".shots + .hint"); }
  // Whether the first screenshot's label matches the script regular expression `pattern`.
  bool first_shot_label_matches(const std::string& pattern) const {
    return holds(page, pattern + ".test(" + first(".shot") + ".getAttribute('aria-label'))");
  }
  bool open_first_shot() const { return page.click(".shot"); }

  static std::string switch_of(const std::string& mod) { return "[aria-label=" + mod + "]"; }

 private:
  static constexpr const char* kShots = ".shots img";
};

// The screenshot viewer.
struct Viewer {
  const LauncherSession& page;

  bool picture_loaded(int width) const {
    return holds(page, first(".viewer img") + ".complete && " + first(".viewer img") +
                           ".naturalWidth === " + std::to_string(width));
  }
  bool caption_matches(const std::string& pattern) const {
    return holds(page, pattern + ".test(" + first(kCaption) + ".textContent)");
  }
  bool caption_is(const std::string& text) const {
    return holds(page, first(kCaption) + ".textContent === " + js(text));
  }
  bool caption_starts_with(const std::string& text) const {
    return holds(page, first(kCaption) + ".textContent.startsWith(" + js(text) + ")");
  }
  bool next() const { return page.click(".viewer [aria-label=Следующий]"); }

 private:
  static constexpr const char* kCaption = ".viewer-cap span";
};

// The dialog after a game that crashed.
struct CrashDialog {
  const LauncherSession& page;

  bool shown(std::chrono::milliseconds limit) const { return exists(page, kOpen, limit); }
  bool open_now() const { return present(page, kOpen); }
  std::string title() const { return text_of(page, ".dlg-crash h2"); }
  std::string exit_line() const { return text_of(page, ".dlg-crash .dlg-exit"); }
  bool log_summary_starts_with(const std::string& text) const {
    return holds(page, first(".dlg-log summary") + ".textContent.startsWith(" + js(text) + ")");
  }
  bool log_has(const std::string& part) const {
    return holds(page, first(".dlg-log pre") + ".textContent.includes(" + js(part) + ")");
  }
  bool open_log() const { return page.click(".dlg-log summary"); }
  bool describe(const std::string& text) const { return page.type(".dlg-crash textarea", text); }
  bool send() const { return page.click(kSend); }
  std::string send_label() const { return text_of(page, kSend); }
  std::string sent_line() const { return text_of(page, ".dlg-crash .ok-line"); }
  bool close() const { return page.click(".dlg-crash .dlg-actions > .btn-ghost"); }

  static constexpr const char* kOpen = "dialog.dlg-crash[open]";
  static constexpr const char* kSend = ".dlg-crash [data-send]";
};

// The banner that offers a newer launcher.
struct UpdateBanner {
  const LauncherSession& page;

  std::string text() const { return text_of(page, ".upd-banner span"); }
  bool offers(const std::string& part) const {
    return holds(page, first(".upd-banner") + "?.textContent?.includes(" + js(part) + ")");
  }
  // "Обновить и перезапустить" can be pressed (not while a game or an update runs).
  bool enabled_now() const { return eval(page, "!" + first(kButton) + ".disabled") == true; }
  bool install() const { return page.click(kButton); }

 private:
  static constexpr const char* kButton = ".upd-banner button";
};

}  // namespace zern::test
