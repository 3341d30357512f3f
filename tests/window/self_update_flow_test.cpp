// The launcher updates itself for real: a launcher built as 0.2.9, installed in a folder of its
// own, finds 0.2.10 in the fake network's update feed, downloads and verifies the signed bundle,
// writes the new executable over its own file and restarts as 0.2.10 in the same process. Once
// from the page's update banner, clicked as a player clicks it, and once by itself, from the
// delayed check after start. Under Xvfb with a session bus of its own, so the single-instance
// name is really taken and left.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "bus_steps.h"
#include "fake_network/api_network.h"
#include "fake_network/download_host.h"
#include "fake_network/update_releases.h"
#include "home_model.h"
#include "page_model.h"
#include "page_steps.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "webdriver.h"

// Last: Xlib's macros would otherwise rewrite the headers above.
#include "x11_windows.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zern::test::wait_until;

class SelfUpdateFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    tmp_ = new zern::test::TempDir();
    env_ = new zern::test::LauncherHome();
    const std::string failed = env_->start(tmp_->path());
    ASSERT_TRUE(failed.empty()) << failed;
    network_ = new zern::test::ApiNetwork();
    host_ = new zern::test::DownloadHost();
    signer_ = new zern::test::UpdateSigner();

    data_root_ = env_->data_home / "ZERN";
    fs::create_directories(data_root_);
    zern::test::write_file(data_root_ / "settings.json",
                           json{{"ram_mb", 4096}, {"api_base", network_->url()}}.dump());
    // The next release: the same launcher built as 0.2.10, signed by the real minisign.
    next_bytes_ = zern::test::read_file(ZERN_NEXT_LAUNCHER_PATH);
    const std::string bundle = zern::test::make_bundle(next_bytes_);
    const std::string feed = zern::test::publish_release(
        *host_, "0.2.10", bundle, signer_->sign(bundle, zern::test::release_comment("0.2.10")));
    env_->extra_env.push_back("ZERN_TEST_CA_FILE=" + zern::test::TestCa::get().ca_cert.string());
    env_->extra_env.push_back("ZERN_TEST_UPDATE_FEED=" + feed);
    env_->extra_env.push_back("ZERN_TEST_UPDATE_PUBKEY=" + signer_->pubkey_base64());

    x11_ = XOpenDisplay(env_->desktop.display.c_str());
    ASSERT_NE(x11_, nullptr);
    // The launcher's windows come and go while the steps look for them.
    zern::test::ignore_x_errors();
    fs::create_directories(ZERN_SCREENSHOT_DIR);
  }

  static void TearDownTestSuite() {
    if (x11_) XCloseDisplay(x11_);
    delete signer_;
    delete host_;
    delete network_;
    delete env_;
    delete tmp_;
    curl_global_cleanup();
  }

  // A fresh install of the 0.2.9 launcher in a folder of its own.
  static fs::path install_previous(const std::string& name) {
    const fs::path folder = tmp_->path() / name;
    fs::create_directories(folder);
    const fs::path exe = folder / "zern-launcher";
    fs::copy_file(ZERN_LAUNCHER_PATH, exe, fs::copy_options::overwrite_existing);
    ::chmod(exe.c_str(), 0755);
    return exe;
  }

  static std::string launcher_log() {
    return zern::test::read_file(data_root_ / "logs" / "launcher.log");
  }

  // The log from `from` on holds the install line and then the new version's start line.
  static bool restarted_as_next(size_t from) {
    const std::string log = launcher_log();
    if (log.size() < from) return false;
    const size_t installed = log.find("install done version=0.2.10; restart\n", from);
    return installed != std::string::npos &&
           log.find("| start v0.2.10\n", installed) != std::string::npos;
  }

  // A launcher of an earlier step on its way out still owns the single-instance name: a new
  // one would hand over to it and end.
  static bool bus_name_free() {
    return zern::test::wait_bus_name_free(env_->desktop.bus_address, ZERN_APP_ID);
  }

  static bool window_shown() {
    for (const auto& window : zern::test::top_level_windows(x11_))
      if (window.title == zern::test::kLauncherTitle) return true;
    return false;
  }

  // The process running the executable at `exe`, if any.
  static std::optional<pid_t> process_of(const fs::path& exe) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (fs::read_symlink(entry.path() / "exe", ec) == exe) return std::stoi(name);
    }
    return std::nullopt;
  }

  static void expect_installed_next(const fs::path& exe) {
    EXPECT_TRUE(zern::test::read_file(exe) == next_bytes_) << "the executable is the new one";
    struct stat st;
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(exe.parent_path())) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, 1u) << "nothing is left beside it";
  }

  static inline zern::test::TempDir* tmp_ = nullptr;
  static inline zern::test::LauncherHome* env_ = nullptr;
  static inline zern::test::ApiNetwork* network_ = nullptr;
  static inline zern::test::DownloadHost* host_ = nullptr;
  static inline zern::test::UpdateSigner* signer_ = nullptr;
  static inline Display* x11_ = nullptr;
  static inline fs::path data_root_;
  static inline std::string next_bytes_;
};

TEST_F(SelfUpdateFlowTest, TheBannerInstallsTheNewVersionAndRestarts) {
  const fs::path exe = install_previous("banner");
  ASSERT_TRUE(bus_name_free());
  const size_t from = fs::exists(data_root_ / "logs" / "launcher.log") ? launcher_log().size() : 0;
  zern::test::LauncherSession page;
  const std::string started = page.start(exe.string(), env_->session_env(), env_->log);
  ASSERT_TRUE(started.empty()) << started;

  // The banner offers the feed's version on the sign-in screen.
  const zern::test::UpdateBanner banner{page};
  ASSERT_TRUE(banner.offers("Вышла версия лаунчера 0.2.10"));
  EXPECT_EQ(zern::test::TitleBar{page}.version(), "Лаунчер 0.2.9");
  zern::test::shot(page, ZERN_SCREENSHOT_DIR, "update-banner");

  ASSERT_TRUE(banner.install());
  // The launcher quits and runs 0.2.10 in the same process; the driver's session ends with
  // the old page.
  ASSERT_TRUE(wait_until([&] { return restarted_as_next(from); }, std::chrono::seconds(90)))
      << launcher_log().substr(from);
  page.forget();
  expect_installed_next(exe);
  EXPECT_TRUE(wait_until(window_shown, std::chrono::seconds(60))) << "the new version's window";
  const auto pid = process_of(exe);
  ASSERT_TRUE(pid) << "the launcher runs from the installed file";
  EXPECT_NE(launcher_log().find("download start version=0.2.10\n", from), std::string::npos);
  EXPECT_NE(launcher_log().find("download finish; install start\n", from), std::string::npos);
  ::kill(*pid, SIGTERM);
  page.end();
  EXPECT_TRUE(wait_until([&] { return !process_of(exe); }, std::chrono::seconds(60)));
}

TEST_F(SelfUpdateFlowTest, TheDelayedCheckInstallsAndRestartsInTheSameProcess) {
  const fs::path exe = install_previous("background");
  ASSERT_TRUE(bus_name_free());
  const size_t from = fs::exists(data_root_ / "logs" / "launcher.log") ? launcher_log().size() : 0;
  zern::test::Child launcher =
      zern::test::Child::spawn({exe.string()}, env_->session_env(), -1, env_->log);
  ASSERT_GT(launcher.pid(), 0);
  ASSERT_TRUE(wait_until(window_shown, std::chrono::seconds(60)));
  // Nobody clicks: 15 s after start the launcher looks by itself.
  ASSERT_TRUE(wait_until([&] { return restarted_as_next(from); }, std::chrono::seconds(120)))
      << launcher_log().substr(from);
  // The same process, still running (a second start would have handed over and ended), now
  // running the new file.
  EXPECT_FALSE(launcher.wait_exit(std::chrono::seconds(3)).has_value());
  EXPECT_EQ(process_of(exe), launcher.pid());
  expect_installed_next(exe);
  EXPECT_TRUE(wait_until(window_shown, std::chrono::seconds(60)));
  launcher.stop();
}

}  // namespace
