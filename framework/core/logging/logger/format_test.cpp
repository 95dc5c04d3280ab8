/*
 * Checks Formatter from the outside: each test compiles a format with New, formats a hand-built
 * record and compares the whole line, or the whole error text. Times come from Utc or Local rather
 * than the real clock, so the expected texts hold in whatever time zone the tests run. Cache
 * behaviour is covered by sending several records through one Formatter in a chosen order. The
 * last test covers the setting names of the levels.
 */
#include "framework/core/logging/logger/format.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "framework/core/logging/logger/levels.h"

namespace lang = framework::core::lang;
namespace logger = framework::core::logging::logger;

namespace {

lang::Time Utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ns = 0) {
  namespace c = std::chrono;
  // sys_days turns the calendar date into days since the epoch, so the hours, minutes and seconds
  // can simply be added.
  const c::sys_days date = c::year(y) / c::month(mo) / c::day(d);
  // The sum counts nanoseconds; the explicit cast is needed where the system clock ticks more
  // coarsely, as that conversion is not implicit.
  return c::time_point_cast<c::system_clock::duration>(date + c::hours(h) + c::minutes(mi) + c::seconds(s) +
                                                       c::nanoseconds(ns));
}

// The moment whose local wall clock reads the given time.
lang::Time Local(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  const lang::Time guess = Utc(y, mo, d, h, mi, s);
  // The wall time is first read as if it were UTC to find the offset, which is then taken off:
  // with an offset of 7200 seconds, 14:03:09 becomes 12:03:09 UTC.
  const int offset = lang::LocalUtcOffset(guess);
  const lang::Time t = guess - std::chrono::seconds(offset);
  // The guess and the result lie one offset apart, so a clock change between them would give a
  // wrong moment; this check reports such a date.
  EXPECT_EQ(lang::LocalUtcOffset(t), offset);
  return t;
}

// Everything but the time is fixed; tests that need another level, file or message overwrite the
// field afterwards.
lang::log::Record TaskRecord(lang::Time t) {
  lang::log::Record r;
  r.level = lang::log::Level::Error;
  r.time = t;
  r.file = "/src/ruvo/core/task/task.cpp";
  r.line = 88;
  r.function = "task.(*Runner).Run";
  r.message = "msg";
  return r;
}

TEST(Formatter, DefaultFormatWithInjectedClockAndCallSite) {
  auto f = logger::Formatter::New(logger::kDefaultFormat);
  // error() is evaluated only when the check fails, because the streamed part of an ASSERT runs
  // only then.
  ASSERT_TRUE(f) << f.error().Error();
  EXPECT_EQ(f->Format(TaskRecord(Local(2025, 5, 7, 14, 3, 9))), "[05-07 14:03:09] [ERR] [task.cpp:88] msg\n");
  // The per-second caches follow the clock.
  EXPECT_EQ(f->Format(TaskRecord(Local(2025, 5, 7, 14, 3, 10))), "[05-07 14:03:10] [ERR] [task.cpp:88] msg\n");
  // The date changes here as well as the time, so a date text kept from the May records would
  // show.
  EXPECT_EQ(f->Format(TaskRecord(Local(2025, 12, 31, 23, 59, 59))), "[12-31 23:59:59] [ERR] [task.cpp:88] msg\n");
}

TEST(Formatter, Verbs) {
  // Nine different fraction digits show that the .000 layout cuts to 123 while %Ns prints them
  // all.
  const lang::Time utc = Utc(2025, 5, 7, 14, 3, 9, 123456789);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // %RelFile shortens only paths below the working directory, so this path is built at run time. A
  // row keeps a pointer into the string, which therefore has to outlive the table.
  const std::string below_cwd = std::string(cwd) + "/sub/file.cpp";
  struct Row {
    const char* format;
    std::string want;
    const char* file = "/src/ruvo/core/task/task.cpp";
    std::string message = "msg";
  } rows[] = {
      {"%Msg", "msg"},
      {"%Level %Lev %LEVEL %LEV %l", "Error Err ERROR ERR e"},
      {"%File|%FullPath", "task.cpp|/src/ruvo/core/task/task.cpp"},
      {"%RelFile", "/src/ruvo/core/task/task.cpp"},
      {"%RelFile", "sub/file.cpp", below_cwd.c_str()},
      {"%Func|%FuncShort", "task.(*Runner).Run|Run"},
      {"%Line", "88"},
      {"%UTCTime", "14:03:09"},
      {"%Ns %UTCNs", "1746626589123456789 1746626589123456789"},
      {"%UTCDate", "2025-05-07"},
      {"%UTCDate(2006/01/02 15:04:05.000)", "2025/05/07 14:03:09.123"},
      {"%UTCDate()", ""},
      {"%EscM(31)x%EscM(0)", "\x1b[31mx\x1b[0m"},
      {"%EscM", "WRONG_ESCAPE"},
      {"%EscM()", "WRONG_ESCAPE"},
      {"%EscapedMsg", "say \u201Dhi\u201D", nullptr, "say \"hi\""},
      {"a%nb%tc", "a\nb\tc"},
      {"100%%", "100%"},
      {"%Msgs", "msgs"},                 // longest verb, rest is text
      {"%FuncShortX", "RunX"},
      {"%Lines", "88s"},
      {"%LEVELS", "ERRORS"},
      {"%UTCDatex(01)", "2025-05-07x(01)"},  // a parameter only after the exact name
      {"%Msg(x)", "msg(x)"},
      {"%lo", "eo"},
  };
  for (const Row& row : rows) {
    auto f = logger::Formatter::New(row.format);
    ASSERT_TRUE(f) << row.format << ": " << f.error().Error();
    lang::log::Record r = TaskRecord(utc);
    // A null file keeps the path of TaskRecord; the %EscapedMsg row passes null just to reach the
    // message field behind it.
    if (row.file) r.file = row.file;
    r.message = row.message;
    EXPECT_EQ(f->Format(r), row.want) << row.format;
  }
}

// Month, day and hour have one digit, which shows the padding: plain %Date gives 01-02, the layout
// "Jan 2" gives 2.
TEST(Formatter, LocalTimeVerbs) {
  const lang::Time t = Local(2025, 1, 2, 3, 4, 5);
  auto f = logger::Formatter::New("%Time|%Date|%Date(Jan 2 15:04)");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Format(TaskRecord(t)), "03:04:05|2025-01-02|Jan 2 03:04");
}

// The first format returns to Info after an Error within one second, then starts the next second
// with Error, so a text kept for the wrong level or second would show. The second format moves
// only the milliseconds, 005 to 006, which a text kept per second would miss.
TEST(Formatter, LinesWithinOneSecondFollowTheirLevelAndFraction) {
  const lang::Time t = Local(2025, 5, 7, 14, 3, 9);
  using Level = lang::log::Level;
  struct Line {
    lang::Time time;
    Level level;
    const char* want;
  };
  struct Row {
    const char* format;
    std::vector<Line> lines;
  } rows[] = {
      {"[%Date(01-02) %Time] [%LEV] %Msg",
       {{t, Level::Info, "[05-07 14:03:09] [INF] msg"},
        {t + std::chrono::milliseconds(1), Level::Error, "[05-07 14:03:09] [ERR] msg"},
        {t + std::chrono::milliseconds(2), Level::Info, "[05-07 14:03:09] [INF] msg"},
        {t + std::chrono::seconds(1), Level::Error, "[05-07 14:03:10] [ERR] msg"},
        {t + std::chrono::seconds(1), Level::Info, "[05-07 14:03:10] [INF] msg"}}},
      {"%Date(15:04:05.000) %Lev %l|%File",
       {{t + std::chrono::milliseconds(5), Level::Warn, "14:03:09.005 Wrn w|task.cpp"},
        {t + std::chrono::milliseconds(6), Level::Warn, "14:03:09.006 Wrn w|task.cpp"},
        {t + std::chrono::milliseconds(6), Level::Trace, "14:03:09.006 Trc t|task.cpp"}}},
  };
  for (const Row& row : rows) {
    // One Formatter serves all lines of a row, so its caches carry over from line to line and the
    // order of the lines matters.
    auto f = logger::Formatter::New(row.format);
    ASSERT_TRUE(f) << row.format;
    for (const Line& line : row.lines) {
      lang::log::Record r = TaskRecord(line.time);
      r.level = line.level;
      EXPECT_EQ(f->Format(r), line.want) << row.format;
    }
  }
}

// Positions point just past the "%": in "[%Xyz]" it stands at 1 and the error says 2. For a bad
// parameter they point at the parenthesis, 6 in "[%Date(". The row with %msg shows that verb names
// are case-sensitive.
TEST(Formatter, FormatErrors) {
  struct Row {
    const char* format;
    const char* want;
  } rows[] = {
      {"abc%", "format error: % cannot be last symbol"},
      {"%", "format error: % cannot be last symbol"},
      {"ab% x", "format error: lack of formatter after % at 3"},
      {"%1", "format error: lack of formatter after % at 1"},
      {"[%Xyz]", "format error: unrecognized formatter at 2: Xyz"},
      {"%Msg %msg", "format error: unrecognized formatter at 6: msg"},
      {"[%Date(01-02 %Time]", "Unmatched parenthesis or invalid parameter at 6: (01-02 %Time]"},
      {"%EscM(", "Unmatched parenthesis or invalid parameter at 5: ("},
  };
  for (const Row& row : rows) {
    auto f = logger::Formatter::New(row.format);
    ASSERT_FALSE(f) << row.format;
    EXPECT_EQ(f.error().Error(), row.want) << row.format;
  }
}

// Names match whole, in either case: "warning" is not taken for warn and falls back to Trace, like
// the empty name.
TEST(Levels, SettingNames) {
  using L = logger::Level;
  struct Row {
    const char* name;
    L want;
  } rows[] = {
      {"trace", L::Trace}, {"debug", L::Debug},       {"info", L::Info},   {"INFO", L::Info},
      {"Warn", L::Warn},   {"error", L::Error},       {"critical", L::Critical}, {"off", L::Off},
      {"verbose", L::Trace}, {"warning", L::Trace}, {"", L::Trace},
  };
  for (const Row& row : rows) EXPECT_EQ(logger::LevelFromName(row.name), row.want) << row.name;
}

}  // namespace
