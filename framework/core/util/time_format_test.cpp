/*
 * Checks the time and duration helpers against fixed rows: Unix times with the text they format
 * to, bad texts with the exact panic message, and duration texts with their value or the fallback.
 * The local-zone rows depend on the process-wide TZ variable, so CheckLocalZoneRows sets it in a
 * death-test child, and its count of failing rows becomes the exit code.
 */
#include "framework/core/util/time_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "framework/core/lang/panic.h"

namespace framework::core::util {
namespace {

// Sets the process's local zone for one test (POSIX TZ rules need no zone files).
class LocalZone {
 public:
  // The old value is copied because setenv may invalidate the pointer from getenv; tzset makes the
  // C library take in the new TZ.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An empty TZ is not the same as none, so a variable that was unset before is removed again.
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeFormatTest, FormatTime) {
  // 1700000000 is 22:13:20 UTC on the 14th; an offset of -23 * 3600 takes it past midnight to
  // 23:13:20 on the 13th.
  struct Row {
    int64_t unix;
    int offset;
    const char* want;
  } rows[] = {
      {0, 0, "1970-01-01 00:00:00"},
      {1700000000, 0, "2023-11-14 22:13:20"},
      {1700000000, 3600, "2023-11-14 23:13:20"},
      {1700000000, -23 * 3600, "2023-11-13 23:13:20"},
      {951782400, 0, "2000-02-29 00:00:00"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(FormatTime(FromUnixTimestamp(row.unix), row.offset), row.want) << row.unix << " " << row.offset;
  }
}

// Round trips through a zone with summer time; the number of failing rows,
// each reported on stderr.
int CheckLocalZoneRows() {
  // POSIX offsets count west of UTC, so CET-1 is one hour east. Summer time runs from the last
  // Sunday of March to the last Sunday of October at 03:00.
  LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 02:00:00 on 2023-10-29 comes twice. The offset at 02:00 UTC is already +1, which leads to
  // 01:00 UTC, where it is +1 too, so parsing gives the second one, 1698541200.
  struct Row {
    int64_t unix;
    const char* local;
  } rows[] = {
      {1700000000, "2023-11-14 23:13:20"},  // winter, +1
      {1690000000, "2023-07-22 06:26:40"},  // summer, +2
      {1698541200, "2023-10-29 02:00:00"},  // the hour after the change back
      {0, "1970-01-01 01:00:00"},
  };
  int failures = 0;
  for (const Row& row : rows) {
    const std::string formatted = FormatTimeWithLocalTZ(FromUnixTimestamp(row.unix));
    const lang::Time parsed = ParseTimeWithLocalTZ(row.local);
    if (formatted != row.local || parsed != FromUnixTimestamp(row.unix)) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(parsed.time_since_epoch()).count();
      std::fprintf(stderr, "row %s: formatted %s, parsed %lld\n", row.local, formatted.c_str(),
                   static_cast<long long>(secs));
      ++failures;
    }
  }
  // _Exit need not flush open streams, so the reports are pushed out here.
  std::fflush(stderr);
  return failures;
}

// Changing the zone is not safe while other threads read it (the logger
// does), so the checks run in a fresh process of their own.
TEST(TimeFormatTest, LocalZoneRoundTrip) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(CheckLocalZoneRows()), ::testing::ExitedWithCode(0), "");
}

TEST(TimeFormatTest, ParseRejectsOtherLayouts) {
  struct Row {
    const char* text;
    const char* want;
  } rows[] = {
      {"2024-01-02T03:04:05",
       R"(parsing time "2024-01-02T03:04:05" as "2006-01-02 15:04:05": cannot parse "T03:04:05" as " ")"},
      {"2024-13-02 03:04:05", R"(parsing time "2024-13-02 03:04:05": month out of range)"},
      {"", R"(parsing time "" as "2006-01-02 15:04:05": cannot parse "" as "2006")"},
  };
  for (const Row& row : rows) {
    try {
      ParseTimeWithLocalTZ(row.text);
      ADD_FAILURE() << "no panic for " << row.text;
    } catch (const lang::Panic& p) {
      EXPECT_EQ(p.Text(), row.want) << row.text;
    }
  }
}

TEST(TimeFormatTest, GetDurationOrDefault) {
  // No row's text means 7 seconds, so that result can come from the fallback alone.
  const lang::Duration def = lang::Duration::Seconds(7);
  // Both the micro sign U+00B5 and the Greek letter U+03BC are read as micro. "0" needs no unit,
  // "10" does.
  struct Row {
    const char* text;
    lang::Duration want;
  } rows[] = {
      {"10s", lang::Duration::Seconds(10)},
      {"ten", def},
      {"", def},
      {"0", lang::Duration(0)},
      {"1.5h", lang::Duration::Minutes(90)},
      {"2h45m", lang::Duration::Minutes(165)},
      {"-300ms", lang::Duration::Milliseconds(-300)},
      {"+1us", lang::Duration::Microseconds(1)},
      {"3\u00b5s", lang::Duration::Microseconds(3)},
      {"4\u03bcs", lang::Duration::Microseconds(4)},
      {"12ns", lang::Duration(12)},
      {"10", def},
      {"1d", def},
      {" 1s", def},
  };
  for (const Row& row : rows) EXPECT_EQ(GetDurationOrDefault(row.text, def), row.want) << row.text;
}

}  // namespace
}  // namespace framework::core::util
