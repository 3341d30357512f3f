/*
 * Checks that the test build links by comparing a stopped error's display text.
 */
#include <gtest/gtest.h>
#include "lib/error.h"
TEST(Smoke, Builds) { EXPECT_EQ(zern::LauncherError::stopped().display(), "Остановлено"); }
