#pragma once

// The parts of the page every flow drives, by what they are to a player: the window's bar and
// tabs, the account corner, the sign-in screen, the confirm dialog and the settings. The page's
// selectors live here, once; the flows ask for `tabs.open("settings")` or `sign_in.alert()`.
#include <string>

#include <nlohmann/json.hpp>

#include "page_steps.h"
#include "webdriver.h"

namespace zern::test {

// The launcher's own title bar: its version and the window buttons.
struct TitleBar {
  const LauncherSession& page;

  std::string version() const { return text_of(page, ".lw-bar .ver"); }
  // `button`: "maximize", "minimize" or "close".
  bool press(const std::string& button) const { return page.click(window_button(button)); }
  bool maximize_label_is(const std::string& label) const {
    return holds(
        page, first(window_button("maximize")) + "?.getAttribute('aria-label') === " + js(label));
  }
  // The middle of the window's resize zone along the top edge, in the page's pixels.
  nlohmann::json top_zone_middle() const {
    return page.run_async(
        "const r = " + first(kTopZone) +
        ".getBoundingClientRect();"
        "done([Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]);");
  }
  bool top_zone_hovered() const { return holds(page, first(kTopZone) + ".matches(':hover')"); }

 private:
  static constexpr const char* kTopZone = ".rz-n";

  static std::string window_button(const std::string& button) {
    return "[data-win=" + button + "]";
  }
};

// The tabs of the signed-in screens, by their id ("home", "servers", "mods", "settings").
struct Tabs {
  const LauncherSession& page;

  // Clicks the tab and waits until it is selected and its panel shown.
  bool open(const std::string& id) const {
    return page.click(tab(id)) && selected_is(id) &&
           holds(page, "!" + first("[data-panel=" + id + "]") + ".hidden");
  }
  // Clicks the tab and nothing more (what follows is the caller's to see).
  bool click(const std::string& id) const { return page.click(tab(id)); }
  // Waits until the tab is the selected one.
  bool selected_is(const std::string& id) const {
    return exists(page, tab(id) + "[aria-selected=true]");
  }
  // The element id of the selected tab ("t-home"), now; empty when none is.
  std::string selected() const {
    const nlohmann::json id = eval(page, first("[role=tab][aria-selected=true]") + "?.id");
    return id.is_string() ? id.get<std::string>() : std::string();
  }
  // Scrolls the tab's panel to its end, or back to its top.
  void scroll(const std::string& id, bool to_end) const {
    eval(page, first("[data-panel=" + id + "]") + ".scrollTop = " + (to_end ? "1e6" : "0"));
  }

  static std::string tab(const std::string& id) { return "#t-" + id; }
};

// The open dialog: its title, the confirm button, the way it came in.
struct Dialog {
  const LauncherSession& page;

  // Waits until a dialog is open and has risen into place (a moving button is not clicked).
  bool settled() const { return dialog_settled(page); }
  std::string title() const { return text_of(page, "dialog h2"); }
  bool confirm() const { return page.click("dialog [data-confirm]"); }
  bool closed() const { return gone(page, "dialog"); }
  bool none_now() const { return !present(page, "dialog"); }
  // Each animated property of the dialog's entrance with its duration, as the engine reads the
  // style sheet.
  nlohmann::json entrance() const {
    return page.run_async(R"(
const style = getComputedStyle(document.querySelector('dialog'));
const names = style.animationName.split(', ');
const durations = style.animationDuration.split(', ');
const rules = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules]);
const keyframes = (rules) => rules.flatMap((rule) =>
  rule instanceof CSSKeyframesRule ? [rule] : rule.cssRules ? keyframes([...rule.cssRules]) : []);
const all = keyframes(rules);
const entrance = {};
names.forEach((name, i) => {
  const rule = all.find((r) => r.name === name);
  for (const frame of rule ? [...rule.cssRules] : []) {
    for (const property of [...frame.style]) entrance[property] = durations[i];
  }
});
done(entrance);)");
  }
};

// The sign-in screen and the start screen before it.
struct SignInScreen {
  const LauncherSession& page;

  bool shown() const { return exists(page, kForm); }
  // Types into the fields, each emptied first when it holds an earlier attempt.
  bool fill(const std::string& email, const std::string& password) const {
    return retype(kEmail, email) && retype(kPassword, password);
  }
  bool submit() const { return page.click(kSubmit); }
  bool sign_in(const std::string& email, const std::string& password) const {
    return shown() && fill(email, password) && submit();
  }
  std::string alert() const { return text_of(page, ".l-login .alert-line"); }
  bool alert_has(const std::string& part) const {
    return holds(page, first(".l-login .alert-line") + "?.textContent.includes(" + js(part) + ")");
  }
  bool submit_in_view() const {
    return eval(page, first(kSubmit) + ".getBoundingClientRect().bottom <= innerHeight") == true;
  }
  bool site_hinted() const { return exists(page, ".site-btn.is-hinted"); }
  bool sign_in_by_site() const { return page.click(".site-btn"); }
  std::string waiting() const { return text_of(page, ".wait-line"); }
  // The start screen's line while the stored sign-in is checked.
  std::string starting() const { return text_of(page, ".boot-card.plain .loading"); }
  bool start_screen_gone_now() const { return !present(page, ".boot-card"); }

  static constexpr const char* kForm = ".l-login";

 private:
  static constexpr const char* kEmail = "[name=email]";
  static constexpr const char* kPassword = "[name=password]";
  static constexpr const char* kSubmit = "button[type=submit]";

  bool retype(const char* field, const std::string& text) const {
    if (eval(page, first(field) + "?.value") != "" && !page.clear(field)) return false;
    return page.type(field, text);
  }
};

// The signed-in player's corner of the title bar.
struct Account {
  const LauncherSession& page;

  // Waits for the player's name (empty when nobody signs in).
  std::string name() const { return text_of(page, kName); }
  // Whether a player is signed in, once the page shows the sign-in form or the player's name
  // (not while the start screen checks a stored sign-in).
  bool signed_in() const {
    return page.wait_for(first(kName) + " ? 'in' : " + first(SignInScreen::kForm) +
                         " ? 'out' : null") == "in";
  }
  bool sign_out() const { return page.click(".me-out"); }
  // The layers of the player's head (its skin among them) as the style sheet has them.
  bool head_layers_are(int layers) const {
    return holds(page,
                 "getComputedStyle(" + first(".me-head") +
                     ").backgroundImage.split('url(').length === " + std::to_string(layers + 1));
  }

  static constexpr const char* kName = ".me-name";
};

// The settings screen.
struct SettingsScreen {
  const LauncherSession& page;

  // The fields by what they hold.
  static constexpr const char* kMemory = "#set-ram";
  static constexpr const char* kApi = "#set-api";
  static constexpr const char* kDataDir = "#set-dir";
  static constexpr const char* kJvmArgs = "#set-jvm";

  bool shown() const { return exists(page, kMemory); }
  // One step up on the memory slider, by the keyboard.
  bool memory_up() const { return page.type(kMemory, key::kArrowRight); }
  // The most memory the slider offers, in MB.
  long memory_max() const {
    return static_cast<long>(eval(page, "Number(" + first(kMemory) + ".max)").get<double>());
  }
  // Opens the developer section unless it is open already.
  bool open_developer() const {
    if (eval(page, first(kDeveloper) + "?.open === true") == true) return true;
    return page.click(std::string(kDeveloper) + " summary") &&
           holds(page, first(kDeveloper) + "?.open");
  }
  bool night_on() const { return holds(page, first(kNight) + "?.checked"); }
  bool toggle_night() const { return page.click("label:has(" + std::string(kNight) + ")"); }
  bool night_shown() const { return exists(page, kNight); }
  bool refusal_is(const std::string& text) const {
    return holds(page, first(".l-settings .alert-text") + "?.textContent === " + js(text));
  }
  std::string refusal() const { return text_of(page, ".l-settings .alert-text"); }
  bool refusal_none_now() const { return !present(page, ".l-settings .alert"); }
  // Notes in the page whether "Сохранено" comes up from now on, whenever the test looks
  // (saved_shown): the indicator is on for a while only.
  void watch_saved() const {
    page.run_async(
        "window.__savedShown = false;"
        "new MutationObserver((_, observer) => {"
        "  if (document.querySelector('.save-state.on')?.textContent !== 'Сохранено') return;"
        "  window.__savedShown = true; observer.disconnect();"
        "}).observe(document.body, { subtree: true, childList: true, attributes: true,"
        "  characterData: true }); done(0);");
  }
  bool saved_shown() const { return holds(page, "window.__savedShown"); }

 private:
  static constexpr const char* kDeveloper = "details.set-dev";
  static constexpr const char* kNight = "[name=night]";
};

// The short notice at the bottom of the window.
struct Toast {
  const LauncherSession& page;

  bool says(const std::string& text, std::chrono::milliseconds limit) const {
    return holds(page, first(kToast) + "?.textContent === " + js(text), limit);
  }
  bool gone_away() const { return gone(page, kToast); }
  bool none_now() const { return !present(page, kToast); }

  static constexpr const char* kToast = ".toast";
};

// Signs in by the form and waits for the player's name.
inline bool sign_in_as(const LauncherSession& page, const std::string& email,
                       const std::string& password) {
  return SignInScreen{page}.sign_in(email, password) && exists(page, Account::kName);
}

// Signs out through the confirm dialog and waits for the sign-in form.
inline bool sign_out_confirmed(const LauncherSession& page) {
  const Dialog dialog{page};
  return Account{page}.sign_out() && dialog.settled() && dialog.confirm() &&
         SignInScreen{page}.shown();
}

// The colour scheme the page declares and the one its root element is drawn with.
inline nlohmann::json color_scheme(const LauncherSession& page) {
  return eval(page, "[" + first("meta[name=color-scheme]") +
                        "?.content, getComputedStyle(document.documentElement).colorScheme]");
}

// Every content-security-policy violation the page saw since it loaded.
inline nlohmann::json csp_violations(const LauncherSession& page) {
  return page.run_async("done(window.__zernCspViolations ?? 'no recorder');");
}

}  // namespace zern::test
