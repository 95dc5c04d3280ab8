// Parsing cron expressions and finding their next matching time.
#include "framework/core/task/cronsched/cron_expression.h"

#include <date/date.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <chrono>
#include <limits>

#include "framework/core/lang/strings.h"
#include "framework/core/errors/errors.h"

namespace framework::core::task::cronsched {

namespace {

// Field positions, in the order of an expression's field list.
enum FieldIndex : size_t {
  kNano = 0,
  kSecond,
  kMinute,
  kHour,
  kDayOfMonth,
  kMonth,
  kDayOfWeek,
  kFieldCount,
};

constexpr std::array<fieldType, kFieldCount> kFieldTypes = {{
    {"NANO_SECOND", 0, 999999999},
    {"SECOND", 0, 59},
    {"MINUTE", 0, 59},
    {"HOUR", 0, 23},
    {"DAY_OF_MONTH", 1, 31},
    {"MONTH", 1, 12},
    {"DAY_OF_WEEK", 1, 7},
}};

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kDayNames = {"MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"};

// Passes of NextTime and approach steps of one field before giving up.
constexpr int kMaxPasses = 366;
constexpr int kMaxApproachSteps = 365;
// The last year of which a lang::Time (64-bit nanoseconds since 1970) holds
// a part (up to 11 April 2262); a search that passes it finds no time.
constexpr int64_t kMaxYear = 2262;

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

// ---- text helpers ---------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }


std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsBlank(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Go's strconv.Atoi: an optional sign and decimal digits that fit 64 bits.
std::optional<int64_t> Atoi(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return negative ? int64_t(0 - v) : int64_t(v);
}

// ---- parsing ----------------------------------------------------------------

lang::Result<int64_t> ParseValue(std::string_view text, const fieldType& type, bool day_of_week) {
  std::optional<int64_t> v = Atoi(text);
  if (!v) return lang::Fail(errors::Errorf("the value in field %s must be number : %s", type.Field, text));
  const int64_t lo = day_of_week ? 0 : type.MinValue;  // Sunday may be written 0
  if (*v < lo || *v > type.MaxValue) {
    return lang::Fail(errors::Errorf("the value in field %s must be between %d and %d", type.Field, type.MinValue,
                                     type.MaxValue));
  }
  return *v;
}

// `stepped`: the range stands before a "/"; a single value then runs up to
// the field's maximum.
lang::Result<valueRange> ParseRange(std::string_view text, const fieldType& type, bool day_of_week, bool stepped) {
  if (text == "*") return valueRange{type.MinValue, type.MaxValue};
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto v = ParseValue(text, type, day_of_week);
    if (!v) return lang::Fail(v.error());
    return valueRange{*v, stepped ? type.MaxValue : *v};
  }
  auto first = ParseValue(text.substr(0, dash), type, day_of_week);
  if (!first) return lang::Fail(first.error());
  auto second = ParseValue(text.substr(dash + 1), type, day_of_week);
  if (!second) return lang::Fail(second.error());
  int64_t lo = *first;
  if (day_of_week && lo == 7) lo = 0;  // "SUN-TUE" is 0-2
  return valueRange{lo, *second};
}

lang::Result<cronFieldBits> parseField(std::string_view text, FieldIndex index) {
  const fieldType& type = kFieldTypes[index];
  const bool day_of_week = index == kDayOfWeek;
  std::string field(text);
  if (index == kMonth || day_of_week) {
    std::transform(field.begin(), field.end(), field.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (index == kMonth) {
      for (size_t i = 0; i < kMonthNames.size(); ++i) ReplaceAll(field, kMonthNames[i], std::to_string(i + 1));
    } else {
      for (size_t i = 0; i < kDayNames.size(); ++i) ReplaceAll(field, kDayNames[i], std::to_string(i + 1));
    }
  }

  cronFieldBits out{type, 0};
  for (std::string_view item : Split(field, ",")) {
    int64_t step = 1;
    lang::Result<valueRange> range;
    const size_t slash = item.find('/');
    if (slash == std::string_view::npos) {
      range = ParseRange(item, type, day_of_week, false);
      if (!range) return lang::Fail(range.error());
    } else {
      range = ParseRange(item.substr(0, slash), type, day_of_week, true);
      if (!range) return lang::Fail(range.error());
      const std::string_view step_text = item.substr(slash + 1);
      std::optional<int64_t> n = Atoi(step_text);
      if (!n) return lang::Fail(errors::Errorf("step must be number : \"%s\"", step_text));
      if (*n < 1) return lang::Fail(errors::Errorf("step must be 1 or higher in \"%s\"", field));
      step = *n;
    }
    for (int64_t v = range->MinValue; v <= range->MaxValue && v < 64; v += step) out.Bits |= uint64_t(1) << v;
  }
  if (day_of_week && (out.Bits & 1)) {
    out.Bits = (out.Bits & ~uint64_t(1)) | (uint64_t(1) << 7);  // Sunday is 7 inside
  }
  return out;
}

// ---- calendar arithmetic in a zone -----------------------------------------

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t NanosOf(lang::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

lang::Time TimeOfNanos(int64_t ns) {
  return lang::Time(std::chrono::duration_cast<lang::Time::duration>(std::chrono::nanoseconds(ns)));
}

// Stands for every time past the last one a lang::Time holds: a search that
// reaches it has found no time. It is never a match (its nanoseconds are
// not 0).
const lang::Time kBeyond = lang::Time::max();

// The wall-clock reading of an instant in a zone.
struct Civil {
  int64_t year;
  int64_t month, day, hour, minute, second, nano;
  int64_t weekday;  // Monday 1 .. Sunday 7
};

// Works in whole seconds, so that no reading near either end of the range
// overflows.
Civil ToCivil(lang::Time t, const Location& loc) {
  const int64_t ns = NanosOf(t);
  const int64_t secs = FloorDiv(ns, kNanosPerSecond);
  const int64_t local = secs + loc.OffsetAt(t);
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t rest = local - days * kSecondsPerDay;
  const date::sys_days sd{date::days(days)};
  const date::year_month_day ymd(sd);
  Civil c{};
  c.year = int(ymd.year());
  c.month = unsigned(ymd.month());
  c.day = unsigned(ymd.day());
  c.weekday = date::weekday(sd).iso_encoding();
  c.nano = ns - secs * kNanosPerSecond;
  c.second = rest % 60;
  c.minute = (rest / 60) % 60;
  c.hour = rest / 3600;
  return c;
}

// Go's time.Date at midnight-based fields: a month or day out of range rolls
// over into the next month or year. kBeyond past the range of lang::Time.
lang::Time FromCivil(const Location& loc, int64_t year, int64_t month, int64_t day, int64_t hour = 0) {
  const int64_t m0 = month - 1;
  year += FloorDiv(m0, 12);
  if (year > kMaxYear) return kBeyond;
  const int64_t m = m0 - FloorDiv(m0, 12) * 12 + 1;
  const date::sys_days first = date::year(int(year)) / date::month(unsigned(m)) / date::day(1);
  const int64_t days = first.time_since_epoch().count() + day - 1;
  return loc.FromLocalSeconds(days * kSecondsPerDay + hour * 3600);
}

bool IsLeapYear(int64_t year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

int64_t DaysInMonth(int64_t year, int64_t month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

int64_t getTimeValue(FieldIndex f, const Civil& c) {
  switch (f) {
    case kNano: return c.nano;
    case kSecond: return c.second;
    case kMinute: return c.minute;
    case kHour: return c.hour;
    case kDayOfMonth: return c.day;
    case kMonth: return c.month;
    case kDayOfWeek: return c.weekday;
    default: return 0;
  }
}

// The largest value field f takes in the cycle of `c`: the days of its
// month for the day of month, else the field's maximum.
int64_t getFieldMaxValue(FieldIndex f, const Civil& c) {
  if (f == kDayOfMonth) return DaysInMonth(c.year, c.month);
  return kFieldTypes[f].MaxValue;
}

// `t` with every field finer than `f` at its minimum. Fields up to the hour
// are cut arithmetically so that an hour that occurs twice keeps its place.
lang::Time Truncate(FieldIndex f, lang::Time t, const Location& loc) {
  if (f == kNano) return t;
  const Civil c = ToCivil(t, loc);
  int64_t cut = c.nano;
  if (f >= kMinute) cut += c.second * kNanosPerSecond;
  if (f >= kHour) cut += c.minute * 60 * kNanosPerSecond;
  return TimeOfNanos(NanosOf(t) - cut);
}

// `t` moved on by k units of f (a nanosecond, second, minute or hour) as a
// duration, with every finer field at its minimum.
lang::Time AddUnits(FieldIndex f, lang::Time t, int64_t k, const Location& loc) {
  static constexpr int64_t kUnit[] = {1, kNanosPerSecond, 60 * kNanosPerSecond, 3600 * kNanosPerSecond};
  int64_t delta = 0, ns = 0;
  if (__builtin_mul_overflow(k, kUnit[f], &delta) || __builtin_add_overflow(NanosOf(t), delta, &ns)) return kBeyond;
  return Truncate(f, TimeOfNanos(ns), loc);
}

// The first instant after `t` at which field f begins a new cycle: the next
// second, minute or hour for the three finest fields, the next day for the
// hour, the first of the next month for the day of month, the next first of
// January for the month and the next Monday for the day of week; every finer
// field at its minimum.
lang::Time nextCycle(FieldIndex f, lang::Time t, const Location& loc) {
  switch (f) {
    case kNano:
    case kSecond:
    case kMinute: return AddUnits(FieldIndex(f + 1), t, 1, loc);
    default: break;
  }
  const Civil c = ToCivil(t, loc);
  switch (f) {
    case kHour: return FromCivil(loc, c.year, c.month, c.day + 1);
    case kDayOfMonth: return FromCivil(loc, c.year, c.month + 1, 1);
    case kMonth: return FromCivil(loc, c.year + 1, 1, 1);
    case kDayOfWeek: return FromCivil(loc, c.year, c.month, c.day + 8 - c.weekday);
    default: return kBeyond;
  }
}

// The first instant after `t` at which field f takes the value n (above its
// present value and within the cycle of `t`), every finer field at its
// minimum. An hour that the clocks skip gives the instant of the change.
lang::Time with(FieldIndex f, lang::Time t, int64_t n, const Location& loc) {
  const Civil c = ToCivil(t, loc);
  const int64_t cur = getTimeValue(f, c);
  switch (f) {
    case kNano:
    case kSecond:
    case kMinute:
      return AddUnits(f, t, n - cur, loc);
    case kHour: {
      lang::Time r = FromCivil(loc, c.year, c.month, c.day, n);
      // A wall-clock hour that was skipped or repeated must not move t back.
      if (r <= t) r = AddUnits(kHour, t, n - cur, loc);
      return r;
    }
    case kDayOfMonth:
      return FromCivil(loc, c.year, c.month, n);
    case kMonth:
      return FromCivil(loc, c.year, n, 1);
    case kDayOfWeek:
      return FromCivil(loc, c.year, c.month, c.day + (n - cur));
    default:
      return kBeyond;
  }
}

std::optional<int64_t> setNextBit(uint64_t bits, int64_t from) {
  if (from < 0) from = 0;
  if (from >= 64) return std::nullopt;
  const uint64_t rest = bits >> from;
  if (rest == 0) return std::nullopt;
  return from + std::countr_zero(rest);
}

// The first instant at or after `t` whose value of field f is allowed.
// Every step goes to the start of the next allowed value within the field's
// cycle, or to the start of its next cycle when none is left (a 31st asked
// of a 30-day month), so no allowed value is ever stepped over.
std::optional<lang::Time> nextField(FieldIndex f, uint64_t bits, lang::Time t, const Location& loc) {
  if (bits == 0) return std::nullopt;
  for (int step = 0; step <= kMaxApproachSteps; ++step) {
    if (t == kBeyond) return std::nullopt;
    const Civil c = ToCivil(t, loc);
    const int64_t cur = getTimeValue(f, c);
    if (cur < 64 && ((bits >> cur) & 1) != 0) return t;
    const std::optional<int64_t> n = setNextBit(bits, cur + 1);
    t = n && *n <= getFieldMaxValue(f, c) ? with(f, t, *n, loc) : nextCycle(f, t, loc);
  }
  return std::nullopt;
}

}  // namespace

// ---- expressions ------------------------------------------------------------

std::optional<lang::Time> SimpleCronExpression::NextTime(lang::Time start) const {
  const auto one = std::chrono::duration_cast<lang::Time::duration>(std::chrono::nanoseconds(1));
  if (start >= kBeyond - one) return std::nullopt;
  lang::Time t = start + one;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    lang::Time r = t;
    for (size_t i = 0; i < fields_.size() && i < kFieldCount; ++i) {
      std::optional<lang::Time> next = nextField(FieldIndex(i), fields_[i].Bits, r, loc_);
      if (!next) return std::nullopt;
      r = *next;
    }
    // Every field holds an allowed value at r.
    if (r == t) return t > start ? std::optional<lang::Time>(t) : std::nullopt;
    t = r;
  }
  return std::nullopt;
}

std::optional<Location> MultiCronExpression::GetLocation() const {
  if (cronExps_.empty()) return std::nullopt;
  return cronExps_.front().GetLocation();
}

std::optional<lang::Time> MultiCronExpression::NextTime(lang::Time t) const {
  std::optional<lang::Time> best;
  for (const SimpleCronExpression& e : cronExps_) {
    std::optional<lang::Time> next = e.NextTime(t);
    if (next && (!best || *next < *best)) best = next;
  }
  return best;
}

lang::Result<std::shared_ptr<CronExpression>> ParseCronExpression(std::string_view text) {
  if (text.empty()) return lang::Fail(errors::New("cron expression must not be empty"));
  std::vector<SimpleCronExpression> parts;
  for (std::string_view part : Split(text, "||")) {
    part = lang::TrimSpaceASCII(part);
    if (part.empty()) return lang::Fail(errors::New("cron expression must not be empty"));
    auto exp = ParseSingleCronExpression(part);
    if (!exp) return lang::Fail(exp.error());
    parts.push_back(std::move(*exp));
  }
  return std::make_shared<MultiCronExpression>(std::move(parts));
}

lang::Result<SimpleCronExpression> ParseSingleCronExpression(std::string_view text) {
  constexpr std::string_view kZonePrefix = "CRON_TZ=";
  text = lang::TrimSpaceASCII(text);
  Location loc = Location::Local();
  if (text.starts_with(kZonePrefix)) {
    std::string_view rest = text.substr(kZonePrefix.size());
    size_t blank = 0;
    while (blank < rest.size() && !IsBlank(rest[blank])) ++blank;
    // Without a blank the whole rest names the zone and no expression is
    // left, which the field count below refuses.
    const std::string_view name = rest.substr(0, blank);
    auto zone = LoadLocation(name);
    if (!zone) return lang::Fail(errors::Errorf("provided bad location %s: %v", name, zone.error()));
    loc = *zone;
    text = lang::TrimSpaceASCII(rest.substr(blank));
  }
  const std::vector<std::string_view> texts = SplitFields(text);
  if (texts.size() != kFieldCount - 1) {
    return lang::Fail(errors::Errorf("cron expression must consist of 6 fields : found %d in \"%s\"", texts.size(),
                                     text));
  }
  std::vector<cronFieldBits> fields;
  fields.reserve(kFieldCount);
  fields.push_back(cronFieldBits{kFieldTypes[kNano], 1});  // only nanosecond 0
  for (size_t i = 0; i < texts.size(); ++i) {
    auto f = parseField(texts[i], FieldIndex(i + 1));
    if (!f) return lang::Fail(f.error());
    fields.push_back(*f);
  }
  return SimpleCronExpression(std::move(fields), loc);
}

}  // namespace framework::core::task::cronsched
