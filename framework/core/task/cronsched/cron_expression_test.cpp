/*
 * Tests cron expressions from text to due times: which instants match, which texts are refused,
 * which value bits each field gets, and how zones and the ends of the clock range behave. Most
 * tests walk a table of rows, feeding each found time back in as the next start, so a result that
 * is not strictly later shows up as a repeated entry. Results are compared as UTC text even when
 * the expression is read in another zone. One test compares the search with a plain scan by
 * minutes, and the last runs in a child process because it needs its own process zone.
 */
#include "framework/core/task/cronsched/cron_expression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "framework/core/lang/duration.h"

namespace lang = framework::core::lang;
namespace cronsched = framework::core::task::cronsched;

namespace {

// A text that does not parse marks the test as failed but does not stop it; the caller then goes
// on with a default lang::Time.
lang::Time At(const char* rfc3339) {
  auto t = lang::ParseTime(lang::kRFC3339Nano, rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(lang::Time{});
}

std::string UTCText(lang::Time t) { return lang::FormatTime(t, lang::kRFC3339Nano); }

// The next `n` times of `expr` after `from`, in UTC text.
std::vector<std::string> NextTimes(const std::string& expr, const char* from, int n) {
  std::vector<std::string> out;
  auto e = cronsched::ParseCronExpression(expr);
  if (!e) {
    // A parse error becomes the list's only entry, so the comparison with the wanted times fails
    // and prints the reason.
    out.push_back("error: " + e.error().Error());
    return out;
  }
  lang::Time t = At(from);
  for (int i = 0; i < n; ++i) {
    auto next = (*e)->NextTime(t);
    // Ends early when there is no further time, so the list may hold fewer than n entries; rows
    // that expect no match rely on this.
    if (!next) break;
    // The found time is the next start. NextTime looks strictly after it, so the same instant must
    // not come back.
    t = *next;
    out.push_back(UTCText(t));
  }
  return out;
}

TEST(CronExpressionTest, NextTimes) {
  struct Row {
    const char* name;
    const char* expr;  // read in UTC
    const char* from;
    std::vector<std::string> want;
  };
  // Some rows rest on less obvious rules. Both day fields must hold at once, so "13 * FRI" waits
  // for Friday 13 June 2025. "SUN-SUN" becomes 0-7, with bit 0 then folded into bit 7, which
  // allows every weekday. "5-1" sets no bit at all, so the search gives up at once. "31 2" has
  // bits but no date: each pass lands on the next 1 February until the year passes 2262, which
  // takes about 237 passes from 2025 and so stays under the limit of 366.
  const Row rows[] = {
      {"every 15 s", "*/15 * * * * *", "2025-01-01T00:00:07Z",
       {"2025-01-01T00:00:15Z", "2025-01-01T00:00:30Z", "2025-01-01T00:00:45Z"}},
      {"step from 5", "5/15 * * * * *", "2025-01-01T00:00:00Z",
       {"2025-01-01T00:00:05Z", "2025-01-01T00:00:20Z", "2025-01-01T00:00:35Z", "2025-01-01T00:00:50Z",
        "2025-01-01T00:01:05Z"}},
      {"strictly later", "30 * * * * *", "2025-01-01T00:00:30Z", {"2025-01-01T00:01:30Z"}},
      {"fraction of a second", "30 * * * * *", "2025-01-01T00:00:29.999999999Z", {"2025-01-01T00:00:30Z"}},
      {"both day fields", "0 0 0 13 * FRI", "2025-01-01T00:00:00Z", {"2025-06-13T00:00:00Z", "2026-02-13T00:00:00Z"}},
      {"29 February", "0 0 0 29 2 *", "2025-01-01T00:00:00Z", {"2028-02-29T00:00:00Z", "2032-02-29T00:00:00Z"}},
      {"year 2100 is no leap year", "0 0 0 29 2 *", "2097-01-01T00:00:00Z",
       {"2104-02-29T00:00:00Z"}},
      {"year 2000 is a leap year", "0 0 0 29 2 *", "1999-01-01T00:00:00Z", {"2000-02-29T00:00:00Z"}},
      {"never", "0 0 0 31 2 *", "2025-01-01T00:00:00Z", {}},
      {"31st skips short months", "0 0 0 31 * *", "2025-01-31T00:00:00Z",
       {"2025-03-31T00:00:00Z", "2025-05-31T00:00:00Z", "2025-07-31T00:00:00Z"}},
      {"finer fields start again", "0 0 * 1 * *", "2025-01-15T10:45:00Z",
       {"2025-02-01T00:00:00Z", "2025-02-01T01:00:00Z", "2025-02-01T02:00:00Z"}},
      {"last hour of the 1st", "0 0 * 1 * *", "2025-02-01T22:30:00Z",
       {"2025-02-01T23:00:00Z", "2025-03-01T00:00:00Z"}},
      {"month moves to its first day", "0 0 0 * 6 *", "2025-01-15T10:00:00Z",
       {"2025-06-01T00:00:00Z", "2025-06-02T00:00:00Z"}},
      {"month from the 31st", "0 0 0 * 2 *", "2025-01-31T12:00:00Z", {"2025-02-01T00:00:00Z"}},
      {"every second on the 1st", "* * * 1 * *", "2025-01-15T10:45:00Z",
       {"2025-02-01T00:00:00Z", "2025-02-01T00:00:01Z"}},
      {"SUN", "0 0 0 * * SUN", "2025-01-01T00:00:00Z", {"2025-01-05T00:00:00Z", "2025-01-12T00:00:00Z"}},
      {"0 is Sunday", "0 0 0 * * 0", "2025-01-01T00:00:00Z", {"2025-01-05T00:00:00Z", "2025-01-12T00:00:00Z"}},
      {"7 is Sunday", "0 0 0 * * 7", "2025-01-01T00:00:00Z", {"2025-01-05T00:00:00Z", "2025-01-12T00:00:00Z"}},
      {"SUN-TUE", "0 0 0 * * SUN-TUE", "2025-01-01T00:00:00Z",
       {"2025-01-05T00:00:00Z", "2025-01-06T00:00:00Z", "2025-01-07T00:00:00Z", "2025-01-12T00:00:00Z"}},
      {"SUN-SUN is every day", "0 0 0 * * SUN-SUN", "2025-01-01T00:00:00Z",
       {"2025-01-02T00:00:00Z", "2025-01-03T00:00:00Z", "2025-01-04T00:00:00Z", "2025-01-05T00:00:00Z"}},
      {"lower-case names", "0 0 9 * * mon-fri", "2025-01-03T10:00:00Z",
       {"2025-01-06T09:00:00Z", "2025-01-07T09:00:00Z"}},
      {"month names in a list", "0 0 0 1 JAN,Jul *", "2025-02-01T00:00:00Z",
       {"2025-07-01T00:00:00Z", "2026-01-01T00:00:00Z"}},
      {"range with a step", "0 10-30/10 * * * *", "2025-01-01T00:00:00Z",
       {"2025-01-01T00:10:00Z", "2025-01-01T00:20:00Z", "2025-01-01T00:30:00Z", "2025-01-01T01:10:00Z"}},
      {"reversed range selects nothing", "0 0 5-1 * * *", "2025-01-01T00:00:00Z", {}},
      {"joined", "0 0 12 * * * || 0 30 18 * * *", "2025-01-01T00:00:00Z",
       {"2025-01-01T12:00:00Z", "2025-01-01T18:30:00Z", "2025-01-02T12:00:00Z", "2025-01-02T18:30:00Z"}},
      {"joined with one that never matches", "0 0 0 31 2 * || 0 0 6 * * *", "2025-01-01T00:00:00Z",
       {"2025-01-01T06:00:00Z"}},
      {"year end", "0 0 0 1 1 *", "2025-12-31T23:59:59Z", {"2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z"}},
      // A day the month lacks moves the search to the 1st, which may match.
      {"31st asked of June gives 1 July", "0 0 22 */5 * *", "2025-06-30T12:00:00Z",
       {"2025-07-01T22:00:00Z", "2025-07-06T22:00:00Z"}},
      {"2nd after a missing 31st", "0 0 0 2,31 * *", "2025-06-29T00:00:00Z",
       {"2025-07-02T00:00:00Z", "2025-07-31T00:00:00Z", "2025-08-02T00:00:00Z"}},
      {"30th missing in February", "0 0 0 1,30 * *", "2025-02-27T00:00:00Z", {"2025-03-01T00:00:00Z"}},
  };
  for (const Row& row : rows) {
    // Asks for at least one time. With n = 0 a row that wants an empty list would pass without
    // NextTime being called.
    const int n = std::max<int>(int(row.want.size()), 1);
    EXPECT_EQ(NextTimes(std::string("CRON_TZ=UTC ") + row.expr, row.from, n), row.want) << row.name;
  }
}

TEST(CronExpressionTest, ParseErrors) {
  struct Row {
    const char* name;
    const char* expr;
    const char* want;
  };
  // The texts are matched in full, so rewording an error breaks this table. Names are replaced
  // before numbers are read, and a range is checked before its step: "1-5/-2" has a good range, -2
  // reads as a number, and only then is it refused as below 1, quoting the whole field. "0 0 0 * *
  // * ||" fails because splitting at "||" leaves an empty last part. For weekday 8 the message
  // gives the bounds 1 and 7, although 0 is accepted as Sunday.
  const Row rows[] = {
      {"empty", "", "cron expression must not be empty"},
      {"empty part", "0 0 0 * * * ||", "cron expression must not be empty"},
      {"blank part", "  || 0 0 0 * * *", "cron expression must not be empty"},
      {"five fields", "0 0 9 * *", "cron expression must consist of 6 fields : found 5 in \"0 0 9 * *\""},
      {"seven fields", "0 0 9 * * * 2025",
       "cron expression must consist of 6 fields : found 7 in \"0 0 9 * * * 2025\""},
      {"question mark", "0 0 9 ? * MON", "the value in field DAY_OF_MONTH must be number : ?"},
      {"L", "0 0 9 L * *", "the value in field DAY_OF_MONTH must be number : L"},
      {"hash", "0 0 9 * * 1#2", "the value in field DAY_OF_WEEK must be number : 1#2"},
      {"second too large", "60 * * * * *", "the value in field SECOND must be between 0 and 59"},
      {"hour too large", "0 0 24 * * *", "the value in field HOUR must be between 0 and 23"},
      {"day 0", "0 0 0 0 * *", "the value in field DAY_OF_MONTH must be between 1 and 31"},
      {"month 13", "0 0 0 1 13 *", "the value in field MONTH must be between 1 and 12"},
      {"weekday 8", "0 0 0 * * 8", "the value in field DAY_OF_WEEK must be between 1 and 7"},
      {"range end too large", "0 0 20-25 * * *", "the value in field HOUR must be between 0 and 23"},
      {"empty list item", "0 1,,2 * * * *", "the value in field MINUTE must be number : "},
      {"step not a number", "*/x * * * * *", "step must be number : \"x\""},
      {"step 0", "*/0 * * * * *", "step must be 1 or higher in \"*/0\""},
      {"negative step", "0 1-5/-2 * * * *", "step must be 1 or higher in \"1-5/-2\""},
      {"unknown zone", "CRON_TZ=Mars/Base 0 0 9 * * *", "provided bad location Mars/Base: unknown time zone Mars/Base"},
      {"zone without expression", "CRON_TZ=UTC", "cron expression must consist of 6 fields : found 0 in \"\""},
      {"second part fails", "0 0 9 * * * || 0 0 9 * *",
       "cron expression must consist of 6 fields : found 5 in \"0 0 9 * *\""},
  };
  for (const Row& row : rows) {
    auto e = cronsched::ParseCronExpression(row.expr);
    // Must stop here if parsing succeeds, since error() may be read only from a failed result.
    // This also ends the test, so later rows are not run.
    ASSERT_FALSE(e.has_value()) << row.name;
    EXPECT_EQ(e.error().Error(), row.want) << row.name;
  }
}

TEST(CronExpressionTest, Fields) {
  auto e = cronsched::ParseSingleCronExpression("5/15 0-10/5 */6 1,15 JAN-MAR SUN,6");
  ASSERT_TRUE(e.has_value()) << e.error().Error();
  const auto& f = e->Fields();
  // Six fields in the text give seven here, because the parser puts a nanosecond field that allows
  // only 0 in front. The assertion also keeps the index into `rows` below within its seven
  // entries.
  ASSERT_EQ(f.size(), 7u);
  struct Row {
    const char* name;
    uint64_t want;
  };
  // Builds the expected mask with bit v set for value v, for example {6, 7} gives 64 + 128 = 192.
  auto bits = [](std::initializer_list<int> vs) {
    uint64_t b = 0;
    for (int v : vs) b |= uint64_t(1) << v;
    return b;
  };
  // A single value before a step runs to the field's maximum, so "5/15" gives 5, 20, 35 and 50,
  // while "0-10/5" stops at 10. "SUN,6" sets bits 7 and 6, as SUN is replaced by 7.
  const Row rows[] = {
      {"NANO_SECOND", bits({0})},        {"SECOND", bits({5, 20, 35, 50})}, {"MINUTE", bits({0, 5, 10})},
      {"HOUR", bits({0, 6, 12, 18})},    {"DAY_OF_MONTH", bits({1, 15})},   {"MONTH", bits({1, 2, 3})},
      {"DAY_OF_WEEK", bits({6, 7})},
  };
  for (size_t i = 0; i < f.size(); ++i) {
    EXPECT_EQ(f[i].Typ.Field, rows[i].name);
    EXPECT_EQ(f[i].Bits, rows[i].want) << rows[i].name;
  }
}

TEST(CronExpressionTest, ZonePrefix) {
  struct Row {
    const char* name;
    const char* expr;
    const char* from;
    std::vector<std::string> want;
  };
  // Tokyo is 9 hours ahead, so its 09:00 is 00:00Z. The first row starts exactly on a match and
  // must give the next day. Monday 01:00 there is still Sunday 16:00Z, so the weekday has to be
  // taken in the zone. In New York on 9 March the hour after 01:00 (06:00Z) is 03:00 (07:00Z), yet
  // the hourly times stay one real hour apart. On 2 November 01:00 occurs twice, at 05:00Z and
  // 06:00Z, and both are due. The daily 01:30 moves from 06:30Z to 05:30Z, only 23 hours later.
  const Row rows[] = {
      {"Tokyo 9:00", "CRON_TZ=Asia/Tokyo 0 0 9 * * *", "2025-01-01T00:00:00Z",
       {"2025-01-02T00:00:00Z", "2025-01-03T00:00:00Z"}},
      {"weekday in the zone", "CRON_TZ=Asia/Tokyo 0 0 1 * * MON", "2025-01-05T12:00:00Z",
       {"2025-01-05T16:00:00Z", "2025-01-12T16:00:00Z"}},
      {"New York hourly over the spring change", "CRON_TZ=America/New_York 0 0 * * * *", "2025-03-09T05:30:00Z",
       {"2025-03-09T06:00:00Z", "2025-03-09T07:00:00Z", "2025-03-09T08:00:00Z"}},
      {"New York hourly over the autumn change", "CRON_TZ=America/New_York 0 0 * * * *", "2025-11-02T03:30:00Z",
       {"2025-11-02T04:00:00Z", "2025-11-02T05:00:00Z", "2025-11-02T06:00:00Z", "2025-11-02T07:00:00Z"}},
      {"New York daily after the change", "CRON_TZ=America/New_York 0 30 1 * * *", "2025-03-09T00:00:00Z",
       {"2025-03-09T06:30:00Z", "2025-03-10T05:30:00Z"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(NextTimes(row.expr, row.from, int(row.want.size())), row.want) << row.name;
  }
  // Each part carries its own zone, and the second has no prefix here. The joined expression
  // reports the zone of its first part.
  auto e = cronsched::ParseCronExpression("CRON_TZ=Asia/Tokyo 0 0 9 * * * || 0 0 9 * * *");
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE((*e)->GetLocation().has_value());
  EXPECT_EQ((*e)->GetLocation()->Name(), "Asia/Tokyo");
}

// Nothing is found past the last instant a lang::Time holds, and what is
// found is always after the start.
TEST(CronExpressionTest, EndOfTheClockRange) {
  // The start is a lang::Time rather than text so that rows can begin at the very ends of the
  // type's range. `n` is kept apart from `want` so that a row can ask for one time more than it
  // expects and show that the search ends there.
  struct Row {
    const char* name;
    const char* expr;
    lang::Time from;
    size_t n;  // times asked for
    std::vector<std::string> want;
  };
  // The range ends within the second 23:47:16 on 11 April 2262, so that is the last whole second
  // found, and midnight of 12 April is out of reach. It begins on 21 September 1677 shortly after
  // midnight, which makes the 22nd the first midnight. From the last instant NextTime must return
  // before it adds its nanosecond, or the sum would overflow.
  const Row rows[] = {
      {"next new year beyond 2262", "0 0 0 1 1 *", At("2262-01-01T00:00:00Z"), 1, {}},
      {"last midnight the clock holds", "0 0 0 * * *", At("2262-04-10T12:00:00Z"), 2, {"2262-04-11T00:00:00Z"}},
      {"last seconds", "* * * * * *", At("2262-04-11T23:47:15Z"), 2, {"2262-04-11T23:47:16Z"}},
      {"from the last instant", "* * * * * *", lang::Time::max(), 1, {}},
      {"from the first instant", "0 0 0 * * *", lang::Time::min(), 1, {"1677-09-22T00:00:00Z"}},
  };
  for (const Row& row : rows) {
    auto e = cronsched::ParseCronExpression(std::string("CRON_TZ=UTC ") + row.expr);
    ASSERT_TRUE(e.has_value()) << row.name;
    std::vector<std::string> got;
    lang::Time t = row.from;
    for (size_t i = 0; i < row.n; ++i) {
      auto next = (*e)->NextTime(t);
      if (!next) break;
      // A sum that wrapped past the end of the range would come out as a time before the start.
      EXPECT_GT(*next, t) << row.name;
      t = *next;
      got.push_back(UTCText(t));
    }
    EXPECT_EQ(got, row.want) << row.name;
  }
}

// Every due time found must be the first matching minute after the one
// before, checked minute by minute over a few days.
TEST(CronExpressionTest, AgreesWithMinuteByMinuteSearch) {
  // `match` restates the expression as plain arithmetic on the local clock. It sees no seconds,
  // day of month or month, so a row must use second 0 and leave those two fields at "*".
  struct Row {
    const char* name;
    const char* expr;
    const char* zone;
    std::function<bool(int hour, int minute, int weekday)> match;  // weekday: Monday 1 .. Sunday 7
  };
  const Row rows[] = {
      {"every 7 minutes", "0 */7 * * * *", "UTC", [](int, int m, int) { return m % 7 == 0; }},
      {"hours 3-5 at :30", "0 30 3-5 * * *", "UTC", [](int h, int m, int) { return m == 30 && h >= 3 && h <= 5; }},
      {"Tokyo weekends every 3 hours", "0 0 */3 * * SAT,SUN", "Asia/Tokyo",
       [](int h, int m, int wd) { return m == 0 && h % 3 == 0 && wd >= 6; }},
  };
  for (const Row& row : rows) {
    auto loc = cronsched::LoadLocation(row.zone);
    ASSERT_TRUE(loc.has_value()) << row.name;
    auto e = cronsched::ParseCronExpression(std::string("CRON_TZ=") + row.zone + " " + row.expr);
    ASSERT_TRUE(e.has_value()) << row.name;
    // Works out the local reading from the zone offset alone, without the civil-date code of the
    // search, so that a mistake there is not repeated here. The divisions round toward zero, which
    // is right only for times after 1970 such as these.
    auto matches = [&](lang::Time t) {
      const int64_t local = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() +
                            loc->OffsetAt(t);
      const int64_t days = local / 86400;
      // Day 0 gives (0 + 3) % 7 + 1 = 4, a Thursday. The starting day, 3 January 2025, is day
      // 20091 and gives 5, a Friday.
      const int weekday = int((days + 3) % 7) + 1;  // 1970-01-01 was a Thursday
      return row.match(int(local / 3600 % 24), int(local / 60 % 60), weekday);
    };
    lang::Time t = At("2025-01-03T00:00:00Z");
    const lang::Time end = t + std::chrono::hours(24 * 5);
    // Moves on its own and is never set from a found time. It starts on a whole minute and moves
    // by whole minutes, so it can land exactly on a due time.
    lang::Time brute = t;
    int found = 0;
    while (true) {
      auto next = (*e)->NextTime(t);
      ASSERT_TRUE(next.has_value()) << row.name;
      // A time exactly at `end` is still compared; the first one past it ends the row.
      if (*next > end) break;
      // Moves at least one minute before testing, otherwise the match just compared would be found
      // again. If NextTime skips a match, the scan stops earlier than *next; if it returns a time
      // that does not match, the scan runs past it. Either way the texts differ.
      do brute += std::chrono::minutes(1);
      while (!matches(brute));
      // Has to stop at the first difference, because from then on the two searches are no longer
      // in step.
      ASSERT_EQ(UTCText(*next), UTCText(brute)) << row.name;
      t = *next;
      ++found;
    }
    // Guards against a row that ends after hardly any comparisons. Over the five days the 3-5
    // o'clock row has 3 x 5 = 15 times and the Tokyo weekend 2 x 8 = 16.
    EXPECT_GE(found, 10) << row.name;
  }
}

// The process zone is read from TZ once, so these run in a fresh process.
TEST(CronExpressionDeathTest, LocalZoneFromTZ) {
  // The "threadsafe" style starts the test program anew for the child. A plain fork would inherit
  // a process zone that earlier tests may already have caused to be read, and setting TZ would
  // then change nothing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child, so its verdict comes back only as the exit code, with 0 for
  // success. TZ has to be set before the first parse without a prefix, which asks for the local
  // zone. The start is 09:00 in Tokyo, so the local expression is next due a day later at 00:00Z,
  // while the UTC one is due the same day at 09:00Z.
  EXPECT_EXIT(
      {
        setenv("TZ", "Asia/Tokyo", 1);
        const lang::Time from = At("2025-01-01T00:00:00Z");
        auto utc = cronsched::ParseCronExpression("CRON_TZ=UTC 0 0 9 * * *");
        auto local = cronsched::ParseCronExpression("0 0 9 * * *");
        const bool ok = utc && local && UTCText(*(*utc)->NextTime(from)) == "2025-01-01T09:00:00Z" &&
                        UTCText(*(*local)->NextTime(from)) == "2025-01-02T00:00:00Z" &&
                        cronsched::Location::Local().OffsetAt(from) == 9 * 3600;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
