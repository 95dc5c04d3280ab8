/*
 * Checks that bars are ignored while disabled and forgotten by Stop while enabled.
 */
#include "framework/core/progress/progress.h"

#include <gtest/gtest.h>

namespace progress = framework::core::progress;

TEST(Progress, DisabledByDefaultAndStopDoesNothing) {
  EXPECT_FALSE(progress::ShowProgress());
  progress::Register("a", 10);  // ignored while disabled
  progress::Stop();
  EXPECT_EQ(progress::BarCount(), 0u);
}

TEST(Progress, StopForgetsBarsWhenEnabled) {
  progress::SetConfig({true});
  EXPECT_TRUE(progress::ShowProgress());
  progress::Register("a", 10);
  progress::Register("b", 2);
  progress::Increment("b", 2);
  EXPECT_EQ(progress::BarCount(), 2u);
  progress::Stop();
  EXPECT_EQ(progress::BarCount(), 0u);
  // The setting is shared by the whole process, so it is switched back for tests that expect the
  // default.
  progress::SetConfig({false});
}
