/*
 * Checks the text forms of durations and times against tables of input and expected output. The
 * duration tests compare exact strings and exact nanosecond counts, out to both ends of int64. The
 * time tests share one instant, kT, whose fraction has nine different digits, so a dropped or
 * rounded digit shows up in the result. Round-trip tests then feed the output of the formatter
 * back to the parser, which catches a disagreement between the two that separate tables could
 * miss.
 */
#include "framework/core/lang/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace framework::core::lang {
namespace {

// Nanoseconds in a second. Being int64_t, it makes products such as 90 * kSecond 64-bit, where int
// would overflow.
constexpr int64_t kSecond = 1000000000;

// Seconds are the smallest unit of a value of one second or more, with the rest as a fraction:
// 3723.5 s is 1 h + 2 min + 3.5 s. Below a second a single smaller unit is chosen. The int64
// minimum has a row of its own because its magnitude, 9223372036854775808, does not fit in
// int64_t, so it cannot be negated in place.
TEST(DurationTest, String) {
  struct {
    int64_t ns;
    const char* want;
  } rows[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {2200000, "2.2ms"},
      {300000000, "300ms"},
      {1500000000, "1.5s"},
      {90 * kSecond, "1m30s"},
      {4 * 3600 * kSecond, "4h0m0s"},
      {-5400 * kSecond, "-1h30m0s"},
      {3723 * kSecond + 500000000, "1h2m3.5s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& row : rows) EXPECT_EQ(Duration(row.ns).String(), row.want) << row.ns;
}

TEST(DurationTest, Parse) {
  struct {
    const char* in;
    int64_t want;
  } rows[] = {
      {"1m30s", 90 * kSecond},
      {"1.5s", 1500000000},
      {"300ms", 300000000},
      {"-1.5h", -5400 * kSecond},
      {"2h45m", (2 * 3600 + 45 * 60) * kSecond},
      {"0", 0},
      {"-0", 0},
      {"+5s", 5 * kSecond},
      {"0s", 0},
      {".5s", 500000000},
      {"1.s", kSecond},
      {"100ns", 100},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},
      {"1\xCE\xBCs", 1000},
      {"1h1m1s1ms1us1ns", 3661 * kSecond + 1001001},
      {"1.0000000001s", kSecond},
      {"0.3333333333333333333h", 1200 * kSecond},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& row : rows) {
    Result<Duration> d = Duration::Parse(row.in);
    // Stops the test before d is dereferenced without a value; the streamed d.error() is evaluated
    // only when the check fails.
    ASSERT_TRUE(d.has_value()) << row.in << ": " << d.error().Error();
    EXPECT_EQ(d->Nanoseconds(), row.want) << row.in;
  }
}

// A unit runs up to the next digit or point, so "1s 2s" reports the unit "s " with its space.
// 3000000h is 1.08e19 ns, above the int64 maximum of about 9.22e18. 9223372036854775808ns fails by
// one, though the same digits with a minus sign parse. The wanted texts are raw strings: \xc2\xb5
// there is eight printed characters, the escaped form of two bytes.
TEST(DurationTest, ParseErrors) {
  struct {
    const char* in;
    const char* want;
  } rows[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"1s 2s", R"(time: unknown unit "s " in duration "1s 2s")"},
  };
  for (const auto& row : rows) {
    Result<Duration> d = Duration::Parse(row.in);
    ASSERT_FALSE(d.has_value()) << row.in;
    EXPECT_EQ(d.error().Error(), row.want) << row.in;
  }
}

TEST(DurationTest, RoundTripAndArithmetic) {
  // The last value is 25h1m1s plus 7 ns: hours go past 24 as there is no day unit, and the
  // fraction needs its leading zeros to come back as 7.
  for (int64_t ns : {int64_t{1}, int64_t{999}, int64_t{1500}, 61 * kSecond, 90061 * kSecond + 7}) {
    Result<Duration> back = Duration::Parse(Duration(ns).String());
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(back->Nanoseconds(), ns);
  }
  EXPECT_EQ(Duration::Minutes(1) + Duration::Seconds(30), Duration(std::chrono::seconds(90)));
  EXPECT_EQ((Duration::Milliseconds(1500)).Milliseconds(), 1500);
  EXPECT_DOUBLE_EQ(Duration::Milliseconds(1500).Seconds(), 1.5);
  EXPECT_LT(Duration::Seconds(1), Duration::Minutes(1));
}

// 2009-11-10 23:04:05.123456789 UTC (a Tuesday).
const Time kT = Time(std::chrono::seconds(1257894245)) + std::chrono::nanoseconds(123456789);

// Fractions are cut, not rounded: six digits of .123456789 give 123456. An offset can move the
// date, as +01:00 turns 23:04 into 00:04 on the 11th, which the 12-hour clock shows as 12:04 am. A
// zone without a name prints its offset, -0530 for -19800 s, while offset 0 prints UTC. November
// 10 is day 314 of 2009.
TEST(TimeLayoutTest, Format) {
  struct {
    std::string_view layout;
    int offset;
    const char* zone;
    const char* want;
  } rows[] = {
      {kRFC3339, 0, "", "2009-11-10T23:04:05Z"},
      {kRFC3339, -7 * 3600, "", "2009-11-10T16:04:05-07:00"},
      {kRFC3339Nano, 0, "", "2009-11-10T23:04:05.123456789Z"},
      {kRFC3339Nano, 3600, "", "2009-11-11T00:04:05.123456789+01:00"},
      {"2006-01-02 15:04:05", 0, "", "2009-11-10 23:04:05"},
      {"01-02", 0, "", "11-10"},
      {"15:04:05.000", 0, "", "23:04:05.123"},
      {"15:04:05,000000", 0, "", "23:04:05,123456"},
      {"Jan _2 Mon", 0, "", "Nov 10 Tue"},
      {"Monday, January 2", 0, "", "Tuesday, November 10"},
      {"3:04PM", 0, "", "11:04PM"},
      {"03:04 pm", 3600, "", "12:04 am"},
      {"-0700 MST", 3600, "CET", "+0100 CET"},
      {"MST", 0, "", "UTC"},
      {"MST", -5 * 3600 - 1800, "", "-0530"},
      {"Z07:00 Z0700 -07", 0, "", "Z Z +00"},
      {"-07:00:00", -3723, "", "-01:02:03"},
      {"2006-002 __2", 0, "", "2009-314 314"},
      {"06 1 2 3 4 5", 0, "", "09 11 10 11 4 5"},
      {"literal text", 0, "", "literal text"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(FormatTime(kT, row.layout, row.offset, row.zone), row.want) << row.layout;
  }
  // Trailing zeros of .999 go, and the point with them.
  EXPECT_EQ(FormatTime(Time(std::chrono::milliseconds(120)), "05.999"), "00.12");
  EXPECT_EQ(FormatTime(Time(std::chrono::seconds(1)), "05.999"), "01");
  // Before 1970.
  EXPECT_EQ(FormatTime(Time(std::chrono::seconds(-1)), kRFC3339), "1969-12-31T23:59:59Z");
}

// Fields missing from the layout count as their lowest value: without seconds the result is 5 s
// before whole, and without a clock it is midnight, 1257811200. An offset is subtracted to reach
// UTC, so midnight at -0130 is 5400 s later. The two-digit year 69 means 1969, 365 days before the
// epoch.
TEST(TimeLayoutTest, Parse) {
  const Time whole = Time(std::chrono::seconds(1257894245));
  struct {
    std::string_view layout;
    const char* text;
    Time want;
  } rows[] = {
      {kRFC3339, "2009-11-10T23:04:05Z", whole},
      {kRFC3339, "2009-11-11T00:04:05+01:00", whole},
      {kRFC3339Nano, "2009-11-10T23:04:05.123456789Z", kT},
      {kRFC3339, "2009-11-10T23:04:05.123456789Z", kT},  // fraction accepted after seconds
      {"2006-01-02 15:04:05", "2009-11-10 23:04:05", whole},
      {"2006-01-02 15:04:05.000", "2009-11-10 23:04:05.123", whole + std::chrono::milliseconds(123)},
      {"Jan 2 2006 3:04PM", "nov 10 2009 11:04PM", whole - std::chrono::seconds(5)},
      {"2006-01-02 -0700", "2009-11-10 -0130", Time(std::chrono::seconds(1257811200 + 5400))},
      {"2006-01-02 MST", "2009-11-10 UTC", Time(std::chrono::seconds(1257811200))},
      {"2006-002", "2009-314", Time(std::chrono::seconds(1257811200))},
      {"06-01-02", "69-01-01", Time(std::chrono::seconds(-31536000))},
      // The two ends of what 64-bit nanoseconds hold.
      {kRFC3339Nano, "2262-04-11T23:47:16.854775807Z", Time::max()},
      {kRFC3339Nano, "1677-09-21T00:12:43.145224192Z", Time::min()},
  };
  for (const auto& row : rows) {
    Result<Time> t = ParseTime(row.layout, row.text);
    ASSERT_TRUE(t.has_value()) << row.text << ": " << t.error().Error();
    // Compares the raw tick counts so that a failure prints two numbers.
    EXPECT_EQ(t->time_since_epoch().count(), row.want.time_since_epoch().count()) << row.text;
  }
}

// Text that does not fit the layout is reported with the layout, the unread rest and the element
// expected there; a field that reads well but has an impossible value names only the text and the
// field. The range in the last messages is given in whole seconds that fit: the minimum lies at
// 00:12:43.145..., so the first whole second inside is 00:12:44.
TEST(TimeLayoutTest, ParseErrors) {
  struct {
    // A plain C string, so the rows pass data() of the layout constants; this works because those
    // views cover whole string literals, which end in a null character.
    const char* layout;
    const char* text;
    const char* want;
  } rows[] = {
      {"2006-01-02", "2009-13-10", R"(parsing time "2009-13-10": month out of range)"},
      {"2006-01-02", "2009-11-x", R"(parsing time "2009-11-x" as "2006-01-02": cannot parse "x" as "02")"},
      {"2006-01-02", "2009/11/10", R"(parsing time "2009/11/10" as "2006-01-02": cannot parse "/11/10" as "-")"},
      {"2006", "2009x", R"(parsing time "2009x": extra text: "x")"},
      {"2006-01-02", "2009-02-30", R"(parsing time "2009-02-30": day out of range)"},
      {"15:04", "25:00", R"(parsing time "25:00": hour out of range)"},
      {kRFC3339.data(), "2009-11-10T23:04:05", R"(parsing time "2009-11-10T23:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      // Outside what 64-bit nanoseconds hold: an error, not a time wrapped into another century.
      {kRFC3339.data(), "2300-01-01T00:00:00Z",
       R"(parsing time "2300-01-01T00:00:00Z": time outside the supported range 1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z)"},
      {kRFC3339Nano.data(), "2262-04-11T23:47:16.854775808Z",
       R"(parsing time "2262-04-11T23:47:16.854775808Z": time outside the supported range 1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z)"},
      {kRFC3339.data(), "2262-04-12T01:00:00-02:00",
       R"(parsing time "2262-04-12T01:00:00-02:00": time outside the supported range 1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z)"},
      {"2006-01-02", "1600-01-01",
       R"(parsing time "1600-01-01": time outside the supported range 1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z)"},
  };
  for (const auto& row : rows) {
    Result<Time> t = ParseTime(row.layout, row.text);
    ASSERT_FALSE(t.has_value()) << row.text;
    EXPECT_EQ(t.error().Error(), row.want) << row.text;
  }
}

TEST(TimeLayoutTest, FormatParseRoundTrip) {
  // The explicit string_view gives both list elements one type, which the braced list needs. At
  // offset 0 the first layout writes Z and the second +00:00, so both spellings are read back.
  for (std::string_view layout : {kRFC3339Nano, std::string_view("2006-01-02T15:04:05.000000000-07:00")}) {
    // The last offset is -09:30, which shows kT as 13:34:05.123456789; losing the half hour or its
    // sign would give another instant.
    for (int offset : {0, 3600, -9 * 3600 - 1800}) {
      const std::string text = FormatTime(kT, layout, offset);
      Result<Time> back = ParseTime(layout, text);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, kT) << text;
    }
  }
}

}  // namespace
}  // namespace framework::core::lang
