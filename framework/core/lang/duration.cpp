// Go's Duration.String and time.ParseDuration, and Go's time layouts
// (Time.Format / time.Parse) over std::chrono time points.
#include "framework/core/lang/duration.h"

#include <ctime>
#include <string>

#include "framework/core/lang/calendar_internal.h"
#include "framework/core/lang/time_parse_internal.h"

namespace framework::core::lang {

namespace internal {

// The quoting of Go's time package: non-ASCII and control bytes as \xHH.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Going through unsigned char keeps bytes above 0x7F positive; as a signed char, c >> 4 would
    // index kHex with a negative number. A two-byte character such as C2 B5 comes out as \xc2\xb5.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

// Builds one of two texts. With an empty message it names the value part and the layout element
// that did not match. Otherwise the message follows the quoted value directly and both elem
// arguments are ignored, so callers start the message with ": ".
error ParseError(std::string_view layout, std::string_view value, std::string_view layout_elem,
                 std::string_view value_elem, std::string_view message) {
  if (message.empty()) {
    return NewError("parsing time " + TimeQuote(value) + " as " + TimeQuote(layout) + ": cannot parse " +
                    TimeQuote(value_elem) + " as " + TimeQuote(layout_elem));
  }
  return NewError("parsing time " + TimeQuote(value) + std::string(message));
}

namespace {
std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}
}  // namespace

// Go's skip: the layout's literal text must match the value.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    // A run of spaces in the layout matches a run of any length in the value, so the two counts
    // need not agree. If the value is used up, the layout's spaces match nothing; if other text
    // stands there, the match fails. On failure value stays advanced to the mismatch, which
    // ParseTime then quotes.
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Reads one or two digits from the front and leaves the rest: "7:" gives 7, "123" gives 12 and
// leaves "3". With fixed set, a single digit is refused. On failure neither s nor out changes, and
// range checks are left to the caller.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Finds the first name that is a prefix of value, ignoring ASCII case, and cuts it off. With the
// long day names, "monday, 5" gives index 1 and leaves ", 5". The index counts from 0, and what
// follows the name is not checked. On failure value and index are untouched.
bool Lookup(const char* const* names, int count, std::string_view& value, int& index) {
  for (int i = 0; i < count; ++i) {
    const std::string_view n = names[i];
    if (value.size() >= n.size()) {
      bool eq = true;
      for (size_t j = 0; j < n.size() && eq; ++j) {
        char a = value[j], b = n[j];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
        eq = a == b;
      }
      if (eq) {
        value.remove_prefix(n.size());
        index = i;
        return true;
      }
    }
  }
  return false;
}

}  // namespace internal

using internal::GetNum;
using internal::IsDigitAt;
using internal::Lookup;
using internal::ParseError;
using internal::Skip;
using internal::TimeQuote;

// ---- Duration ------------------------------------------------------------------

namespace {

// Go's fmtFrac: the fraction of v/10^prec without trailing zeros (and
// without the point when it is 0), written backwards into buf ending at w.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Becomes true at the first nonzero digit from the right, which is how trailing zeros are
  // dropped. For v = 1500 and prec = 3 the digits 0, 0, 5 yield ".5", and v is left as 1, the
  // whole part that the caller prints next.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes v backwards so that it ends just before w, and returns the new start. Zero needs its own
// branch because the digit loop would write nothing for it.
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}


error InvalidDuration(std::string_view orig) { return NewError("time: invalid duration " + TimeQuote(orig)); }

// This is 2^63, the magnitude of the smallest int64_t and one more than the largest. Parsing works
// on unsigned magnitudes up to this value, so the most negative duration can still be read;
// Duration::Parse applies the tighter positive limit at the end.
constexpr uint64_t kOverflow = uint64_t{1} << 63;

// Reads leading digits and returns false once the number passes kOverflow. Having no digits is no
// error: x is 0 and s is unchanged, so the caller compares sizes to tell "no digits" from "0".
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    // Tested before the multiplication, so that x * 10 plus a digit stays within uint64_t and the
    // check after it sees a true value.
    if (x > kOverflow / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kOverflow) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads the digits after a decimal point as x / scale: "25" gives x = 25 and scale = 100. Digits
// that no longer fit lose precision but cause no failure.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    // After an overflow the loop still walks over the remaining digits, so that they are removed
    // from s and not mistaken for the start of a unit.
    if (overflow) continue;
    if (x > (kOverflow - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kOverflow) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Gives the nanoseconds in a unit, or 0 for an unknown one, which no real unit uses. Microseconds
// have three spellings: "us", and the micro sign and the Greek letter mu, which look alike but
// have different UTF-8 bytes.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

}  // namespace

// Fills the buffer from the end towards the front, so the unit is written before its number and
// the sign comes last. The longest result, "-2562047h47m16.854775808s", takes 25 of the 32 bytes.
std::string Duration::String() const {
  char buf[32];
  size_t w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(ns_);
  const bool neg = ns_ < 0;
  // Negating the unsigned copy is defined for the smallest int64_t too: its magnitude 2^63 fits in
  // uint64_t but has no positive int64_t.
  if (neg) u = -u;
  // Below one second a smaller unit is chosen so that the number does not start with zero: 1500000
  // prints as "1.5ms", not "0.0015s".
  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte in front of 's' for the unit's prefix letter. For zero there is no prefix
    // and the same byte takes the digit, giving "0s".
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      --w;  // "µ" is two bytes
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 90500000000 this writes ".5" and leaves u = 90 seconds. The remainder 30 goes before it,
    // then 90 / 60 = 1 minute, giving "1m30.5s".
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    // Larger units appear only when something is left for them, but once hours are printed the
    // minutes and seconds stay even when zero: 3600 seconds gives "1h0m0s". Hours are the largest
    // unit and are not split into days.
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Adds up terms of a number and a unit, such as "1h15m30.5s". One sign at the front covers the
// whole sum, and units may come in any order or repeat. Errors quote the original text, kept in
// orig because s is consumed along the way.
Result<Duration> Duration::Parse(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the one number accepted without a unit. The sign is already gone here, so "+0"
  // and "-0" pass as well.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(InvalidDuration(orig));
    const size_t pl = s.size();
    if (!LeadingInt(s, v)) return Fail(InvalidDuration(orig));
    // The size comparisons record whether digits stood before or after the point. Either side may
    // be missing, as in "1.s" or ".5s", but a point with no digits at all is refused below.
    const bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t pl2 = s.size();
      LeadingFraction(s, f, scale);
      post = pl2 != s.size();
    }
    if (!pre && !post) return Fail(InvalidDuration(orig));
    size_t i = 0;
    // A unit is everything up to the next digit or point, so a misplaced character ends up in it:
    // "1h-5m" is reported as unknown unit "h-".
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) return Fail(NewError("time: missing unit in duration " + TimeQuote(orig)));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitOf(u);
    if (unit == 0) {
      return Fail(NewError("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig)));
    }
    // Dividing the limit avoids a product that could wrap around before it is compared.
    if (v > kOverflow / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // The fraction is scaled in floating point: for ".5h", f = 5 and scale = 10, so 5 * (3.6e12
      // / 10) adds 1.8e12 ns. Anything below a nanosecond is cut off. The added part is about one
      // unit at most, so v cannot wrap before the check.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOverflow) return Fail(InvalidDuration(orig));
    }
    d += v;
    if (d > kOverflow) return Fail(InvalidDuration(orig));
  }
  // With the minus sign a magnitude of exactly 2^63 is allowed and becomes the smallest int64_t.
  // The positive case below has to stop one lower.
  if (neg) return Duration(static_cast<int64_t>(-d));
  if (d > kOverflow - 1) return Fail(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(d));
}

// ---- time layouts ----------------------------------------------------------------

namespace {

// The kinds of element a layout can contain; the text beside each is what NextStdChunk looks for.
// A new kind needs recognising there and a case in the switches of both FormatTime and ParseTime.
// Code here tests the values for equality and does not rely on their order.
enum Std {
  kNone = 0,
  kLongMonth,      // "January"
  kMonth,          // "Jan"
  kNumMonth,       // "1"
  kZeroMonth,      // "01"
  kLongWeekDay,    // "Monday"
  kWeekDay,        // "Mon"
  kDay,            // "2"
  kUnderDay,       // "_2"
  kZeroDay,        // "02"
  kUnderYearDay,   // "__2"
  kZeroYearDay,    // "002"
  kHour,           // "15"
  kHour12,         // "3"
  kZeroHour12,     // "03"
  kMinute,         // "4"
  kZeroMinute,     // "04"
  kSecond,         // "5"
  kZeroSecond,     // "05"
  kLongYear,       // "2006"
  kYear,           // "06"
  kPM,             // "PM"
  kpm,             // "pm"
  kTZ,             // "MST"
  kISO8601TZ,      // "Z0700"
  kISO8601SecondsTZ,       // "Z070000"
  kISO8601ShortTZ,         // "Z07"
  kISO8601ColonTZ,         // "Z07:00"
  kISO8601ColonSecondsTZ,  // "Z07:00:00"
  kNumTZ,                  // "-0700"
  kNumSecondsTz,           // "-070000"
  kNumShortTZ,             // "-07"
  kNumColonTZ,             // "-07:00"
  kNumColonSecondsTZ,      // "-07:00:00"
  kFracSecond0,            // ".0", ".00", ... (exact digits)
  kFracSecond9,            // ".9", ".99", ... (trailing zeros dropped)
};

// One step through a layout: literal text, the element after it, and the rest still to be scanned.
// When no element is left, std is kNone and prefix holds the whole remainder. The views point into
// the caller's layout and are valid only as long as that text.
struct LayoutChunk {
  std::string_view prefix;
  Std std = kNone;
  std::string_view std_text;
  std::string_view suffix;
  int frac_digits = 0;
  char frac_sep = '.';
};

// Lets NextStdChunk leave ordinary words alone: "Month" starts with "Mon" but, because a lowercase
// letter follows, it is not read as a weekday.
bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// Go's nextStdChunk.
LayoutChunk NextStdChunk(std::string_view layout) {
  auto make = [&](size_t i, Std std, size_t len) {
    LayoutChunk c;
    c.prefix = layout.substr(0, i);
    c.std = std;
    c.std_text = layout.substr(i, len);
    c.suffix = layout.substr(i + len);
    return c;
  };
  // substr shortens a range that runs past the end, so a word cut off by the end of the layout
  // simply compares unequal. The position itself must not exceed layout.size(), or substr throws.
  auto at = [&](size_t i, std::string_view w) { return layout.substr(i, w.size()) == w; };
  // The leftmost element wins, and where one element begins another the longer one is tested
  // first: "January" before "Jan", "15" before "1", "2006" before "2". Changing that order would
  // split the long forms.
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return make(i, kLongMonth, 7);
          if (!StartsWithLower(layout.substr(i + 3))) return make(i, kMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return make(i, kLongWeekDay, 6);
          if (!StartsWithLower(layout.substr(i + 3))) return make(i, kWeekDay, 3);
        }
        if (at(i, "MST")) return make(i, kTZ, 3);
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          // The second digit picks the entry: "04" reads index 3, kZeroMinute, and "06" reads
          // index 5, the two-digit year.
          static constexpr Std k0x[] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};
          return make(i, k0x[layout[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return make(i, kZeroYearDay, 3);
        break;
      case '1':
        if (at(i, "15")) return make(i, kHour, 2);
        return make(i, kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return make(i, kLongYear, 4);
        return make(i, kDay, 1);
      case '_':
        if (at(i, "_2")) {
          // In "_2006" the underscore is literal text before a four-digit year, not a padded day
          // followed by "006". Starting the chunk at i + 1 leaves the underscore in the prefix.
          if (at(i + 1, "2006")) {
            LayoutChunk c = make(i + 1, kLongYear, 4);
            return c;
          }
          return make(i, kUnderDay, 2);
        }
        if (at(i, "__2")) return make(i, kUnderYearDay, 3);
        break;
      case '3':
        return make(i, kHour12, 1);
      case '4':
        return make(i, kMinute, 1);
      case '5':
        return make(i, kSecond, 1);
      case 'P':
        if (at(i, "PM")) return make(i, kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return make(i, kpm, 2);
        break;
      case '-':
        // "-070000" also begins with "-0700", and "-07:00:00" with "-07:00", so the forms with
        // seconds come first and the bare "-07" last. The Z forms below follow the same order.
        if (at(i, "-070000")) return make(i, kNumSecondsTz, 7);
        if (at(i, "-07:00:00")) return make(i, kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return make(i, kNumTZ, 5);
        if (at(i, "-07:00")) return make(i, kNumColonTZ, 6);
        if (at(i, "-07")) return make(i, kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return make(i, kISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return make(i, kISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return make(i, kISO8601TZ, 5);
        if (at(i, "Z07:00")) return make(i, kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return make(i, kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // The run of equal digits counts as a fraction only if no other digit follows. In
          // "15.04" the run stops at '4', so the point stays literal and the scan goes on to find
          // "04" as minutes.
          if (!IsDigitAt(layout, j)) {
            LayoutChunk c = make(i, ch == '0' ? kFracSecond0 : kFracSecond9, j - i);
            // Counts the digits without the separator: ".000" has frac_digits 3 while its std_text
            // is four characters long.
            c.frac_digits = static_cast<int>(j - (i + 1));
            c.frac_sep = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  LayoutChunk c;
  c.prefix = layout;
  return c;
}

// Starts with Sunday as 0, matching the weekday number computed in FormatTime.
constexpr const char* kLongDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

using internal::CivilFromDays;
using internal::DaysFromCivil;
using internal::DaysIn;
using internal::FloorDiv;
using internal::IsLeap;
using internal::kLongMonthNames;
using internal::kShortDayNames;
using internal::kShortMonthNames;

// Go's appendInt: x with at least `width` digits.
void AppendInt(std::string& b, int64_t x, int width) {
  // The sign is not counted in the width: -5 with width 4 gives "-0005". A width of 0 means no
  // padding.
  if (x < 0) {
    b += '-';
    x = -x;
  }
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + x % 10);
    x /= 10;
  } while (x > 0);
  for (int i = n; i < width; ++i) b += '0';
  while (n > 0) b += tmp[--n];
}

}  // namespace

// Shifts the instant by the given offset, splits it into calendar fields once, and then copies the
// layout with each element replaced. The offset decides the clock reading; zone_name affects the
// "MST" element alone and is not checked against the offset.
std::string FormatTime(Time t, std::string_view layout, int utc_offset_seconds, std::string_view zone_name) {
  const int64_t total_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The split has to round down, not towards zero, so that nsec stays between 0 and 999999999
  // before 1970 as well: -1 ns is second -1 plus 999999999 ns. The division into days below needs
  // the same.
  const int64_t unix_sec = FloorDiv(total_ns, 1000000000);
  const int64_t nsec = total_ns - unix_sec * 1000000000;
  const int64_t local = unix_sec + utc_offset_seconds;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t sod = local - days * 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  const int hour = static_cast<int>(sod / 3600), minute = static_cast<int>(sod / 60 % 60),
            second = static_cast<int>(sod % 60);
  // days % 7 lies between -6 and 6 and adding 11 makes it positive before the second modulo. Day 0
  // gives 11 % 7 = 4, Thursday, and day -1 gives 10 % 7 = 3, Wednesday.
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  const int yday = static_cast<int>(days - DaysFromCivil(year, 1, 1)) + 1;
  std::string name(zone_name);
  // A missing name becomes "UTC" only at offset zero. For other offsets it stays empty, and the
  // "MST" element then prints the numeric offset.
  if (name.empty() && utc_offset_seconds == 0) name = "UTC";
  const int offset = utc_offset_seconds;

  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    const LayoutChunk c = NextStdChunk(layout);
    // The literal text must be added before the kNone test, because the last chunk carries the
    // rest of the layout in its prefix.
    b.append(c.prefix);
    if (c.std == kNone) break;
    layout = c.suffix;
    switch (c.std) {
      // The remainder of a negative year is negative in C++; adding 100 brings it back into 0 to
      // 99, so year -1 prints as "99".
      case kYear: AppendInt(b, ((year % 100) + 100) % 100, 2); break;
      case kLongYear: AppendInt(b, year, 4); break;
      case kMonth: b += kShortMonthNames[month - 1]; break;
      case kLongMonth: b += kLongMonthNames[month - 1]; break;
      case kNumMonth: AppendInt(b, month, 0); break;
      case kZeroMonth: AppendInt(b, month, 2); break;
      case kWeekDay: b += kShortDayNames[weekday]; break;
      case kLongWeekDay: b += kLongDayNames[weekday]; break;
      case kDay: AppendInt(b, day, 0); break;
      case kUnderDay:
        if (day < 10) b += ' ';
        AppendInt(b, day, 0);
        break;
      case kZeroDay: AppendInt(b, day, 2); break;
      case kUnderYearDay:
        if (yday < 100) {
          b += ' ';
          if (yday < 10) b += ' ';
        }
        AppendInt(b, yday, 0);
        break;
      case kZeroYearDay: AppendInt(b, yday, 3); break;
      case kHour: AppendInt(b, hour, 2); break;
      // A 12-hour clock has no hour 0: hours 0 and 12 both print as 12, and 13 prints as 1.
      case kHour12: AppendInt(b, hour % 12 == 0 ? 12 : hour % 12, 0); break;
      case kZeroHour12: AppendInt(b, hour % 12 == 0 ? 12 : hour % 12, 2); break;
      case kMinute: AppendInt(b, minute, 0); break;
      case kZeroMinute: AppendInt(b, minute, 2); break;
      case kSecond: AppendInt(b, second, 0); break;
      case kZeroSecond: AppendInt(b, second, 2); break;
      case kPM: b += hour >= 12 ? "PM" : "AM"; break;
      case kpm: b += hour >= 12 ? "pm" : "am"; break;
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumShortTZ:
      case kNumColonSecondsTZ: {
        const bool iso = c.std == kISO8601TZ || c.std == kISO8601ColonTZ || c.std == kISO8601SecondsTZ ||
                         c.std == kISO8601ShortTZ || c.std == kISO8601ColonSecondsTZ;
        // The "Z" family writes a plain Z for offset zero, while the "-07" family writes digits
        // such as "+0000".
        if (offset == 0 && iso) {
          b += 'Z';
          break;
        }
        // From here zone counts minutes and absoffset seconds. An offset of -12600 gives zone =
        // -210, so '-' is written and 210 splits into 03 and 30: "-0330", or "-03:30" with a
        // colon.
        int zone = offset / 60;
        int absoffset = offset;
        if (zone < 0) {
          b += '-';
          zone = -zone;
          absoffset = -absoffset;
        } else {
          b += '+';
        }
        AppendInt(b, zone / 60, 2);
        if (c.std == kISO8601ColonTZ || c.std == kNumColonTZ || c.std == kISO8601ColonSecondsTZ ||
            c.std == kNumColonSecondsTZ) {
          b += ':';
        }
        // The short forms stop after the hours, so an offset of 19800 seconds prints as "+05" and
        // its 30 minutes are not shown.
        if (c.std != kNumShortTZ && c.std != kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
        if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz || c.std == kNumColonSecondsTZ ||
            c.std == kISO8601ColonSecondsTZ) {
          if (c.std == kNumColonSecondsTZ || c.std == kISO8601ColonSecondsTZ) b += ':';
          AppendInt(b, absoffset % 60, 2);
        }
        break;
      }
      case kTZ: {
        if (!name.empty()) {
          b += name;
          break;
        }
        int zone = offset / 60;
        if (zone < 0) {
          b += '-';
          zone = -zone;
        } else {
          b += '+';
        }
        AppendInt(b, zone / 60, 2);
        AppendInt(b, zone % 60, 2);
        break;
      }
      case kFracSecond0:
      case kFracSecond9: {
        const bool trim = c.std == kFracSecond9;
        const int n = c.frac_digits;
        // A whole second prints nothing at all for the ".999" forms, not even the separator.
        if (trim && (n == 0 || nsec == 0)) break;
        const size_t start = b.size();
        b += c.frac_sep;
        // Writes all nine digits with leading zeros and then cuts back to n, so the fraction is
        // truncated, not rounded. For 120345678 ns ".000" gives ".120" and ".999" gives ".12".
        // More than nine digits in the layout still yield nine.
        AppendInt(b, nsec, 9);
        if (n < 9) b.resize(b.size() - 9 + n);
        if (trim) {
          while (b.size() > start && b.back() == '0') b.pop_back();
          // If trimming removed every digit, the separator goes too: 5000 ns under ".999" is first
          // ".000", then ".", then nothing.
          if (b.size() > start && b.back() == c.frac_sep) b.pop_back();
        }
        break;
      }
      case kNone: break;
    }
  }
  return b;
}

namespace {

// Reads one to three digits for the day of the year; with fixed set there must be exactly three,
// so "045" passes and "45" does not. On failure s and out are unchanged.
bool GetNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && IsDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}

// Accepts an optional sign followed by digits alone, and the whole text must match. The cap of
// 1000000000 lets nine fraction digits through and keeps the result inside int; the sum is int64_t
// because one more digit may exceed int before the cap is tested.
bool Atoi(std::string_view s, int& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + (c - '0');
    if (x > 1000000000) return false;
  }
  out = static_cast<int>(neg ? -x : x);
  return true;
}

bool CommaOrPeriod(char c) { return c == '.' || c == ','; }

// Go's parseNanoseconds over value[0:nbytes] (the separator included).
bool ParseNanoseconds(std::string_view value, size_t nbytes, int& ns, std::string& range_err) {
  // The first character is read without a size check, so callers make sure that value holds at
  // least nbytes characters, separator included.
  if (!CommaOrPeriod(value[0])) return false;
  // Ten is the separator plus nine digits. Further digits are dropped without rounding, though the
  // caller still removes them from the value.
  if (nbytes > 10) nbytes = 10;
  if (!Atoi(value.substr(1, nbytes - 1), ns)) return false;
  // Atoi accepts a sign, so ".-5" under the layout ".00" arrives here as -5. It is reported
  // through range_err with a true result, which is why ParseTime looks at range_err before ok.
  if (ns < 0) {
    range_err = "fractional second";
    return true;
  }
  // Scales the digits up to nanoseconds: ".25" has nbytes = 3, so 25 is multiplied by ten seven
  // times, giving 250000000.
  for (size_t i = 0; i < 10 - nbytes; ++i) ns *= 10;
  return true;
}

// Returns the length of a sign and an hour count up to 23, or 0 if there is none: "+3" gives 2. A
// lone sign gives 0.
size_t ParseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '+' && value[0] != '-')) return 0;
  size_t i = 1;
  int64_t x = 0;
  for (; i < value.size() && IsDigitAt(value, i); ++i) x = x * 10 + (value[i] - '0');
  if (i == 1 || x > 23) return 0;
  return i;
}

// The caller has already matched "GMT". A valid hour offset is counted in, so "GMT+3" gives 5;
// otherwise the result is 3 and the remaining text is left for the layout to match.
size_t ParseGMT(std::string_view value) {
  value.remove_prefix(3);
  if (value.empty()) return 3;
  return 3 + ParseSignedOffset(value);
}

// Judges a zone abbreviation mainly by its shape and reports how many characters it takes. It says
// nothing about the offset; ParseTime works that out later.
bool ParseTimeZone(std::string_view value, size_t& length) {
  if (value.size() < 3) return false;
  // These two contain a lowercase letter, so the count of capitals further down would refuse them.
  if (value.size() >= 4 && (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST")) {
    length = 4;
    return true;
  }
  if (value.substr(0, 3) == "GMT") {
    length = ParseGMT(value);
    return true;
  }
  if (value[0] == '+' || value[0] == '-') {
    length = ParseSignedOffset(value);
    return length > 0;
  }
  // Counts up to six capitals, one more than the longest accepted name, so that a longer run
  // reaches the default case and is refused instead of being cut to five.
  size_t upper = 0;
  for (; upper < 6; ++upper) {
    if (upper >= value.size()) break;
    const char c = value[upper];
    if (c < 'A' || c > 'Z') break;
  }
  switch (upper) {
    case 3:
      length = 3;
      return true;
    case 4:
      // Four-letter names must end in T, as "CEST" does, with "WITA" as the exception.
      if (value[3] == 'T' || value.substr(0, 4) == "WITA") {
        length = 4;
        return true;
      }
      return false;
    case 5:
      if (value[4] == 'T') {
        length = 5;
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

// Walks layout and value together: literal text first, then one element, until the layout is used
// up. Fields are only collected in the loop; AM/PM, day of year, day range and zone are settled
// afterwards, because the elements may come in any order and depend on each other.
Result<Time> ParseTime(std::string_view layout, std::string_view value) {
  const std::string_view alayout = layout, avalue = value;
  std::string range_err;
  bool am_set = false, pm_set = false;
  // Month, day and day of year start at -1, meaning "not given". That lets the code after the loop
  // tell a missing field from a zero in the text, fill in January or the 1st, and compare fields
  // that were given twice over.
  int year = 0, month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool utc = false;
  int zone_offset = -1;
  std::string_view zone_name;

  for (;;) {
    const LayoutChunk c = NextStdChunk(layout);
    const std::string_view stdstr = c.std_text;
    if (!Skip(value, c.prefix)) return Fail(ParseError(alayout, avalue, c.prefix, value, ""));
    if (c.std == kNone) {
      if (!value.empty()) {
        return Fail(ParseError(alayout, avalue, "", value, ": extra text: " + TimeQuote(value)));
      }
      break;
    }
    layout = c.suffix;
    // Keeps the value as it was before the element, so that an error quotes the whole text that
    // failed even after part of it was removed.
    const std::string_view hold = value;
    bool ok = true;
    switch (c.std) {
      case kYear: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        ok = Atoi(value.substr(0, 2), year);
        value.remove_prefix(2);
        // Two-digit years turn over at 69: "69" is 1969 and "68" is 2068.
        if (ok) year += year >= 69 ? 1900 : 2000;
        break;
      }
      case kLongYear:
        // The digit test keeps out a sign, which Atoi would accept, so "-123" is not taken as a
        // four-character year.
        if (value.size() < 4 || !IsDigitAt(value, 0)) {
          ok = false;
          break;
        }
        ok = Atoi(value.substr(0, 4), year);
        value.remove_prefix(4);
        break;
      case kMonth:
        ok = Lookup(kShortMonthNames, 12, value, month);
        // Lookup counts from 0 and months from 1. After a failed lookup the number does not
        // matter, because the !ok test below returns.
        ++month;
        break;
      case kLongMonth:
        ok = Lookup(kLongMonthNames, 12, value, month);
        ++month;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, c.std == kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case kWeekDay: {
        // The weekday name must be a valid one but is not compared with the date.
        int ignored;
        ok = Lookup(kShortDayNames, 7, value, ignored);
        break;
      }
      case kLongWeekDay: {
        int ignored;
        ok = Lookup(kLongDayNames, 7, value, ignored);
        break;
      }
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (c.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // The day's range is not checked here: the month or year may come later in the layout, so
        // the test waits until after the loop.
        ok = GetNum(value, c.std == kZeroDay, day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        // Space padding fills three columns, so up to two spaces may precede the digits, as in "
        // 5" or " 45".
        for (int i = 0; i < 2; ++i) {
          if (c.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = GetNum3(value, c.std == kZeroYearDay, yday);
        break;
      case kHour:
        ok = GetNum(value, false, hour);
        if (hour < 0 || hour >= 24) range_err = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(value, c.std == kZeroHour12, hour);
        if (hour < 0 || hour > 12) range_err = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(value, c.std == kZeroMinute, min);
        if (min < 0 || min >= 60) range_err = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(value, c.std == kZeroSecond, sec);
        if (!ok) break;
        if (sec < 0 || sec >= 60) {
          range_err = "second";
          break;
        }
        // A fractional second in the value that the layout does not name.
        if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigitAt(value, 1)) {
          // Seconds may carry a fraction the layout does not mention: "05" accepts "07.250". If
          // the next element is itself a fraction, the digits are left for it, since it would
          // otherwise find them gone.
          const Std next = NextStdChunk(layout).std;
          if (next == kFracSecond0 || next == kFracSecond9) break;
          size_t n = 2;
          while (n < value.size() && IsDigitAt(value, n)) ++n;
          ok = ParseNanoseconds(value, n, nsec, range_err);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        const std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        if (p == (c.std == kPM ? "PM" : "pm")) {
          pm_set = true;
        } else if (p == (c.std == kPM ? "AM" : "am")) {
          am_set = true;
        } else {
          ok = false;
        }
        break;
      }
      case kISO8601TZ:
      case kISO8601ShortTZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ColonSecondsTZ:
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        [[fallthrough]];
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumColonSecondsTZ: {
        // Each branch cuts out the parts its form has; the defaults for missing minutes or seconds
        // let one conversion below handle all the forms. Digits are not checked until then.
        std::string_view sign, hh, mm, ss = "00";
        if (c.std == kISO8601ColonTZ || c.std == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (c.std == kNumShortTZ || c.std == kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00";
          value.remove_prefix(3);
        } else if (c.std == kISO8601ColonSecondsTZ || c.std == kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int hr = 0, mi = 0, se = 0;
        // With fixed set each part must be two digits. "+05:30" gives (5 * 60 + 30) * 60 = 19800
        // seconds, and the sign is applied afterwards.
        ok = GetNum(hh, true, hr) && GetNum(mm, true, mi) && GetNum(ss, true, se);
        zone_offset = (hr * 60 + mi) * 60 + se;
        if (sign[0] == '-') {
          zone_offset = -zone_offset;
        } else if (sign[0] != '+') {
          ok = false;
        }
        break;
      }
      case kTZ: {
        if (value.size() >= 3 && value.substr(0, 3) == "UTC") {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        size_t n = 0;
        if (!ParseTimeZone(value, n)) {
          ok = false;
          break;
        }
        zone_name = value.substr(0, n);
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        const size_t ndigit = 1 + static_cast<size_t>(c.frac_digits);
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        ok = ParseNanoseconds(value, ndigit, nsec, range_err);
        value.remove_prefix(ndigit);
        break;
      }
      case kFracSecond9: {
        // The ".999" forms are optional in the value: without a separator and a digit nothing is
        // consumed and parsing goes on. The number of digits present need not match the layout.
        if (value.size() < 2 || !CommaOrPeriod(value[0]) || value[1] < '0' || value[1] > '9') break;
        size_t i = 0;
        while (i + 1 < value.size() && value[i + 1] >= '0' && value[i + 1] <= '9') ++i;
        ok = ParseNanoseconds(value, 1 + i, nsec, range_err);
        value.remove_prefix(1 + i);
        break;
      }
      case kNone: break;
    }
    if (!range_err.empty()) {
      return Fail(ParseError(alayout, avalue, stdstr, value, ": " + range_err + " out of range"));
    }
    if (!ok) return Fail(ParseError(alayout, avalue, stdstr, hold, ""));
  }
  // Done after the loop because the AM/PM mark may precede the hour. 12 PM stays 12, 12 AM becomes
  // 0, and an hour above 12 read by "15" is left alone.
  if (pm_set && hour < 12) {
    hour += 12;
  } else if (am_set && hour == 12) {
    hour = 0;
  }
  if (yday >= 0) {
    static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
    int d = 0, m = 0;
    // The table describes an ordinary year. In a leap year day 60 is 29 February and is set
    // directly; later days move down by one, so day 366 becomes 365 and passes the range check,
    // while in an ordinary year 366 fails it.
    if (IsLeap(year)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    if (yday < 1 || yday > 365) return Fail(ParseError(alayout, avalue, "", value, ": day-of-year out of range"));
    if (m == 0) {
      // Counting 31 days to each month gives the right month or the one before, and the table
      // corrects it. Day 60 of an ordinary year gives 59 / 31 + 1 = 2; 59 days precede March, so m
      // becomes 3 and d = 60 - 59 = 1.
      m = (yday - 1) / 31 + 1;
      if (kDaysBefore[m] < yday) ++m;
      d = yday - kDaysBefore[m - 1];
    }
    if (month >= 0 && month != m) {
      return Fail(ParseError(alayout, avalue, "", value, ": day-of-year does not match month"));
    }
    month = m;
    if (day >= 0 && day != d) return Fail(ParseError(alayout, avalue, "", value, ": day-of-year does not match day"));
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // Year and month are final here, so this catches day 0, 31 April and 29 February outside leap
  // years.
  if (day < 1 || day > DaysIn(month, year)) return Fail(ParseError(alayout, avalue, "", value, ": day out of range"));

  // Treats the clock reading as if it were UTC. The zone step then subtracts the offset: 12:00 at
  // +05:30 becomes 06:30 UTC.
  int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + min * 60 + sec;
  if (!utc) {
    if (zone_offset != -1) {
      secs -= zone_offset;
    } else if (!zone_name.empty()) {
      // A name such as "GMT+3" carries its own offset, and three hours are subtracted.
      if (zone_name.size() > 3 && zone_name.substr(0, 3) == "GMT") {
        int hours = 0;
        if (Atoi(zone_name.substr(3), hours)) secs -= hours * 3600;
      } else {
        // A zone abbreviation: its offset is known only when it is the local zone's.
        std::string local_name;
        const int local_offset = LocalUtcOffset(Time(std::chrono::seconds(secs)), &local_name);
        // Any other abbreviation counts only if it is the local zone's name at that time.
        // Otherwise the reading stays as UTC and no error is raised.
        if (local_name == zone_name) secs -= local_offset;
      }
    }
  }
  // Must come before the sum below, which is counted in 64-bit nanoseconds and would overflow for
  // dates far from 1970.
  if (!internal::FitsTime(secs, nsec)) {
    return Fail(ParseError(alayout, avalue, "", value,
                           ": time outside the supported range 1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z"));
  }
  const auto since = std::chrono::seconds(secs) + std::chrono::nanoseconds(nsec);
  return Time(std::chrono::duration_cast<Time::duration>(since));
}

// Returns the local zone's offset at t in seconds, positive east of Greenwich, with daylight
// saving included when it is in force then. zone_name may be null; if the conversion fails, the
// offset is 0 and the name is cleared.
int LocalUtcOffset(Time t, std::string* zone_name) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) {
    if (zone_name) zone_name->clear();
    return 0;
  }
  // Assigning to the string copies the abbreviation, so the caller does not depend on storage that
  // belongs to the C library.
  if (zone_name) *zone_name = tm.tm_zone ? tm.tm_zone : "";
  return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace framework::core::lang
