/*
 * Checks that App takes its secret store, memory total, pack signing key and runtime steps from
 * AppSeams. A default AppSeams holds the kernel store, the system memory total, the built-in key
 * and no runtime steps, and App then fills in both steps itself. Seams passed to App replace each
 * part. The second test checks that the views built for a pack update and for play hand out the
 * App's own part-file registry, while each SyncInputs holds a registry of its own.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "auth/secret_store.h"
#include "build_config.h"
#include "support/recording_shell.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern {
namespace {

TEST(AppSeamsTest, TheRealPartsUnlessOthersAreGiven) {
  AppSeams real;
  EXPECT_NE(dynamic_cast<KernelSecretStore*>(real.secrets.get()), nullptr);
  EXPECT_EQ(real.total_memory_bytes, system_total_memory_bytes());
  EXPECT_EQ(real.pack_signing_key, ZERN_PACK_SIGNING_KEY);
  EXPECT_FALSE(real.runtime_steps);

  test::TempDir dir;
  Settings settings = test::test_settings("https://127.0.0.1:9", dir.path());
  {
    App app(build_http_client(settings.api_base), dir.path(), settings);
    // With no runtime steps in the seams, App supplies both steps itself.
    EXPECT_TRUE(app.runtime_steps.ensure_java && app.runtime_steps.install_game);
  }
  AppSeams seams = test::test_seams();
  auto secrets = seams.secrets;
  // 8192 shifted left by 20 is 8192 MiB in bytes; max_ram_mb below turns this into 6144, so 2048
  // MiB are held back.
  seams.total_memory_bytes = uint64_t{8192} << 20;
  seams.pack_signing_key = "key";
  int java_calls = 0;
  seams.runtime_steps = RuntimeSteps{
      .ensure_java = [&](const SyncInputs&, uint32_t) -> Result<std::filesystem::path> {
        ++java_calls;
        return std::filesystem::path("/java");
      },
      .install_game = nullptr,
  };
  App app(build_http_client(settings.api_base), dir.path(), settings, std::move(seams));
  EXPECT_EQ(app.auth_state.secrets, secrets);
  EXPECT_EQ(app.max_ram_mb(), 6144u);
  EXPECT_EQ(app.pack_signing_key, "key");
  // The counter shows that App calls the given lambda, once, and not a step of its own.
  EXPECT_EQ(app.runtime_steps.ensure_java(SyncInputs{}, 17).value(), "/java");
  EXPECT_EQ(java_calls, 1);
}

TEST(AppStateViews, EveryDownloadSharesTheAppsTemporaryFiles) {
  test::TempDir dir;
  auto app = test::make_test_app(build_http_client("https://127.0.0.1:9"), dir.path());
  test::RecordingShell shell;
  ThreadOwner tasks;
  ASSERT_NE(app->part_files, nullptr);
  // The same pointer, not an equal copy, so every download shares one set of temporary files.
  EXPECT_EQ(app->pack_update_state(shell).part_files, app->part_files);
  EXPECT_EQ(app->play_state(shell, tasks).part_files, app->part_files);
  // A sync on its own has a registry of its own.
  SyncInputs alone, other;
  ASSERT_NE(alone.part_files, nullptr);
  EXPECT_NE(alone.part_files, other.part_files);
}

}  // namespace
}  // namespace zern
