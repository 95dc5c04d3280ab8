/*
 * Checks that a failing stats map surfaces as a thrown Panic and that the collector is on unless
 * its config turns it off.
 */
#include "framework/modules/metrics/instance/instance.h"

#include <gtest/gtest.h>

#include "framework/core/config/config.h"
#include "framework/core/lang/panic.h"
#include "framework/core/stats/stats.h"

namespace framework::modules::metrics::instance {
namespace {

TEST(InstanceMetricTest, UnreadableStatsMapIsRaised) {
  framework::core::stats::internal::ResetForTest();
  try {
    BuildInstanceEvent();
    // Without this line the test would pass if the call returned normally.
    FAIL() << "no failure raised";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "invalid stats");
  }
}

TEST(InstanceMetricTest, EnabledByDefault) {
  // A null subtree unpacks nothing, so the default stays.
  EXPECT_TRUE(New(nullptr)->Enabled());
  auto off = core::config::NewConfigWithYAML("enabled: false\n", "t.yml");
  ASSERT_TRUE(off);
  EXPECT_FALSE(New(off->tree())->Enabled());
}

}  // namespace
}  // namespace framework::modules::metrics::instance
