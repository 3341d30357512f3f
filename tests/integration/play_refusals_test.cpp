/*
 * Runs a table of play refusals and failures, each on a fresh App in its own data folder
 * `data-<index>`. A case's `arrange` breaks one precondition, and its expected text and log prefix
 * are worked out after `arrange` but before `play_now`. The play must then fail with that text,
 * leave the game slot and the launch-prep registry entry as they were, and emit no shell events. A
 * case with a `context` must also add exactly one `ERROR [play` log line and exactly one error
 * report whose message is that line.
 */
#include "launch/play.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "auth/secret_store.h"
#include "base/data_folders.h"
#include "base/shell_services.h"
#include "fake_network/api_network.h"
#include "integration/play_support.h"
#include "java/java_runtime.h"
#include "log/log.h"
#include "minecraft/vanilla.h"
#include "pack/update.h"
#include "report/reporter.h"
#include "support/test_support.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::kDigest;
using test::PlayTest;
using test::user_text;

// One refusal or failure of the preparation, set up on a fresh data directory.
struct RefusalCase {
  // Used as the `SCOPED_TRACE` label, so a failing expectation names its case.
  std::string name;
  // Id passed both to `play_now` and to `prep_entry`, so a malformed id is also what the registry
  // check looks up.
  std::string server = "tfg";
  // Runs right after `make_app`, so it starts from a signed-in App with "tfg" cached and
  // installed, and it changes just one thing.
  std::function<void(PlayTest&, App&, const fs::path& data)> arrange{};
  // The user text, given directly or worked out from the real call after arrange.
  std::string text{};
  // When set, this replaces `text`. It is evaluated after `arrange`, so it can make the same call
  // the play will make and take that call's real error.
  std::function<std::string(App&)> expected{};
  // Where the ERROR line goes and what it says ("" = nothing logged or reported).
  std::string context{};
  // Checked with `starts_with` against the last line logged under `context`, so only a prefix
  // needs to match. For example, "play: Файл: " leaves the rest of the line free.
  std::function<std::string(App&)> logged{};
  // False only where `arrange` itself set `game_running`: that flag must then survive the refusal,
  // while a slot the play took must be freed.
  bool flag_was_ours = true;
};

// `TEST_F` derives from this class, so the table's lambdas can `static_cast` their `PlayTest&`
// back to it and reach the fixture's protected helpers.
class PlayRefusals : public PlayTest {
 public:
  // Friends of the fixture's helpers for the table's lambdas.
  using PlayTest::cache_release;
  using PlayTest::install_pack;
  using PlayTest::settings_;
};

TEST_F(PlayRefusals, EachGuardItsTextAndNothingLeftTaken) {
  // Recomputed on each call, after the symlink is in place, so it yields the error that
  // `current_runtime_dir` gives for that case's data folder.
  auto outside_error = [](App& app) { return current_runtime_dir(app.current_settings).error(); };
  const std::vector<RefusalCase> cases = {
      {.name = "launcher update running",
       .arrange = [](PlayTest&, App& app, const fs::path&) { app.flags->updating_launcher = true; },
       .text = "Идёт обновление лаунчера, попробуй позже"},
      {.name = "game already running",
       .arrange = [](PlayTest&, App& app, const fs::path&) { app.flags->game_running = true; },
       .text = "Игра уже запущена",
       .flag_was_ours = false},
      {.name = "launch of that server being prepared",
       .arrange =
           [](PlayTest&, App& app, const fs::path&) {
             // A launch-prep entry for "tfg" already in the registry; `prep_before` is then true,
             // so the check afterwards expects the entry to stay.
             insert_running_op(*app.running_ops.lock(), OpKey::launch_prep("tfg"),
                               std::make_shared<UpdateControl>());
           },
       .text = "Уже идёт подготовка запуска"},
      {.name = "pack update running",
       .arrange =
           [](PlayTest&, App& app, const fs::path&) {
             // The running update is for "rpg", not for the server being played, and it still
             // gives this refusal.
             insert_running_op(*app.running_ops.lock(), OpKey::update("rpg"),
                               std::make_shared<UpdateControl>());
           },
       .text = "Дождись окончания обновления сборки"},
      {.name = "signed out",
       .arrange = [](PlayTest&, App& app,
                     const fs::path&) { app.auth_state.session.set(std::nullopt); },
       .text = "Нужно войти заново"},
      {.name = "no cached release",
       .arrange = [](PlayTest&, App& app, const fs::path&) { app.pack_latest.lock()->clear(); },
       .text = "Данные о сборке устарели. Перезапусти лаунчер и попробуй снова."},
      {.name = "malformed id without a cached release fails on the cache first",
       .server = "bad id!",
       .text = "Данные о сборке устарели. Перезапусти лаунчер и попробуй снова."},
      {.name = "malformed id with a cached release",
       .server = "bad id!",
       .arrange =
           [](PlayTest& t, App&, const fs::path&) {
             // With a release cached under the bad id, the cache check passes, so the id
             // validation is what refuses. Compare the case above, where the cache fails first.
             static_cast<PlayRefusals&>(t).cache_release("bad id!", std::string(kDigest));
           },
       .text = "Некорректный идентификатор сервера"},
      {.name = "nothing installed",
       .arrange = [](PlayTest&, App&,
                     const fs::path& data) { fs::remove_all(data / "instances" / "tfg"); },
       .text = "Сначала обнови сборку",
       .context = "play",
       .logged = [](App&) { return std::string("play: Сначала обнови сборку"); }},
      {.name = "installed pack is not the current release",
       .arrange =
           [](PlayTest& t, App&, const fs::path&) {
             // Replaces the cached digest for "tfg" while the installed record keeps `kDigest`, so
             // the install no longer matches the current release.
             static_cast<PlayRefusals&>(t).cache_release(
                 "tfg", "00000000000000000000000000000000000000000000000000000000000000aa");
           },
       .text = "Сначала обнови сборку",
       .context = "play",
       .logged = [](App&) { return std::string("play: Сначала обнови сборку"); }},
      {.name = "stored manifest missing",
       .arrange =
           [](PlayTest&, App&, const fs::path& data) {
             // Only the manifest is removed; the installed record stays, so the play gets past the
             // install check and fails on reading the manifest.
             fs::remove(data / "instances/tfg/.zern/manifest.json");
           },
       .expected =
           [](App&) {
             return std::string(
                 "Не удалось прочитать или записать файл. Проверь свободное место и права на "
                 "папку игры.");
           },
       .context = "play",
       .logged = [](App&) { return std::string("play: Файл: "); }},
      {.name = "runtime folder outside the data directory",
       .arrange =
           [](PlayTest&, App&, const fs::path& data) {
             // The target is created beside the data folder, not inside it, so the symlinked
             // `runtime` resolves outside the data directory.
             fs::create_directories(data.parent_path() / "elsewhere");
             fs::create_directory_symlink(data.parent_path() / "elsewhere", data / "runtime");
           },
       .expected = [outside_error](App& app) { return user_text(outside_error(app)); },
       .context = "play",
       .logged = [outside_error](App& app) { return "play: " + outside_error(app).display(); }},
      {.name = "configured Java missing",
       .arrange =
           [](PlayTest&, App& app, const fs::path& data) {
             // A configured path that does not exist, inside this case's data folder.
             app.current_settings.lock()->java_path = (data / "no-java").string();
           },
       .text = "Java: Не удалось прочитать или записать файл. Проверь свободное место и права на "
               "папку игры.",
       .context = "play/java",
       .logged =
           [](App&) { return std::string("play/java: Java: Файл: No such file or directory"); }},
      {.name = "no Java from Adoptium",
       .arrange = [](PlayTest&, App& app,
                     const fs::path&) { app.current_settings.lock()->java_path.reset(); },
       .expected =
           [](App& app) {
             // With no configured path, the expected text comes from the same `ensure_java` call
             // on Java 17 that the play makes. It therefore follows whatever the fake Adoptium
             // service answers.
             UpdateControl control;
             auto java =
                 ensure_java(*app.api_client.copy().http, *app.part_files,
                             current_runtime_dir(app.current_settings).value(), std::nullopt, 17,
                             control, app.game_services.adoptium_api_base);
             return "Java: " + user_error_texts(java.error());
           },
       .context = "play/java",
       .logged =
           [](App& app) {
             // The same call is repeated for the log line, because the full `display()` text
             // rather than the user text is logged.
             UpdateControl control;
             auto java =
                 ensure_java(*app.api_client.copy().http, *app.part_files,
                             current_runtime_dir(app.current_settings).value(), std::nullopt, 17,
                             control, app.game_services.adoptium_api_base);
             return "play/java: Java: " + java.error().display();
           }},
      {.name = "game version unknown",
       .arrange =
           [](PlayTest& t, App&, const fs::path&) {
             // Reinstalls "tfg" with a manifest for game version 1.19.4, keeping the cached and
             // installed digests equal.
             static_cast<PlayRefusals&>(t).install_pack("tfg", std::string(kDigest), "1.19.4");
           },
       .expected =
           [](App& app) {
             // The expected error comes from a direct `install_minecraft` with the same version
             // and Forge build, against this case's own runtime folder.
             UpdateControl control;
             auto plan = install_minecraft(current_runtime_dir(app.current_settings).value(),
                                           ZERN_TEST_REAL_JAVA, "1.19.4", "47.2.0", std::nullopt,
                                           *app.api_client.copy().http, *app.part_files, control,
                                           app.game_services);
             return "Не удалось подготовить Forge: " + user_error_texts(plan.error());
           },
       .context = "play/forge",
       .logged =
           [](App& app) {
             UpdateControl control;
             auto plan = install_minecraft(current_runtime_dir(app.current_settings).value(),
                                           ZERN_TEST_REAL_JAVA, "1.19.4", "47.2.0", std::nullopt,
                                           *app.api_client.copy().http, *app.part_files, control,
                                           app.game_services);
             return "play/forge: Не удалось подготовить Forge: " + plan.error().display();
           }},
  };

  for (size_t i = 0; i < cases.size(); ++i) {
    const RefusalCase& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so files removed or symlinks made by one case never reach the
    // next.
    make_app(dir_ / fmt::format("data-{}", i));
    if (c.arrange) c.arrange(*this, *app_, data_);
    // The expected texts are taken before the play, while the state is exactly as `arrange` left
    // it.
    std::string expected = c.expected ? c.expected(*app_) : c.text;
    std::string logged = c.logged ? c.logged(*app_) : "";
    // Reports still pending from setup or earlier cases must settle first, or they would be
    // counted against this case.
    ASSERT_TRUE(wait_for_pending_reports(20s));
    size_t reports_before = api_.reports().size();
    size_t errors_before = play_error_lines();
    // Baselines taken after `arrange`, since some arranges set the very flag or entry checked
    // afterwards.
    bool flag_before = app_->flags->game_running.load();
    bool prep_before = prep_entry(c.server);

    Status status = play_now(c.server);
    ASSERT_FALSE(status);
    EXPECT_EQ(user_text(status.error()), expected);

    // Nothing of the preparation stays taken.
    EXPECT_EQ(app_->flags->game_running.load(), c.flag_was_ours ? false : flag_before);
    EXPECT_EQ(prep_entry(c.server), prep_before);
    // No case gets as far as the game, so no event may have been emitted.
    EXPECT_TRUE(events().empty());

    // Waits again so that the report for this failure, if any, has arrived before the counts are
    // compared.
    ASSERT_TRUE(wait_for_pending_reports(20s));
    auto reports = api_.reports();
    if (c.context.empty()) {
      EXPECT_EQ(play_error_lines(), errors_before);
      EXPECT_EQ(reports.size(), reports_before);
    } else {
      // `play_error_lines` counts every `ERROR [play` prefix, so a "play/java" or "play/forge"
      // line counts here too.
      ASSERT_EQ(play_error_lines(), errors_before + 1);
      auto lines = log_.messages(c.context);
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().starts_with(logged)) << lines.back();
      ASSERT_EQ(reports.size(), reports_before + 1);
      // The report carries the logged line verbatim, and here it is always reported for "tfg", the
      // server of each case that logs.
      EXPECT_EQ(reports.back()["message"], lines.back());
      EXPECT_EQ(reports.back()["kind"], "error");
      EXPECT_EQ(reports.back()["server_id"], "tfg");
    }
  }
}

}  // namespace
}  // namespace zern
