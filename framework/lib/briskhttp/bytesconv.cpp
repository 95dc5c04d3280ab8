/*
 * Turns numbers, dates and escaped text into bytes and back for HTTP messages. The append
 * functions add to the end of the caller's string, while the parsers return a value or a fixed
 * error object. Byte classification goes through 256-entry tables filled once, which the hex
 * reader, the lower-casing and both escapers index directly. Hex numbers go through the buffered
 * reader and writer, so they can be read from and written to a connection without an intermediate
 * string. The date reader works by shortening a view from the front, one layout element at a time.
 */
#include "framework/lib/briskhttp/bytesconv.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "framework/core/lang/calendar_internal.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/time_parse_internal.h"
#include "framework/lib/briskhttp/buffered_reader.h"
#include "framework/lib/briskhttp/buffered_writer.h"

namespace framework::lib::briskhttp {

namespace internal {

namespace {
constexpr bool IsAlnum(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

const std::array<uint8_t, 256> kHex2Int = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    if (i >= '0' && i <= '9') t[i] = static_cast<uint8_t>(i - '0');
    else if (i >= 'a' && i <= 'f') t[i] = static_cast<uint8_t>(i - 'a' + 10);
    else if (i >= 'A' && i <= 'F') t[i] = static_cast<uint8_t>(i - 'A' + 10);
    else t[i] = 16;
  }
  return t;
}();

const std::array<uint8_t, 256> kToLower = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>((i >= 'A' && i <= 'Z') ? i + 32 : i);
  return t;
}();

const std::array<uint8_t, 256> kToUpper = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>((i >= 'a' && i <= 'z') ? i - 32 : i);
  return t;
}();

const std::array<uint8_t, 256> kQuotedArgShouldEscape = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    bool keep = IsAlnum(i) || i == '-' || i == '.' || i == '_' || i == '~';
    t[i] = keep ? 0 : 1;
  }
  return t;
}();

const std::array<uint8_t, 256> kQuotedPathShouldEscape = [] {
  std::array<uint8_t, 256> t{};
  // '?', '#' and '%' are not listed, so they are escaped: a '?' in a path cannot start a query,
  // and text that is already escaped is escaped again ("%20" becomes "%2520").
  constexpr std::string_view kKeep = "$&+,-./:;=@_~";
  for (int i = 0; i < 256; ++i) {
    bool keep = IsAlnum(i) || kKeep.find(static_cast<char>(i)) != std::string_view::npos;
    t[i] = keep ? 0 : 1;
  }
  return t;
}();

}  // namespace internal

// Each name owns one object that is never destroyed. Every call returns the same reference, which
// comparison by identity relies on, and it stays usable while other static objects are torn down
// at exit.
#define BRISK_ERROR_VALUE(name, text)                      \
  const lang::error& name() {                              \
    static const lang::error& err = *new lang::error(lang::NewError(text));   \
    return err;                                            \
  }
BRISK_ERROR_VALUE(errEmptyInt, "empty integer")
BRISK_ERROR_VALUE(errUnexpectedFirstChar, "unexpected first char found. Expecting 0-9")
BRISK_ERROR_VALUE(errUnexpectedTrailingChar, "unexpected trailing char found. Expecting 0-9")
BRISK_ERROR_VALUE(errTooLongInt, "too long int")
BRISK_ERROR_VALUE(errEmptyFloat, "empty float number")
BRISK_ERROR_VALUE(errDuplicateFloatPoint, "duplicate point found in float number")
BRISK_ERROR_VALUE(errUnexpectedFloatEnd, "unexpected end of float number")
BRISK_ERROR_VALUE(errInvalidFloatExponent, "invalid float number exponent")
BRISK_ERROR_VALUE(errUnexpectedFloatChar, "unexpected char found in float number")
BRISK_ERROR_VALUE(errEmptyHexNum, "empty hex number")
BRISK_ERROR_VALUE(errTooLargeHexNum, "too large hex number")
#undef BRISK_ERROR_VALUE

namespace {

using lang::internal::CivilFromDays;
using lang::internal::DaysFromCivil;
using lang::internal::DaysIn;
using lang::internal::GetNum;
using lang::internal::IsDigitAt;
using lang::internal::kShortDayNames;
using lang::internal::kShortMonthNames;
using lang::internal::Lookup;
using lang::internal::ParseError;
using lang::internal::Skip;
using lang::internal::TimeQuote;

void Append2(std::string& dst, unsigned v) {
  dst.push_back(static_cast<char>('0' + v / 10 % 10));
  dst.push_back(static_cast<char>('0' + v % 10));
}

// Length of a zone abbreviation at the start of s (Go's parseTimeZone rule
// for upper-case abbreviations and "GMT+h"), 0 when there is none.
size_t ZoneLength(std::string_view s, int& offsetSeconds) {
  // Set before any return, so a plain abbreviation such as "PST" counts as zero offset. Only the
  // "GMT+h" form changes it: "GMT-5" gives -18000 and length 5.
  offsetSeconds = 0;
  if (s.size() < 3) return 0;
  if (s.size() >= 4 && (s.substr(0, 4) == "ChST" || s.substr(0, 4) == "MeST")) return 4;
  if (s.substr(0, 3) == "GMT") {
    std::string_view rest = s.substr(3);
    if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) return 3;
    size_t i = 1;
    // The x <= 100 bound ends the loop before a long run of digits can overflow. An hour above 23
    // falls back to length 3, which leaves the sign and digits for the caller to report as extra
    // text.
    int64_t x = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && x <= 100) x = x * 10 + (rest[i++] - '0');
    if (i == 1 || x > 23) return 3;
    offsetSeconds = static_cast<int>(x) * 3600 * (rest[0] == '-' ? -1 : 1);
    return 3 + i;
  }
  // Counting up to six tells five capitals from a longer run, which is refused. Four letters must
  // end in 'T' or be "WITA", and five must end in 'T'.
  size_t upper = 0;
  while (upper < 6 && upper < s.size() && s[upper] >= 'A' && s[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return (s[3] == 'T' || s.substr(0, 4) == "WITA") ? 4 : 0;
    case 5:
      return s[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

}  // namespace

std::string& AppendHTTPDate(std::string& dst, lang::Time t) {
  using namespace std::chrono;
  // Rounds towards minus infinity, so an instant half a second before 1970 becomes second -1 and
  // not 0.
  const int64_t secs = floor<seconds>(t.time_since_epoch()).count();
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division truncates towards zero, so times before 1970 need moving to the previous day: second
  // -1 gives day 0 and rem -1, corrected to day -1 and rem 86399, which is 23:59:59 on a
  // Wednesday.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  const int64_t wd = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  dst.append(kShortDayNames[wd], 3);
  dst.append(", ");
  Append2(dst, day);
  dst.push_back(' ');
  dst.append(kShortMonthNames[month - 1], 3);
  dst.push_back(' ');
  int64_t y = year;
  if (y < 0) {
    dst.push_back('-');
    y = -y;
  }
  // Digits come out lowest first, are padded with zeros to four and then copied in reverse: 987 is
  // stored as 7, 8, 9, 0 and appended as "0987".
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + y % 10);
    y /= 10;
  } while (y > 0);
  while (n < 4) digits[n++] = '0';
  while (n > 0) dst.push_back(digits[--n]);
  dst.push_back(' ');
  Append2(dst, static_cast<unsigned>(rem / 3600));
  dst.push_back(':');
  Append2(dst, static_cast<unsigned>(rem / 60 % 60));
  dst.push_back(':');
  Append2(dst, static_cast<unsigned>(rem % 60));
  dst.append(" GMT");
  return dst;
}

// Each step removes what it matched from the front of value, so the order of the steps is the
// grammar. Of the layout only the byte at index 7 steers the parsing; the rest appears just in
// error texts. A layout with a different order of elements therefore needs its own reader.
lang::Result<lang::Time> parseDateLayout(std::string_view layout, std::string_view avalue) {
  // The layouts of this family: weekday, sep, day, sep, month, sep, year,
  // blank, clock, blank, zone. Separators come from the layout itself.
  const char sep = layout.size() > 7 ? layout[7] : ' ';  // "Mon, 02?Jan..."
  const std::string sepText(1, sep);
  std::string_view value = avalue;
  int day = 0, hour = 0, minute = 0, second = 0, month = 0, offset = 0;
  int64_t year = 0, nsec = 0;
  auto bad = [&](std::string_view elem, std::string_view hold) {
    return lang::Fail(ParseError(layout, avalue, elem, hold, {}));
  };
  auto range = [&](std::string_view what) {
    return lang::Fail(ParseError(layout, avalue, {}, {}, std::string(": ") + std::string(what) + " out of range"));
  };
  auto lit = [&](std::string_view prefix) { return Skip(value, prefix); };

  // hold keeps the text as it was before an element is tried, so that the error can quote it from
  // that point.
  std::string_view hold = value;
  int index = 0;
  if (!Lookup(kShortDayNames, 7, value, index)) {
    // Go's table is indexed from Sunday as well; only the match matters.
    return bad("Mon", hold);
  }
  if (!lit(", ")) return lang::Fail(ParseError(layout, avalue, ", ", value, {}));
  hold = value;
  if (!GetNum(value, true, day)) return bad("02", hold);
  if (!lit(sepText)) return lang::Fail(ParseError(layout, avalue, sepText, value, {}));
  hold = value;
  if (Lookup(kShortMonthNames, 12, value, index)) {
    month = index + 1;
  } else {
    return bad("Jan", hold);
  }
  if (!lit(sepText)) return lang::Fail(ParseError(layout, avalue, sepText, value, {}));
  hold = value;
  if (value.size() < 4 || !IsDigitAt(value, 0) || !IsDigitAt(value, 1) || !IsDigitAt(value, 2) ||
      !IsDigitAt(value, 3)) {
    return bad("2006", hold);
  }
  year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
  value.remove_prefix(4);
  if (!lit(" ")) return lang::Fail(ParseError(layout, avalue, " ", value, {}));
  hold = value;
  if (!GetNum(value, false, hour)) return bad("15", hold);
  if (hour >= 24) return range("hour");
  if (!lit(":")) return lang::Fail(ParseError(layout, avalue, ":", value, {}));
  hold = value;
  if (!GetNum(value, true, minute)) return bad("04", hold);
  if (minute >= 60) return range("minute");
  if (!lit(":")) return lang::Fail(ParseError(layout, avalue, ":", value, {}));
  hold = value;
  if (!GetNum(value, true, second)) return bad("05", hold);
  if (second >= 60) return range("second");
  // A fraction is accepted although the layout has none. ".7" adds 7 * 100000000 ns; after nine
  // digits scale is 0 and further digits are skipped without effect.
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
    size_t n = 1;
    int64_t scale = 100000000;
    while (n < value.size() && IsDigitAt(value, n)) {
      if (scale > 0) {
        nsec += (value[n] - '0') * scale;
        scale /= 10;
      }
      ++n;
    }
    value.remove_prefix(n);
  }
  if (!lit(" ")) return lang::Fail(ParseError(layout, avalue, " ", value, {}));
  hold = value;
  // Tested before the general zone rule so that letters directly after "UTC" are reported as extra
  // text and not as a bad zone.
  if (value.size() >= 3 && value.substr(0, 3) == "UTC") {
    value.remove_prefix(3);
  } else {
    size_t zl = ZoneLength(value, offset);
    if (zl == 0) return bad("MST", hold);
    value.remove_prefix(zl);
  }
  if (!value.empty()) {
    return lang::Fail(ParseError(layout, avalue, {}, value, ": extra text: " + TimeQuote(value)));
  }
  // The day can be checked only now that month and year are known, since 29 February depends on
  // the year. DaysIn needs the month in 1-12, which the Lookup above ensures.
  if (day < 1 || day > DaysIn(month, year)) return range("day");
  // A zone ahead of UTC has a positive offset, so it is subtracted: 12:00:00 GMT+3 is 09:00:00
  // UTC.
  const int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                       hour * 3600 + minute * 60 + second - offset;
  return lang::Time(std::chrono::duration_cast<lang::Time::duration>(std::chrono::seconds(secs) +
                                                                     std::chrono::nanoseconds(nsec)));
}

lang::Result<lang::Time> ParseHTTPDate(std::string_view date) {
  return parseDateLayout("Mon, 02 Jan 2006 15:04:05 MST", date);
}

std::string& AppendUint(std::string& dst, int64_t n) {
  if (n < 0) throw lang::Panic("BUG: int must be positive");
  // Filled from the end, as digits appear lowest first. The largest int64_t has 19 digits, so 20
  // bytes are enough, and the last digit is stored after the loop so that 0 still gives "0".
  char scratch[20];
  size_t i = sizeof(scratch);
  uint64_t v = static_cast<uint64_t>(n);
  while (v >= 10) {
    scratch[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  scratch[--i] = static_cast<char>('0' + v);
  dst.append(scratch + i, sizeof(scratch) - i);
  return dst;
}

UintPrefix parseUintBuf(std::string_view b) {
  if (b.empty()) return {-1, 0, errEmptyInt()};
  int64_t v = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    // Unsigned arithmetic turns bytes below '0' into huge values, so the single test k > 9 covers
    // both sides.
    const unsigned k = static_cast<unsigned char>(b[i]) - '0';
    if (k > 9) {
      if (i == 0) return {-1, 0, errUnexpectedFirstChar()};
      return {v, i, nullptr};
    }
    // Tests before multiplying, because signed overflow is undefined. With v = 922337203685477580,
    // k = 7 gives a limit equal to v and passes, while k = 8 lowers the limit by one and fails.
    if (v > (INT64_MAX - static_cast<int64_t>(k)) / 10) return {-1, i, errTooLongInt()};
    v = 10 * v + k;
  }
  return {v, b.size(), nullptr};
}

lang::Result<int64_t> ParseUint(std::string_view b) {
  UintPrefix r = parseUintBuf(b);
  // Comes before the error test, so a bad first character and an overflow, which both stop short
  // of the end, are reported as a trailing character. Only empty input gets past it with its own
  // error.
  if (r.n != b.size()) return lang::Fail(errUnexpectedTrailingChar());
  if (r.err) return lang::Fail(r.err);
  return r.v;
}

lang::Result<double> ParseUfloat(std::string_view b) {
  if (b.empty()) return lang::Fail(errEmptyFloat());
  uint64_t v = 0;
  // Digits are gathered in v as if there were no point, and offset shrinks tenfold for each digit
  // after it: "0.25" gives v = 25 and offset 0.01. No digit is required, so "." and "e5" give 0.
  double offset = 1.0;
  bool pointFound = false;
  for (size_t i = 0; i < b.size(); ++i) {
    const char c = b[i];
    if (c < '0' || c > '9') {
      if (c == '.') {
        if (pointFound) return lang::Fail(errDuplicateFloatPoint());
        pointFound = true;
        continue;
      }
      if (c == 'e' || c == 'E') {
        if (i + 1 >= b.size()) return lang::Fail(errUnexpectedFloatEnd());
        std::string_view e = b.substr(i + 1);
        int sign = 1;
        if (e[0] == '+') {
          e.remove_prefix(1);
        } else if (e[0] == '-') {
          e.remove_prefix(1);
          sign = -1;
        }
        // Must be all digits after the optional sign, so "1e+" and "1e5x" fail here.
        auto exp = ParseUint(e);
        if (!exp) return lang::Fail(errInvalidFloatExponent());
        // Beyond these the power of ten is +Inf or 0 anyway.
        const int64_t clamped = *exp > 400 ? 400 : *exp;
        return static_cast<double>(v) * offset * std::pow(10.0, static_cast<double>(sign * clamped));
      }
      return lang::Fail(errUnexpectedFloatChar());
    }
    v = 10 * v + static_cast<uint64_t>(c - '0');
    if (pointFound) offset /= 10;
  }
  return static_cast<double>(v) * offset;
}

lang::Result<int64_t> readHexInt(BufferedReader& r) {
  int64_t n = 0;
  int i = 0;
  for (;;) {
    auto c = r.ReadByte();
    if (!c) {
      // The end of input finishes a number that has at least one digit; before the first digit it
      // is passed on as an error.
      if (c.error() == ErrEOF() && i > 0) return n;
      return lang::Fail(c.error());
    }
    const uint8_t k = internal::kHex2Int[*c];
    if (k == 16) {
      if (i == 0) return lang::Fail(errEmptyHexNum());
      // The byte that ended the number belongs to what follows, such as the CR after a chunk size,
      // so it goes back for the next read.
      if (lang::error err = r.UnreadByte()) return lang::Fail(err);
      return n;
    }
    // Fifteen digits fill 60 bits, which keeps n positive. Leading zeros count too, so a sixteenth
    // digit fails whatever the value.
    if (i >= 15) return lang::Fail(errTooLargeHexNum());
    n = (n << 4) | k;
    ++i;
  }
}

lang::error writeHexInt(BufferedWriter& w, int64_t n) {
  if (n < 0) throw lang::Panic("BUG: int must be positive");
  char scratch[16];
  size_t i = sizeof(scratch);
  uint64_t v = static_cast<uint64_t>(n);
  // Runs at least once so that 0 is written as "0". The digits may stay in w until it is flushed,
  // so a nil error does not mean that they were sent.
  do {
    scratch[--i] = internal::kLowerHex[v & 0xF];
    v >>= 4;
  } while (v > 0);
  return w.Write(std::string_view(scratch + i, sizeof(scratch) - i)).err;
}

void lowercaseBytes(char* b, size_t n) {
  // The cast to uint8_t matters where char is signed: a byte such as 0xC4 would otherwise be a
  // negative index.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(internal::kToLower[static_cast<uint8_t>(b[i])]);
}

namespace {

// Appends src with the bytes that `table` marks as "%XX"; a space becomes
// "+" when plusForSpace.
std::string& AppendEscaped(std::string& dst, std::string_view src, const std::array<uint8_t, 256>& table,
                           bool plusForSpace) {
  // Text that needs no escaping is appended in one go. Otherwise i marks the clean prefix, which
  // is copied as a block.
  size_t i = 0;
  while (i < src.size() && table[static_cast<uint8_t>(src[i])] == 0) ++i;
  if (i == src.size()) return dst.append(src);
  // src must not point into dst, because growing dst may move its bytes. Path-escaping "a b" onto
  // ">" has base 1 and i 1, reserves 1 + 1 + 2 * 3 = 8 bytes and returns 6 as the final size of
  // ">a%20b".
  const size_t base = dst.size();
  // Worst case every remaining byte becomes three; write through a pointer
  // and trim.
  dst.resize_and_overwrite(base + i + (src.size() - i) * 3, [&](char* out, size_t) {
    char* w = out + base;
    std::memcpy(w, src.data(), i);
    w += i;
    for (; i < src.size(); ++i) {
      const uint8_t c = static_cast<uint8_t>(src[i]);
      if (table[c] == 0) {
        *w++ = static_cast<char>(c);
      } else if (plusForSpace && c == ' ') {
        *w++ = '+';
      } else {
        w[0] = '%';
        w[1] = internal::kUpperHex[c >> 4];
        w[2] = internal::kUpperHex[c & 0xF];
        w += 3;
      }
    }
    return static_cast<size_t>(w - out);
  });
  return dst;
}

}  // namespace

std::string& AppendQuotedArg(std::string& dst, std::string_view src) {
  return AppendEscaped(dst, src, internal::kQuotedArgShouldEscape, true);
}

std::string& appendQuotedPath(std::string& dst, std::string_view src) {
  if (src == "*") return dst.append("*");
  return AppendEscaped(dst, src, internal::kQuotedPathShouldEscape, false);
}

}  // namespace framework::lib::briskhttp
