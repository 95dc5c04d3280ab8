/*
 * Checks the due times a cron trigger gives for a set clock and run history, and the zone or parse
 * error its factory returns. The table test pins the process clock for each row, because the
 * trigger reads the current time itself. The zone test leaves the clock alone, since its results
 * hold at whatever time it runs.
 */
#include "framework/core/task/cronsched/cron_trigger.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "framework/core/lang/clock.h"

namespace lang = framework::core::lang;
namespace cronsched = framework::core::task::cronsched;

namespace {

lang::Time AtRFC3339(const char* rfc3339) { return *lang::ParseTime(lang::kRFC3339, rfc3339); }

std::string Text(std::optional<lang::Time> t) { return t ? lang::FormatTime(*t, lang::kRFC3339) : "none"; }

TEST(CronTriggerTest, NextExecutionTime) {
  struct Row {
    const char* name;
    const char* now;
    // Set all three or none: the loop tests only `completed` before it dereferences them all.
    std::optional<const char*> completed, started, due;
    const char* want;
  };
  // In the second row now is 10:00:59 but the due time is 10:01:00, so the search starts from
  // 10:01:00 and gives 10:02:00; starting from now would give 10:01:00 again.
  const Row rows[] = {
      {"no history: after now", "2025-01-01T10:00:30Z", std::nullopt, std::nullopt, std::nullopt,
       "2025-01-01T10:01:00Z"},
      {"run ended before its due time: after the due time", "2025-01-01T10:00:59Z", "2025-01-01T10:00:59Z",
       "2025-01-01T10:00:58Z", "2025-01-01T10:01:00Z", "2025-01-01T10:02:00Z"},
      {"run ended after its due time: after now", "2025-01-01T10:01:20Z", "2025-01-01T10:01:20Z",
       "2025-01-01T10:01:00Z", "2025-01-01T10:01:00Z", "2025-01-01T10:02:00Z"},
      {"due time without completion: after now", "2025-01-01T10:00:59Z", std::nullopt, std::nullopt,
       std::nullopt, "2025-01-01T10:01:00Z"},
  };
  for (const Row& row : rows) {
    lang::FakeClock clock(AtRFC3339(row.now));
    auto trigger = cronsched::CreateCronTrigger("CRON_TZ=UTC 0 * * * * *", std::nullopt);
    ASSERT_TRUE(trigger.has_value()) << row.name;
    cronsched::SimpleTriggerContext ctx = cronsched::NewSimpleTriggerContext();
    if (row.completed) ctx.Update(AtRFC3339(*row.completed), AtRFC3339(*row.started), AtRFC3339(*row.due));
    EXPECT_EQ(Text((*trigger)->NextExecutionTime(ctx)), row.want) << row.name;
  }
}

TEST(CronTriggerTest, Zone) {
  auto tokyo = cronsched::LoadLocation("Asia/Tokyo");
  ASSERT_TRUE(tokyo.has_value());
  auto own = cronsched::CreateCronTrigger("CRON_TZ=UTC 0 0 9 * * *", *tokyo);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ((*own)->GetLocation().Name(), "UTC");  // the expression's zone wins

  auto bad = cronsched::CreateCronTrigger("0 0 9 * *", std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Error(), "cron expression must consist of 6 fields : found 5 in \"0 0 9 * *\"");

  // Each field is in range, so parsing succeeds; February 31 never comes, so only the search for a
  // next time finds nothing.
  auto never = cronsched::CreateCronTrigger("0 0 0 31 2 *", std::nullopt);
  ASSERT_TRUE(never.has_value());
  EXPECT_FALSE((*never)->NextExecutionTime(cronsched::SimpleTriggerContext()).has_value());
}

}  // namespace
