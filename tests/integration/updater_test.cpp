#include "update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "fake_network/api_network.h"
#include "fake_network/download_host.h"
#include "fake_network/fake_server.h"
#include "fake_network/update_releases.h"
#include "support/conditions.h"
#include "support/scoped_worker.h"
#include "support/test_support.h"
#include "update/update_commands.h"

namespace zern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::BundleMember;
using test::DownloadHost;
using test::FileFaults;
using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::UpdateSigner;
using test::write_file;

// Executable content before any update; expect_unchanged compares the file against it byte for
// byte, while kNew is what make_bundle packs into releases by default.
constexpr const char* kOld =
    "OLD EXECUTABLE \x7f"
    "ELF";
constexpr const char* kNew =
    "NEW EXECUTABLE \x7f"
    "ELF v0.3.0";
// The single player-facing text that unusable feeds, keys, signatures and bundles reduce to; tests
// compare against it rather than the detailed error.
constexpr const char* kGeneric = "Что-то пошло не так. Попробуй ещё раз.";

// Trusts the test CA on top of the usual roots, so the download host's HTTPS certificate is
// accepted; the user agent carries the same 0.2.9 the updater is built with.
std::shared_ptr<const HttpClient> trusting_client() {
  HttpClient::Options options;
  options.user_agent = "ZERN-Launcher/0.2.9";
  options.extra_ca_file = test::TestCa::get().ca_cert;
  return std::make_shared<const HttpClient>(options);
}

// Reduces an error to the text the player would see, which is what the assertions compare.
std::string user_text(const LauncherError& error) {
  return user_error_texts(error);
}

// The signer's key made by another key pair: a valid key with another key id.
const UpdateSigner& other_signer() {
  // A function-local static, so the second key pair is generated once and shared by every test
  // that asks for it.
  static UpdateSigner signer;
  return signer;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Exactly this one executable file is the baseline that expect_unchanged and the mode check in
    // InstallReplacesTheExecutableAndRestarts rely on.
    write_file(exe_, kOld);
    ::chmod(exe_.c_str(), 0755);
  }

  // Publishes `version` with the new executable (or the given bundle); the signature's comment
  // names `version` unless another is given.
  void publish(const std::string& version, const std::string& comment = "",
               const UpdateSigner* signer = nullptr, const std::string& bundle = "") {
    // An empty bundle argument means the default bundle holding kNew, so a literally empty bundle
    // cannot be published through this parameter.
    const std::string bytes = bundle.empty() ? test::make_bundle(kNew) : bundle;
    const std::string signature =
        (signer ? *signer : signer_)
            .sign(bytes, comment.empty() ? test::release_comment(version) : comment);
    // feed_ is replaced with the returned URL, so any env() or build_updater call made afterwards
    // points at this release.
    feed_ = test::publish_release(host_, version, bytes, signature);
  }

  UpdateEnv env() {
    UpdateEnv env;
    env.flags = flags_;
    env.running_ops = &ops_;
    // Mirrors the settings page's updater block with the same feed and key; KeyTable replaces it
    // to drive the key checks.
    env.plugins = json{{"updater", {{"endpoints", {feed_}}, {"pubkey", pubkey_}}}};
    // Captures this, so feed_ and pubkey_ are read when the updater is built, not when env() runs;
    // a later publish changes what an earlier env builds.
    env.build_updater = [this]() { return Updater::build({feed_, pubkey_, "0.2.9", exe_, http_}); };
    // Counting instead of restarting lets a successful install be observed without the test
    // process ending.
    env.restart = [this] { ++restarts_; };
    return env;
  }

  std::vector<std::string> updater_lines() { return log_.messages("updater"); }

  // The executable is untouched and nothing else is in its folder.
  void expect_unchanged() {
    EXPECT_EQ(read_file(exe_), kOld);
    // A count of one means only the executable is left: no temporary or new file survived the
    // failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(flags_->updating_launcher.load());
    EXPECT_FALSE(flags_->self_update_running.load());
    EXPECT_EQ(restarts_.load(), 0);
  }

  // Initialisers depend on declaration order: exe_ reads dir_, feed_ reads host_, pubkey_ reads
  // signer_, so these fields must stay in this order.
  LogCapture log_;
  DownloadHost host_;
  UpdateSigner signer_;
  TempDir dir_;
  fs::path exe_ = dir_ / "zern-launcher";
  std::string feed_ = host_.url("launcher/latest.json");
  std::string pubkey_ = signer_.pubkey_base64();
  std::shared_ptr<const HttpClient> http_ = trusting_client();
  std::shared_ptr<AppFlags> flags_ = std::make_shared<AppFlags>();
  Guarded<RunningOps> ops_;
  std::atomic<int> restarts_{0};
};

TEST_F(UpdaterTest, KeyTable) {
  // minisign writes the key id in its comment without leading zeros, so the length of the key
  // text varies from key to key: what matters is that it is a whole public key.
  ASSERT_TRUE(parse_minisign_public_key(pubkey_));
  const std::string missing(kUpdaterKeyMissing);
  const struct {
    const char* name;
    json plugins;
    std::string text;  // what the page receives
  } cases[] = {
      {"no updater", json::object(), missing},
      {"updater not an object", json{{"updater", "x"}}, missing},
      {"no pubkey", json{{"updater", {{"endpoints", {feed_}}}}}, missing},
      {"pubkey a number", json{{"updater", {{"pubkey", 5}}}}, missing},
      {"empty pubkey", json{{"updater", {{"pubkey", ""}}}}, missing},
      {"placeholder", json{{"updater", {{"pubkey", "REPLACED_IN_CI"}}}}, missing},
      {"placeholder inside", json{{"updater", {{"pubkey", "abcREPLACED_IN_CIdef"}}}}, missing},
      {"other placeholder", json{{"updater", {{"pubkey", "key NOT_CONFIGURED"}}}}, missing},
      {"malformed key", json{{"updater", {{"pubkey", "bm90IGEga2V5"}}}}, kGeneric},
  };
  // A valid release is published so that any failure below comes from the key, not from the feed.
  publish("0.3.0");
  for (const auto& c : cases) {
    UpdateEnv e = env();
    e.plugins = c.plugins;
    // Only string keys reach Updater::build; the other cases keep the fixture's valid key in
    // build_updater, so their failure must come from reading the plugins block.
    if (c.plugins.contains("updater") && c.plugins["updater"].contains("pubkey") &&
        c.plugins["updater"]["pubkey"].is_string()) {
      std::string key = c.plugins["updater"]["pubkey"];
      e.build_updater = [this, key] { return Updater::build({feed_, key, "0.2.9", exe_, http_}); };
    }
    auto checked = check_update(e);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(user_text(checked.error()), c.text) << c.name;
    auto installed = install_update(e);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(user_text(installed.error()), c.text) << c.name;
  }
  expect_unchanged();
  // No updater log lines means every key refusal happens before a download starts.
  EXPECT_TRUE(updater_lines().empty());
}

// Only strictly newer versions count: 0.2.9+build.7 equals 0.2.9 since build metadata is ignored,
// 0.2.10-rc.1 is above 0.2.9, and 0.2.9-rc.1 is below it as a pre-release of the same version.
TEST_F(UpdaterTest, CheckReportsOnlyStrictlyNewerVersions) {
  const struct {
    const char* feed_version;
    std::optional<std::string> expected;
  } cases[] = {{"0.3.0", "0.3.0"},
               {"0.2.10", "0.2.10"},
               {"0.2.9", std::nullopt},
               {"0.2.9+build.7", std::nullopt},
               {"0.2.10-rc.1", "0.2.10-rc.1"},
               {"0.2.9-rc.1", std::nullopt},
               {"0.2.8", std::nullopt}};
  for (const auto& c : cases) {
    // Each publish overwrites the same feed file, so every iteration sees only its own version.
    publish(c.feed_version);
    auto found = check_update(env());
    ASSERT_TRUE(found) << c.feed_version << ": " << found.error().display();
    EXPECT_EQ(*found, c.expected) << c.feed_version;
  }
  // check_update ignores the guards.
  flags_->game_running = true;
  flags_->updating_launcher = true;
  publish("0.3.0");
  EXPECT_EQ(check_update(env()).value(), "0.3.0");

  // Feeds that cannot be used are errors.
  for (const std::string& body :
       {std::string("not json"), json{{"version", "v0.3.0"}}.dump(),
        json{{"version", "0.3.0"}}.dump(),
        json{{"version", "0.3.0"}, {"platforms", {{"windows-x86_64", json::object()}}}}.dump()}) {
    host_.add_file("launcher/latest.json", body);
    auto found = check_update(env());
    ASSERT_FALSE(found) << body;
    EXPECT_EQ(user_text(found.error()), kGeneric);
  }
  // With the feed gone the check must fail rather than report that nothing is newer.
  host_.remove_file("launcher/latest.json");
  EXPECT_FALSE(check_update(env()));
  // A feed that is not https is refused before any request.
  EXPECT_FALSE(
      Updater::build({"http://127.0.0.1:1/launcher/latest.json", pubkey_, "0.2.9", exe_, http_}));
}

TEST_F(UpdaterTest, GuardOrderAndTexts) {
  publish("0.3.0");
  auto text_of = [this] {
    auto result = install_update(env());
    return result ? std::string("ok") : user_text(result.error());
  };
  flags_->game_running = true;
  // Both guards are set at once so the first text shows that a running game is checked before
  // running pack operations.
  ops_.lock()->emplace(OpKey::update("tfg"), std::make_shared<UpdateControl>());
  EXPECT_EQ(text_of(), "Сначала выйди из игры");
  flags_->game_running = false;
  EXPECT_EQ(text_of(), "Сначала дождись окончания обновления сборки или подготовки запуска");
  ops_.lock()->clear();
  flags_->self_update_running = true;
  EXPECT_EQ(text_of(), "Обновление уже идёт");
  // The flag belongs to whichever install set it; a refused install must not clear it.
  EXPECT_TRUE(flags_->self_update_running.load());  // refusals leave the flag alone
  flags_->self_update_running = false;
  expect_unchanged();
  EXPECT_TRUE(updater_lines().empty());
}

TEST_F(UpdaterTest, NothingNewerResolvesWithNull) {
  // The same version, and an older one properly signed for its own version.
  for (const char* version : {"0.2.9", "0.2.8"}) {
    publish(version);
    auto result = install_update(env());
    ASSERT_TRUE(result) << version;
    EXPECT_EQ(*result, InstallEnd::NoUpdate) << version;
    expect_unchanged();
  }
  EXPECT_TRUE(updater_lines().empty());
  // The older release's bundle is never requested: NoUpdate is decided from the feed alone.
  EXPECT_EQ(host_.request_count("launcher/zern-launcher-0.2.8.tar.gz"), 0u);
}

TEST_F(UpdaterTest, InstallReplacesTheExecutableAndRestarts) {
  ::umask(0077);  // the new file is executable whatever the umask
  publish("0.3.0");
  auto result = install_update(env());
  ::umask(0022);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, InstallEnd::Restarting);
  EXPECT_EQ(read_file(exe_), kNew);
  struct stat st;
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(restarts_.load(), 1);
  // After a successful install the flag stays set so that no game can start before the restart.
  EXPECT_TRUE(flags_->updating_launcher.load());  // held until the process ends
  EXPECT_EQ(updater_lines(), (std::vector<std::string>{"download start version=0.3.0",
                                                       "download finish; install start",
                                                       "install done version=0.3.0; restart"}));
}

TEST_F(UpdaterTest, WorkThatBeganDuringTheDownloadPostponesTheRestart) {
  publish("0.3.0");
  UpdateEnv e = env();
  // The operation registers after the guards have passed, so only the check made just before
  // restarting can see it.
  e.build_updater = [this] {
    // A pack update registers while the bundle comes in.
    ops_.lock()->emplace(OpKey::update("tfg"), std::make_shared<UpdateControl>());
    return Updater::build({feed_, pubkey_, "0.2.9", exe_, http_});
  };
  auto result = install_update(e);
  ASSERT_FALSE(result);
  EXPECT_EQ(user_text(result.error()), kInstalledForNextStart);
  EXPECT_EQ(read_file(exe_), kNew);  // in place for the next start
  EXPECT_EQ(restarts_.load(), 0);
  // A postponed restart releases the flag, so play is not blocked until the next start.
  EXPECT_FALSE(flags_->updating_launcher.load());
  EXPECT_EQ(updater_lines().back(),
            "install done version=0.3.0; restart postponed: pack update or launch prep in "
            "progress");
}

TEST_F(UpdaterTest, TwoConcurrentInstallsAdmitOne) {
  publish("0.3.0");
  // The bundle comes slowly, so the first install holds the flag while the second asks.
  FileFaults slow;
  slow.throttle_chunk = 64;
  slow.throttle_delay = std::chrono::milliseconds(20);
  host_.set_faults("launcher/zern-launcher-0.3.0.tar.gz", slow);
  auto first = std::async(std::launch::async, [this] { return install_update(env()); });
  ASSERT_TRUE(test::eventually([this] { return flags_->self_update_running.load(); }));
  auto second = install_update(env());
  ASSERT_FALSE(second);
  EXPECT_EQ(user_text(second.error()), "Обновление уже идёт");
  auto done = first.get();
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(restarts_.load(), 1);
}

// The player's install gives way to a game as the start-up attempt does: a launch while the
// bundle comes in, also one whose game has ended again, ends the command with its text and
// replaces nothing. The host holds the bundle until the test ends.
TEST_F(UpdaterTest, ALaunchDuringTheDownloadEndsTheInstall) {
  // Both a game that is still running and one that already ended must make the install give way.
  for (const bool game_ended : {false, true}) {
    SCOPED_TRACE(game_ended ? "the game has ended again" : "the game runs");
    publish("0.3.0");
    test::hold_bundle(host_, "0.3.0", 10);
    host_.clear_requests();
    const size_t before = updater_lines().size();
    std::optional<Result<InstallEnd>> result;
    // The second callable releases held requests when the worker is torn down, so a failed
    // assertion cannot leave the thread stuck on the stalled bundle.
    test::ScopedWorker installing([&] { result = install_update(env()); },
                                  [&] { host_.release_stalls(); });
    ASSERT_TRUE(test::eventually(
        [&] { return host_.request_count(test::release_bundle_path("0.3.0")) > 0; }));
    // The launcher flag is not taken during the download, which is why take_game_slot below
    // succeeds.
    EXPECT_FALSE(flags_->updating_launcher.load()) << "a download holds play off";
    ASSERT_EQ(flags_->take_game_slot(), AppFlags::GameSlot::Taken);
    // Even when game_running is false again by the time the install looks, the launch that took
    // the slot still ends the install.
    if (game_ended) flags_->game_running = false;
    ASSERT_TRUE(installing.returns_within(std::chrono::seconds(60)));
    installing.join();
    // Clears the game so expect_unchanged and the next iteration start without one.
    flags_->game_running = false;
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(user_text(result->error()), kGaveWayToGame);
    auto lines = updater_lines();
    // Only the download start is logged: the install step never began.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
              std::vector<std::string>{"download start version=0.3.0"});
    expect_unchanged();
  }
  // Frees any bundle request still held by the host before the fixture is destroyed.
  host_.release_stalls();
}

TEST_F(UpdaterTest, BadReleasesLeaveTheExecutableByteIdentical) {
  // The expected lines show where each case stopped: start alone means before the bundle was fully
  // downloaded, downloaded means at the checks after it.
  const std::vector<std::string> start = {"download start version=0.3.0"};
  const std::vector<std::string> downloaded = {"download start version=0.3.0",
                                               "download finish; install start"};
  const std::string good = test::make_bundle(kNew);
  std::string tampered = good;
  // Flipping one bit in the middle keeps the size but breaks the signature over the bundle.
  tampered[tampered.size() / 2] ^= 0x01;
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"dropped half way",
       [&] {
         publish("0.3.0");
         FileFaults drop;
         // Half the bundle's bytes are sent, then the connection is dropped.
         drop.drop_after = good.size() / 2;
         host_.set_faults("launcher/zern-launcher-0.3.0.tar.gz", drop);
       },
       start},
      {"tampered bundle",
       [&] {
         publish("0.3.0");
         host_.add_file("launcher/zern-launcher-0.3.0.tar.gz", tampered);
       },
       downloaded},
      {"wrong key id", [&] { publish("0.3.0", "", &other_signer()); }, downloaded},
      {"tampered trusted comment",
       [&] {
         // A genuine signature for 0.2.5 whose trusted comment is rewritten to name 0.3.0.
         std::string file =
             *decode_base64_strict(signer_.sign(good, test::release_comment("0.2.5")));
         const std::string from = "version=0.2.5", to = "version=0.3.0";
         file.replace(file.find(from), from.size(), to);
         std::string encoded(sodium_base64_ENCODED_LEN(file.size(), sodium_base64_VARIANT_ORIGINAL),
                             '\0');
         sodium_bin2base64(encoded.data(), encoded.size(),
                           reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                           sodium_base64_VARIANT_ORIGINAL);
         // sodium_base64_ENCODED_LEN counts the terminating NUL, which is dropped so that the
         // string holds only base64 text.
         encoded.pop_back();
         feed_ = test::publish_release(host_, "0.3.0", good, encoded);
       },
       downloaded},
      {"version mismatch", [&] { publish("0.3.0", test::release_comment("0.2.5")); }, downloaded},
      {"other target",
       [&] { publish("0.3.0", "zern-launcher version=0.3.0 target=windows-x86_64"); }, downloaded},
      {"signature not base64", [&] { feed_ = test::publish_release(host_, "0.3.0", good, "%%%"); },
       downloaded},
      {"bundle on http",
       [&] {
         // The feed is written by hand so the bundle URL is plain http; it is refused after the
         // download start line but before any download finishes.
         host_.add_file(
             "launcher/latest.json",
             json{{"version", "0.3.0"},
                  {"platforms",
                   {{"linux-x86_64",
                     {{"url", "http://127.0.0.1:9/b.tar.gz"},
                      {"signature", signer_.sign(good, test::release_comment("0.3.0"))}}}}}}
                 .dump());
       },
       start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the drop fault left by the first case so that it cannot leak into later cases.
    host_.clear_faults("launcher/zern-launcher-0.3.0.tar.gz");
    const size_t before = updater_lines().size();
    c.publish();
    auto result = install_update(env());
    ASSERT_FALSE(result);
    EXPECT_EQ(user_text(result.error()), kGeneric) << result.error().display();
    auto lines = updater_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), c.lines);
    expect_unchanged();
  }
}

TEST_F(UpdaterTest, BundlesOtherThanOneExecutableAreRefused) {
  using Type = BundleMember::Type;
  const struct {
    const char* name;
    std::vector<BundleMember> members;
  } cases[] = {
      {"symlink", {{"zern-launcher", "", Type::Symlink, "/bin/sh"}}},
      {"hard link", {{"zern-launcher", "", Type::HardLink, "other"}}},
      {"folder", {{"zern-launcher", "", Type::Folder}}},
      {"dot dot", {{"../zern-launcher", kNew}}},
      {"absolute", {{"/tmp/zern-launcher", kNew}}},
      {"nested", {{"bin/zern-launcher", kNew}}},
      {"second member", {{"zern-launcher", kNew}, {"extra", "x"}}},
      {"empty", {{"zern-launcher", ""}}},
      {"no member", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is properly signed, so only the bundle's contents can cause the refusal.
    publish("0.3.0", "", nullptr, test::make_bundle(c.members));
    auto result = install_update(env());
    ASSERT_FALSE(result);
    EXPECT_EQ(user_text(result.error()), kGeneric) << result.error().display();
    expect_unchanged();
  }
  // A plain name with "./" is the same member.
  publish("0.3.0", "", nullptr, test::make_bundle({{"./zern-launcher", kNew}}));
  ASSERT_TRUE(install_update(env()));
  EXPECT_EQ(read_file(exe_), kNew);
}

TEST_F(UpdaterTest, AFolderThatCannotBeWrittenFailsWithAClearText) {
  publish("0.3.0");
  UpdateEnv e = env();
  // Nobody, root included, may create a file in /proc/self.
  e.build_updater = [this] {
    return Updater::build({feed_, pubkey_, "0.2.9", "/proc/self/zern-launcher", http_});
  };
  auto result = install_update(e);
  ASSERT_FALSE(result);
  EXPECT_EQ(user_text(result.error()),
            "Нет права записи в папку лаунчера /proc/self: обнови его так же, как устанавливал");
  // No bundle request: the folder's writability is checked before downloading.
  EXPECT_EQ(host_.request_count("launcher/zern-launcher-0.3.0.tar.gz"), 0u);
  // A refusal for an unwritable folder releases the launcher flag.
  EXPECT_FALSE(flags_->updating_launcher.load());
}

TEST_F(UpdaterTest, ATooLargeBundleIsCutOff) {
  publish("0.3.0");
  FileFaults endless;
  // A declared length one byte over kMaxBundleBytes must be refused with a "larger than" text, and
  // nothing is written.
  endless.content_length = kMaxBundleBytes + 1;
  host_.set_faults("launcher/zern-launcher-0.3.0.tar.gz", endless);
  auto result = install_update(env());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("larger than"), std::string::npos);
  expect_unchanged();
}

// A kill while an update was written leaves its new file beside the launcher; the next install
// removes this launcher's, and nothing else.
TEST_F(UpdaterTest, AnInstallRemovesNewFilesThatKilledInstallsLeft) {
  TempDir elsewhere;
  write_file(elsewhere / "keep.txt", "not the launcher's");
  // Worked example of what is removed: a regular file that this user owns, named the prefix plus
  // 12 lower-case hex characters. The link, the folder, the short 0123, the upper-case
  // 0123456789AB, the other prefix and another user's file all stay.
  const std::string prefix = ".zern-launcher.new-";
  for (const char* random : {"0123456789ab", "a1b2c3d4e5f6"})
    write_file(dir_ / (prefix + random), std::string(1 << 20, 'x'));
  const std::vector<std::string> kept = [&] {
    std::vector<std::string> names = {prefix + "bbbbbbbbbbbb", prefix + "cccccccccccc",
                                      prefix + "0123", prefix + "0123456789AB",
                                      ".other.new-0123456789ab"};
    fs::create_symlink(elsewhere / "keep.txt", dir_ / names[0]);  // a link
    fs::create_directory(dir_ / names[1]);                        // a folder
    write_file(dir_ / names[2], "another name");
    write_file(dir_ / names[3], "another name");
    write_file(dir_ / names[4], "another launcher's");
    // Another user's, where the tests may hand a file to one.
    const std::string theirs = prefix + "dddddddddddd";
    write_file(dir_ / theirs, "theirs");
    // chown succeeds only with enough privilege; otherwise the case is dropped rather than
    // expected.
    if (::chown((dir_ / theirs).c_str(), 65534, 65534) == 0) {
      names.push_back(theirs);
    } else {
      fs::remove(dir_ / theirs);
    }
    return names;
  }();
  publish("0.3.0");
  auto result = install_update(env());
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(read_file(exe_), kNew);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    left.insert(e.path().filename().string());
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert("zern-launcher");
  EXPECT_EQ(left, expected);
  // The link's target outside the folder is untouched, so the link itself was not followed.
  EXPECT_EQ(read_file(elsewhere / "keep.txt"), "not the launcher's");
}

}  // namespace
}  // namespace zern
