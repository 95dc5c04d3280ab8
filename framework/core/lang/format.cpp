// Go's fmt over Values: Sprintf, Sprint, Sprintln and Errorf, with the verbs,
// flags and error texts of Go's formatter ("%!d(string=x)", "%!v(MISSING)").
// Output is appended straight into the caller's string; numbers go through
// std::to_chars.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/core/lang/calendar_internal.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/format_internal.h"

namespace framework::core::lang {

namespace {

// Index 16 holds the letter of the hex prefix, so digits[16] gives "x" or "X" in the same case as
// the digits.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";
// Bounds widths, precisions and argument numbers, so that a huge number in a format cannot
// overflow an int or ask for an enormous pad.
constexpr int64_t kTooLarge = 1000000;

// ---- the error value carried inside a Value ----------------------------------

void FormatErrorNative(std::string& out, const void* object, const FormatSpec& spec) {
  static_cast<const ErrorObject*>(object)->Format(out, spec);
}
// The address of this object is the mark of an error Value: ErrorOf compares pointers, so another
// NativeType with the same name would not match.
const NativeType kErrorType{"error", &FormatErrorNative};

// Null for each Value that ErrorArg did not make. The cast from void is valid because ErrorArg
// stores the ErrorObject's own address under kErrorType.
const ErrorObject* ErrorOf(const Value& v) {
  if (v.kind() != Kind::Native || v.native_type() != &kErrorType) return nullptr;
  return static_cast<const ErrorObject*>(v.native_object());
}

// ---- Go's fmt state ----------------------------------------------------------

struct State {
  // Borrowed: the formatting functions append here directly, so the string must outlive the State.
  std::string& buf;
  // Flags as Go's fmt keeps them: %+v and %#v move plus/sharp into plusV/sharpV.
  bool plus = false, sharp = false, minus = false, space = false, zero = false;
  bool plusV = false, sharpV = false;
  bool widPresent = false, precPresent = false;
  int wid = 0, prec = 0;
  bool erroring = false;  // inside a bad-verb text: methods are not used

  explicit State(std::string& out) : buf(out) {}
  // Leaves erroring alone, because BadVerb sets and resets that one around its own text.
  void ClearFlags() {
    plus = sharp = minus = space = zero = plusV = sharpV = false;
    widPresent = precPresent = false;
    wid = prec = 0;
  }
  // Packs the state for a native type's formatter. The v forms of plus and sharp are folded back
  // into the plain flags, and an absent width or precision becomes -1, which FormatValue reads
  // back as absent.
  FormatSpec Spec(char32_t verb) const {
    FormatSpec s;
    // The field holds a single char, so a verb outside ASCII is replaced instead of being cut to
    // its low byte.
    s.verb = verb < 0x80 ? static_cast<char>(verb) : '?';
    s.plus = plus || plusV;
    s.sharp = sharp || sharpV;
    s.minus = minus;
    s.space = space;
    s.zero = zero;
    s.width = widPresent ? wid : -1;
    s.precision = precPresent ? prec : -1;
    return s;
  }
};

// Advances by the byte width DecodeRune reports, so a multi-byte character counts as one.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    internal::DecodeRune(s.substr(i), w);
    i += w;
    ++n;
  }
  return n;
}

void WritePadding(State& f, int n) {
  if (n <= 0) return;
  f.buf.append(static_cast<size_t>(n), f.zero && !f.minus ? '0' : ' ');
}

// Go's fmt.pad: `s` padded to the width (in runes).
void Pad(State& f, std::string_view s) {
  if (!f.widPresent || f.wid == 0) {
    f.buf.append(s);
    return;
  }
  // The difference may be zero or negative when the text fills the width; WritePadding then adds
  // nothing. "%5s" of "é" gets four blanks, as its two bytes are one rune.
  const int width = f.wid - static_cast<int>(RuneCount(s));
  if (!f.minus) {
    WritePadding(f, width);
    f.buf.append(s);
  } else {
    f.buf.append(s);
    WritePadding(f, width);
  }
}

// Precision counts runes, so the cut falls between characters: "%.2s" of "héé" keeps "hé", three
// bytes. The result is a view into `s`, not a copy.
std::string_view Truncate(const State& f, std::string_view s) {
  if (!f.precPresent) return s;
  int n = f.prec;
  for (size_t i = 0; i < s.size();) {
    if (n-- <= 0) return s.substr(0, i);
    size_t w;
    internal::DecodeRune(s.substr(i), w);
    i += w;
  }
  return s;
}

// Texts too are padded with zeros under the 0 flag, as Go's fmt does
// ("%05s" of "ab" is "000ab").
void FmtS(State& f, std::string_view s) { Pad(f, Truncate(f, s)); }

// Hex dump of a text. Unlike Truncate, precision counts bytes here, and the final width is worked
// out first so that padding can be written straight to the buffer.
void FmtSbx(State& f, std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  if (f.precPresent && f.prec < length) length = f.prec;
  int width = 2 * length;
  if (width > 0) {
    if (f.space) {
      // With both flags each byte has its own prefix and blanks go between them: three bytes take
      // 3*4+2 = 14 characters, as in "0x61 0x62 0x63". With sharp alone there is one prefix for
      // the whole text.
      if (f.sharp) width *= 2;
      width += length - 1;
    } else if (f.sharp) {
      width += 2;
    }
  } else {
    // An empty text prints no "0x" even under sharp, just the padding.
    if (f.widPresent) WritePadding(f, f.wid);
    return;
  }
  if (f.widPresent && f.wid > width && !f.minus) WritePadding(f, f.wid - width);
  if (f.sharp) {
    f.buf += '0';
    f.buf += digits[16];
  }
  for (int i = 0; i < length; ++i) {
    if (f.space && i > 0) {
      f.buf += ' ';
      if (f.sharp) {
        f.buf += '0';
        f.buf += digits[16];
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    f.buf += digits[c >> 4];
    f.buf += digits[c & 0xF];
  }
  if (f.widPresent && f.wid > width && f.minus) WritePadding(f, f.wid - width);
}

// Whether the text can stand between backquotes unchanged. A raw Go string has no escapes, so a
// backquote, a control character other than tab, a byte order mark or invalid UTF-8 rules it out.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = internal::DecodeRune(s.substr(i), w);
    if (w > 1) {
      if (r == 0xFEFF) return false;
      i += w;
      continue;
    }
    // Width 1 with U+FFFD means a byte that is not valid UTF-8. A properly encoded U+FFFD is three
    // bytes wide and was accepted above.
    if (r == 0xFFFD) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
    i += w;
  }
  return true;
}

void FmtQ(State& f, std::string_view s) {
  // Cutting comes before quoting, so precision counts runes of the text and not the quotes or
  // escapes: "%.2q" of "abc" gives "ab" in quotes.
  s = Truncate(f, s);
  if (f.sharp && CanBackquote(s)) {
    std::string q;
    q.reserve(s.size() + 2);
    q += '`';
    q.append(s);
    q += '`';
    Pad(f, q);
    return;
  }
  std::string q;
  // Under the plus flag the quoted text is kept to ASCII, with other runes escaped.
  internal::AppendQuote(q, s, f.plus);
  Pad(f, q);
}

// Go's fmt.fmtInteger.
void FmtInteger(State& f, uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  // The number is built backwards from the end of a buffer: digits, then zeros, prefix and sign,
  // each put in front of the last. Negating the unsigned value gives the right magnitude even for
  // INT64_MIN, where a signed negation would overflow.
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = -u;
  // Enough for the longest case without width or precision: 64 binary digits, a two-character
  // prefix and a sign make 67.
  char small[68];
  std::string big;
  size_t size = sizeof small;
  char* buf = small;
  if (f.widPresent || f.precPresent) {
    // The 3 leaves room for sign and prefix in front of the padded digits. Without the larger
    // buffer a wide field would be written below the start of `small`.
    const size_t width = 3 + static_cast<size_t>(f.wid) + static_cast<size_t>(f.prec);
    if (width > size) {
      big.resize(width);
      buf = big.data();
      size = width;
    }
  }
  int prec = 0;
  if (f.precPresent) {
    prec = f.prec;
    // Precision 0 with value 0 prints no digit at all, just blanks up to the width; the zero flag
    // is turned off so the blanks do not become a "0".
    if (prec == 0 && u == 0) {
      const bool old_zero = f.zero;
      f.zero = false;
      WritePadding(f, f.wid);
      f.zero = old_zero;
      return;
    }
  } else if (f.zero && !f.minus && f.widPresent) {
    // Zero padding is done as a precision, which puts the zeros between sign and digits: "%06d" of
    // -42 gives precision 5, then "-00042". A prefix is not counted, so "%#06x" of 255 is
    // "0x0000ff", eight characters.
    prec = f.wid;
    if (negative || f.plus || f.space) --prec;
  }
  // From here on `i` is the index of the first character already written. Each loop stops with one
  // digit left in `u`, so that zero still prints a digit.
  size_t i = size;
  switch (base) {
    case 10:
      while (u >= 10) {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
      }
      break;
    case 16:
      while (u >= 16) {
        buf[--i] = digits[u & 0xF];
        u >>= 4;
      }
      break;
    case 8:
      while (u >= 8) {
        buf[--i] = static_cast<char>('0' + (u & 7));
        u >>= 3;
      }
      break;
    case 2:
      while (u >= 2) {
        buf[--i] = static_cast<char>('0' + (u & 1));
        u >>= 1;
      }
      break;
  }
  buf[--i] = digits[u];
  while (i > 0 && prec > static_cast<int>(size - i)) buf[--i] = '0';
  if (f.sharp) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        // Octal needs just one leading zero, and padding may already have supplied it: 8 gives
        // "010", while 0 stays "0".
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
    }
  }
  // This verb has its "0o" prefix with or without the sharp flag.
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (f.plus) {
    buf[--i] = '+';
  } else if (f.space) {
    buf[--i] = ' ';
  }
  // Any zeros wanted are already among the digits, so the rest of the width must be blanks:
  // "%08.3d" of 7 is five blanks and "007".
  const bool old_zero = f.zero;
  f.zero = false;
  Pad(f, std::string_view(buf + i, size - i));
  f.zero = old_zero;
}

void FmtC(State& f, uint64_t c) {
  // The range test comes before the narrowing cast, which would drop the high bits and could yield
  // some other valid character. Negative integers arrive as huge unsigned values and so become
  // U+FFFD too.
  char32_t r = c > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(c);
  std::string s;
  internal::AppendRune(s, r);
  Pad(f, s);
}

void AppendEscapedRune(std::string& buf, char32_t r, char quote, bool ascii_only);

// A rune as a Go character literal, under the same range rule as FmtC; the plus flag asks for
// ASCII escapes.
void FmtQc(State& f, uint64_t c) {
  char32_t r = c > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(c);
  std::string s = "'";
  AppendEscapedRune(s, r, '\'', f.plus);
  s += '\'';
  Pad(f, s);
}

void FmtUnicode(State& f, uint64_t u) {
  std::string tail;
  // The sharp flag adds the character itself, as in "U+0041 'A'", if it is a valid code point that
  // can be printed.
  if (f.sharp && u <= 0x10FFFF && internal::IsPrint(static_cast<char32_t>(u))) {
    tail = " '";
    internal::AppendRune(tail, static_cast<char32_t>(u));
    tail += '\'';
  }
  int prec = 4;
  if (f.precPresent && f.prec > 4) prec = f.prec;
  std::string hex;
  // Digits come out lowest first and are appended in reverse later. For 0x41 the loop collects
  // "14" and leaves precision 2, two zeros make it "1400", and reversed it reads "0041".
  do {
    hex += kUpperDigits[u & 0xF];
    u >>= 4;
    --prec;
  } while (u != 0);
  for (; prec > 0; --prec) hex += '0';
  std::string s = "U+";
  s.append(hex.rbegin(), hex.rend());
  s += tail;
  const bool old_zero = f.zero;
  // Zero padding would land in front of "U+", so the width is filled with blanks.
  f.zero = false;
  Pad(f, s);
  f.zero = old_zero;
}

// Go's fmt.fmtFloat.
void FmtFloat(State& f, double v, int size, char32_t verb, int prec) {
  // A precision in the format wins over the default that PrintFloat passes.
  if (f.precPresent) prec = f.prec;
  // A placeholder sign, so that after the next step num[0] is a sign whether or not AppendFloat
  // wrote one. The code below relies on this.
  std::string num = "+";
  internal::AppendFloat(num, v, static_cast<char>(verb), prec, size);
  if (num[1] == '-' || num[1] == '+') {
    num.erase(0, 1);
  } else {
    num[0] = '+';
  }
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
  // Infinity and NaN are not digits, so they are padded with blanks even under the zero flag. NaN
  // also loses its sign unless plus or space asks for one.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool old_zero = f.zero;
    f.zero = false;
    if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
    Pad(f, num);
    f.zero = old_zero;
    return;
  }
  // The sharp flag keeps the decimal point and, for the g family, trailing zeros. `digits` is the
  // number of significant digits still owed: "%#g" of 1.5 starts at 6, the two digits seen leave
  // 4, and the result is "1.50000".
  if (f.sharp && verb != 'b') {
    int digits = 0;
    switch (verb) {
      case 'v':
      case 'g':
      case 'G':
      case 'x':
        digits = prec;
        if (digits == -1) digits = 6;
        break;
    }
    std::string tail;
    bool has_point = false, saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
        continue;
      }
      // The exponent is set aside so that the point and the zeros go in before it. In hexadecimal
      // form "e" is a digit, so just "p" starts the exponent there.
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      // Leading zeros are not significant and do not use up the count.
      if (c != '0') saw_nonzero = true;
      if (saw_nonzero) --digits;
    }
    if (!has_point) {
      // A lone zero is the exception and counts as one digit, so "%#g" of 0 gives "0.00000".
      if (num.size() == 2 && num[1] == '0') --digits;
      num += '.';
    }
    for (; digits > 0; --digits) num += '0';
    num += tail;
  }
  // Reached with the sign to be shown: plus was asked for, or num[0] is a minus or a blank.
  if (f.plus || num[0] != '+') {
    // The sign goes out before the zeros: "%+08.2f" of 3.14159 has "+3.14", five characters, and
    // becomes "+0003.14".
    if (f.zero && !f.minus && f.widPresent && f.wid > static_cast<int>(num.size())) {
      f.buf += num[0];
      WritePadding(f, f.wid - static_cast<int>(num.size()));
      f.buf.append(num, 1);
      return;
    }
    Pad(f, num);
    return;
  }
  // The plus was a placeholder nobody asked for, so it is left out.
  Pad(f, std::string_view(num).substr(1));
}

// ---- Go type names -------------------------------------------------------------

// %T: the Value's Go type, and an error's own type name.
std::string TypeName(const Value& v) {
  if (const ErrorObject* e = ErrorOf(v)) return e->TypeName();
  return v.GoType();
}

// ---- printing ------------------------------------------------------------------

void PrintValue(State& f, const Value& v, char32_t verb, int depth);

void AppendVerb(std::string& buf, char32_t verb) { internal::AppendRune(buf, verb); }

// Writes the "%!verb(type=value)" text for a verb the value does not take. While erroring is set a
// Duration, for one, prints as a plain number. The value is printed with 'v', and the width still
// applies: "%5d" of "hi" gives "%!d(string=   hi)".
void BadVerb(State& f, const Value& v, char32_t verb) {
  f.erroring = true;
  f.buf += "%!";
  AppendVerb(f.buf, verb);
  f.buf += '(';
  if (v.IsNull()) {
    f.buf += "<nil>";
  } else {
    f.buf += TypeName(v);
    f.buf += '=';
    PrintValue(f, v, 'v', 0);
  }
  f.buf += ')';
  f.erroring = false;
}

// FmtInteger takes the prefix decision from f.sharp, so the flag is borrowed for the call and then
// put back for the caller's next value.
void Fmt0x64(State& f, uint64_t v, bool leading0x) {
  const bool sharp = f.sharp;
  f.sharp = leading0x;
  FmtInteger(f, v, 16, false, 'v', kLowerDigits);
  f.sharp = sharp;
}

// `u` holds the 64 bits of the number, and is_signed tells whether the top bit is a sign. `v` is
// needed just for the bad-verb text.
void PrintInteger(State& f, const Value& v, uint64_t u, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      // Go syntax shows unsigned numbers in hex, so a uint of 255 prints as 0xff while an int of
      // 255 stays decimal.
      if (f.sharpV && !is_signed) {
        Fmt0x64(f, u, true);
      } else {
        FmtInteger(f, u, 10, is_signed, verb, kLowerDigits);
      }
      break;
    case 'd': FmtInteger(f, u, 10, is_signed, verb, kLowerDigits); break;
    case 'b': FmtInteger(f, u, 2, is_signed, verb, kLowerDigits); break;
    case 'o':
    case 'O': FmtInteger(f, u, 8, is_signed, verb, kLowerDigits); break;
    case 'x': FmtInteger(f, u, 16, is_signed, verb, kLowerDigits); break;
    case 'X': FmtInteger(f, u, 16, is_signed, verb, kUpperDigits); break;
    case 'c': FmtC(f, u); break;
    case 'q': FmtQc(f, u); break;
    case 'U': FmtUnicode(f, u); break;
    default: BadVerb(f, v, verb);
  }
}

// Picks the default precision for each verb: 6 for the e and f forms, -1 for the others. `size` is
// the width of the source type, so that a 32-bit float is not printed as if it had 64-bit digits.
void PrintFloat(State& f, const Value& v, double x, int size, char32_t verb) {
  switch (verb) {
    case 'v': FmtFloat(f, x, size, 'g', -1); break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': FmtFloat(f, x, size, verb, -1); break;
    case 'f':
    case 'e':
    case 'E': FmtFloat(f, x, size, verb, 6); break;
    case 'F': FmtFloat(f, x, size, 'f', 6); break;
    default: BadVerb(f, v, verb);
  }
}

// A text printed for a verb; `v` is the Value for a bad-verb text.
void PrintString(State& f, std::string_view s, char32_t verb, const Value* v) {
  switch (verb) {
    case 'v':
      if (f.sharpV) {
        FmtQ(f, s);
      } else {
        FmtS(f, s);
      }
      break;
    case 's': FmtS(f, s); break;
    case 'x': FmtSbx(f, s, kLowerDigits); break;
    case 'X': FmtSbx(f, s, kUpperDigits); break;
    case 'q': FmtQ(f, s); break;
    default:
      if (v) {
        BadVerb(f, *v, verb);
      } else {
        // Map keys and record members come here without a Value, so one is made from the text to
        // name its type in the error.
        BadVerb(f, Value(s), verb);
      }
  }
}

// Byte data prints as a list of numbers for v and d and as text for the string verbs. `type_name`
// appears in Go syntax alone, as the two callers have different names for the type.
void PrintBytes(State& f, std::string_view b, char32_t verb, std::string_view type_name) {
  switch (verb) {
    case 'v':
    case 'd':
      if (f.sharpV) {
        f.buf.append(type_name);
        f.buf += '{';
        for (size_t i = 0; i < b.size(); ++i) {
          if (i > 0) f.buf += ", ";
          Fmt0x64(f, static_cast<unsigned char>(b[i]), true);
        }
        f.buf += '}';
      } else {
        f.buf += '[';
        for (size_t i = 0; i < b.size(); ++i) {
          if (i > 0) f.buf += ' ';
          // Width applies to each byte, not to the whole list: "%3d" of the bytes 1 and 2 gives "[
          // 1   2]".
          FmtInteger(f, static_cast<unsigned char>(b[i]), 10, false, verb, kLowerDigits);
        }
        f.buf += ']';
      }
      break;
    case 's': FmtS(f, b); break;
    case 'x': FmtSbx(f, b, kLowerDigits); break;
    case 'X': FmtSbx(f, b, kUpperDigits); break;
    case 'q': FmtQ(f, b); break;
    default:
      // Every byte on its own, as Go prints a slice.
      f.buf += '[';
      for (size_t i = 0; i < b.size(); ++i) {
        if (i > 0) f.buf += ' ';
        // Depth 1 marks the byte as an element of something larger rather than the operand itself.
        PrintValue(f, Value::Uint8(static_cast<uint8_t>(b[i])), verb, 1);
      }
      f.buf += ']';
  }
}

void FmtPointer(State& f, const Value& v, const void* p, char32_t verb) {
  const auto u = reinterpret_cast<uintptr_t>(p);
  switch (verb) {
    case 'v':
      if (f.sharpV) {
        f.buf += '(';
        f.buf += TypeName(v);
        f.buf += ")(";
        if (u == 0) {
          f.buf += "nil";
        } else {
          Fmt0x64(f, u, true);
        }
        f.buf += ')';
      } else if (u == 0) {
        Pad(f, "<nil>");
      } else {
        // A pointer has its "0x" by default, and the sharp flag takes it away, the reverse of what
        // sharp does for integers.
        Fmt0x64(f, u, !f.sharp);
      }
      break;
    case 'p': Fmt0x64(f, u, !f.sharp); break;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X': {
      const bool sharp = f.sharp;
      // In the other bases the prefix is forced on, but a decimal address has none. The flag is
      // restored afterwards.
      if (verb != 'd') f.sharp = true;
      PrintInteger(f, v, u, false, verb);
      f.sharp = sharp;
      break;
    }
    default: BadVerb(f, v, verb);
  }
}

// The address shown by %p. Null stands for kinds that are not references as well as for an empty
// handle; PrintArg turns both into a bad-verb text, except for Native.
const void* ReferenceAddress(const Value& v) {
  switch (v.kind()) {
    case Kind::List: return v.ListHandle().get();
    case Kind::Map:
    case Kind::MapStr: return v.MapHandle().get();
    case Kind::Record: return v.record_object();
    case Kind::Native: return v.native_object();
    case Kind::Bytes: return v.AsString().data();
    default: return nullptr;
  }
}

// The verbs that work on text, for which a value with a text form is printed through that form
// instead of its fields or number.
bool IsMethodVerb(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
}

// Go's Time.GoString.
std::string TimeGoString(const Value& v) {
  const int offset = v.TimeOffset();
  // The calendar fields are taken by printing the time in its own offset and reading the numbers
  // back, so the result agrees with what FormatTime shows.
  std::string parts = FormatTime(v.AsTime(), "2006 1 2 15 4 5", offset);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::sscanf(parts.c_str(), "%d %d %d %d %d %d", &y, &mo, &d, &h, &mi, &s);
  const auto since = v.AsTime().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
  // The remainder is negative for times before 1970. Adding a second makes it a proper fraction:
  // -250000000 becomes 750000000.
  if (ns < 0) ns += 1000000000;
  // (mo + 11) % 12 maps month 1 to index 0 and month 12 to index 11, and keeps even a month of 0
  // inside the table.
  std::string out = "time.Date(" + std::to_string(y) + ", time." + internal::kLongMonthNames[(mo + 11) % 12] + ", " + std::to_string(d) +
                    ", " + std::to_string(h) + ", " + std::to_string(mi) + ", " + std::to_string(s) + ", " +
                    std::to_string(ns) + ", ";
  if (offset == 0) {
    out += "time.UTC)";
  } else {
    out += "time.Location(" + Quote(FormatTime(v.AsTime(), "-0700", offset)) + "))";
  }
  return out;
}

std::string TimeString(const Value& v) {
  return FormatTime(v.AsTime(), "2006-01-02 15:04:05.999999999 -0700 MST", v.TimeOffset());
}

void PrintRecord(State& f, const RecordInfo* info, void* object, char32_t verb, int depth);

// Between two elements of a list, map or record: ", " in Go syntax (%#v), else a blank.
void Separate(State& f, bool& first) {
  // The caller owns `first` and sets it to true before the first element; the call clears it, so
  // each later element gets a separator in front.
  if (!first) f.buf += f.sharpV ? ", " : " ";
  first = false;
}

// A member of a record, printed through its type description.
void PrintField(State& f, const FieldInfo& field, void* address, char32_t verb, int depth) {
  const TypeInfo& type = field.Type();
  // A member with a text form is printed from it directly, with no Value made. Go syntax, numeric
  // verbs, bad-verb texts and members that are not present take the general path below.
  if (type.to_string && !f.sharpV && IsMethodVerb(verb) && !f.erroring &&
      (!type.present || type.present(address))) {
    PrintString(f, type.to_string(address), verb, nullptr);
    return;
  }
  const Value v = type.to_value(address);
  if (v.IsNull()) {
    if (f.sharpV) {
      // The parentheses belong to Go's syntax: without them a pointer conversion such as *T(nil)
      // would read as dereferencing T(nil).
      if (type.pointer) {
        f.buf += '(';
        f.buf += type.go_type;
        f.buf += ")(nil)";
      } else {
        f.buf += type.go_type.empty() ? std::string("interface {}") : type.go_type;
        f.buf += "(nil)";
      }
    } else if (type.kind == Kind::List) {
      // A null list or map reads as an empty one, as Go prints nil slices and maps.
      f.buf += "[]";
    } else if (type.kind == Kind::Map || type.kind == Kind::MapStr) {
      f.buf += "map[]";
    } else {
      f.buf += "<nil>";
    }
    return;
  }
  // A pointer to a record, list or map is marked with "&" before its contents; a pointer to a
  // simple value prints as the value alone.
  if (type.pointer && (v.IsRecord() || v.IsList() || v.IsMapLike())) f.buf += '&';
  PrintValue(f, v, verb, depth);
}

// Bases print first, each as a nested group in braces, then the fields. Both loops share `first`,
// so there is a separator between the last base and the first field. Names appear under %+v and
// %#v but not under plain %v.
void PrintRecord(State& f, const RecordInfo* info, void* object, char32_t verb, int depth) {
  if (f.sharpV) f.buf += info->go_type;
  f.buf += '{';
  bool first = true;
  for (const BaseInfo& base : info->bases) {
    Separate(f, first);
    if (f.plusV || f.sharpV) {
      f.buf += base.info->name;
      f.buf += ':';
    }
    // A base part may lie at another address than the whole object, and the fields in base.info
    // are looked up from the base's own address.
    PrintRecord(f, base.info, base.address(object), verb, depth + 1);
  }
  for (const FieldInfo& field : info->fields) {
    Separate(f, first);
    if (f.plusV || f.sharpV) {
      f.buf += field.go_name;
      f.buf += ':';
    }
    PrintField(f, field, field.address(object), verb, depth + 1);
  }
  f.buf += '}';
}

// Prints an opaque object through its type's own formatter, or as its type name in angle brackets
// if it has none.
void PrintNative(State& f, const Value& v, char32_t verb) {
  const NativeType* type = v.native_type();
  if (f.erroring) {
    // Inside a bad-verb text: the plain text, not the type's own form.
    if (const ErrorObject* e = ErrorOf(v)) {
      // Go shows the object behind the error; for errors.New that is &{text}.
      const bool plain = e->TypeName() == "*errors.errorString";
      if (plain) f.buf += "&{";
      f.buf += e->Error();
      if (plain) f.buf += '}';
      return;
    }
  }
  if (type && type->format) {
    // The formatter appends to the buffer itself, and no padding is added here: width and
    // precision are handed to it in the spec.
    type->format(f.buf, v.native_object(), f.Spec(verb));
    return;
  }
  f.buf += '<';
  f.buf += type ? type->go_type : std::string_view("native");
  f.buf += '>';
}

// The central switch on the kind, calling itself for elements. Flags stay set for the whole tree,
// so width and precision apply to each leaf. Depth 0 is the operand itself.
void PrintValue(State& f, const Value& v, char32_t verb, int depth) {
  switch (v.kind()) {
    case Kind::Null:
      // Inside a list or map a null prints as text for any verb. As the operand itself it takes
      // just 'v', and "%d" gives "%!d(<nil>)".
      if (depth > 0) {
        f.buf += f.sharpV ? "interface {}(nil)" : "<nil>";
      } else if (verb == 'v') {
        Pad(f, "<nil>");
      } else {
        BadVerb(f, v, verb);
      }
      return;
    case Kind::Bool:
      if (verb == 't' || verb == 'v') {
        Pad(f, v.AsBool() ? "true" : "false");
      } else {
        BadVerb(f, v, verb);
      }
      return;
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
      // The cast keeps the two's complement bits, and passing true lets FmtInteger recover the
      // sign.
      PrintInteger(f, v, static_cast<uint64_t>(v.AsInt()), true, verb);
      return;
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
      PrintInteger(f, v, v.AsUint(), false, verb);
      return;
    case Kind::Float32:
      PrintFloat(f, v, v.AsFloat(), 32, verb);
      return;
    case Kind::Float64:
    case Kind::Number:
      PrintFloat(f, v, v.AsFloat(), 64, verb);
      return;
    case Kind::String:
      PrintString(f, v.AsString(), verb, &v);
      return;
    case Kind::Bytes:
      PrintBytes(f, v.AsString(), verb, "[]byte");
      return;
    case Kind::Duration:
      // The text form, like "1.5s", is used for the text verbs, so %x gives the hex of that text.
      // Other verbs, Go syntax and bad-verb texts work on the nanoseconds: %d of the same duration
      // is 1500000000.
      if (!f.sharpV && !f.erroring && IsMethodVerb(verb)) {
        PrintString(f, v.AsDuration().String(), verb, &v);
      } else {
        PrintInteger(f, v, static_cast<uint64_t>(v.AsDuration().Nanoseconds()), true, verb);
      }
      return;
    case Kind::Time:
      if (f.sharpV) {
        FmtS(f, TimeGoString(v));
      } else if (IsMethodVerb(verb)) {
        PrintString(f, TimeString(v), verb, &v);
      } else {
        BadVerb(f, v, verb);
      }
      return;
    case Kind::List: {
      const List& items = v.AsList();
      // A list of uint8 is Go's byte slice, so the text verbs treat it as one text. The bytes are
      // gathered first because the list stores Values; an element that is not unsigned counts as
      // 0.
      if (v.elem_kind() == Kind::Uint8 && (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
        std::string bytes;
        bytes.reserve(items.size());
        for (const Value& item : items) bytes += static_cast<char>(item.IsUnsignedInt() ? item.AsUint() : 0);
        PrintBytes(f, bytes, verb, "[]uint8");
        return;
      }
      if (f.sharpV) {
        f.buf += TypeName(v);
        f.buf += '{';
      } else {
        f.buf += '[';
      }
      bool first = true;
      for (const Value& item : items) {
        Separate(f, first);
        // Each element gets the same verb and flags: "%03d" of a list with 1 and 2 is "[001 002]".
        PrintValue(f, item, verb, depth + 1);
      }
      f.buf += f.sharpV ? '}' : ']';
      return;
    }
    case Kind::Map:
    case Kind::MapStr: {
      if (f.sharpV) {
        f.buf += TypeName(v);
        f.buf += '{';
      } else {
        f.buf += "map[";
      }
      bool first = true;
      for (const auto& [key, item] : v.AsMap()) {  // keys are kept sorted
        Separate(f, first);
        // Keys take the verb too, so a numeric verb puts an error text in the key: "%d" of a map
        // from "a" to 1 gives "map[%!d(string=a):1]".
        PrintString(f, key, verb, nullptr);
        f.buf += ':';
        PrintValue(f, item, verb, depth + 1);
      }
      f.buf += f.sharpV ? '}' : ']';
      return;
    }
    case Kind::Record:
      PrintRecord(f, v.record_info(), v.record_object(), verb, depth);
      return;
    case Kind::Native:
      PrintNative(f, v, verb);
      return;
  }
}

// Go's pp.printArg: %T and %p first, then the value.
void PrintArg(State& f, const Value& v, char32_t verb) {
  if (verb == 'T') {
    // The type name is printed as text, so width and precision work with %T.
    FmtS(f, TypeName(v));
    return;
  }
  if (verb == 'p') {
    const void* p = ReferenceAddress(v);
    // A kind without an address is a bad verb here, but a Native holding a null pointer is still a
    // pointer and prints as "0x0".
    if (v.IsNull() || (p == nullptr && v.kind() != Kind::Native)) {
      BadVerb(f, v, verb);
    } else {
      FmtPointer(f, v, p, verb);
    }
    return;
  }
  PrintValue(f, v, verb, 0);
}

// ---- Printf --------------------------------------------------------------------

struct Printer {
  // Flags for the current directive. DoPrintf clears them at each "%" and again before listing
  // extra operands.
  State f;
  // Borrowed from the caller: the array must stay alive while the Printer is used.
  const Value* args;
  int count;
  bool wrap_errs = false;  // Errorf: %w takes errors
  // Argument indexes of the %w operands in the order they were met, with repeats if the format
  // names one twice. ErrorfValues reads them after DoPrintf.
  std::vector<int> wrapped;
  // Set as soon as a "[" is met where an index may stand. It turns off the report of extra
  // operands and makes ErrorfValues sort the wrapped ones.
  bool reordered = false;
  // Reset for each directive; a bad or misplaced index clears it, and the verb then prints as
  // BADINDEX.
  bool good_arg_num = true;

  Printer(std::string& out, const Value* a, size_t n) : f(out), args(a), count(static_cast<int>(n)) {}

  // Reads decimal digits from [start, end) and leaves `newi` at the first character not used. With
  // no digit it returns false, `num` is 0 and `newi` is still `start`.
  static bool ParseNum(std::string_view s, size_t start, size_t end, int& num, size_t& newi) {
    num = 0;
    newi = start;
    bool isnum = false;
    if (start >= end) return false;
    for (; newi < end && s[newi] >= '0' && s[newi] <= '9'; ++newi) {
      // The test runs before the next digit is added, so a result may end a little above the
      // limit: 9999999 passes, while an eighth 9 is refused. An int cannot overflow this way.
      if (num > kTooLarge || num < -kTooLarge) {
        num = 0;
        newi = end;
        return false;
      }
      num = num * 10 + (s[newi] - '0');
      isnum = true;
    }
    return isnum;
  }

  // Go's parseArgNumber: "[n]" at the start of s.
  static bool ParseArgNumber(std::string_view s, int& index, size_t& wid) {
    if (s.size() < 3) {
      // With no complete "[n]" to read, `wid` covers just the bracket, and parsing goes on right
      // after it.
      wid = 1;
      return false;
    }
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == ']') {
        int width;
        size_t newi;
        bool ok = ParseNum(s, 1, i, width, newi);
        // Anything but digits between the brackets is an error, yet `wid` still covers the whole
        // group so that it is skipped.
        if (!ok || newi != i) {
          wid = i + 1;
          return false;
        }
        // Formats count from one and the array from zero, so "[3]" gives index 2 and a `wid` of 3.
        index = width - 1;
        wid = i + 1;
        return true;
      }
    }
    wid = 1;
    return false;
  }

  // Reads an optional index at format[i], moving `i` past it even when it is bad. `arg_num`
  // changes just for an index that exists.
  bool ArgNumber(int& arg_num, std::string_view format, size_t& i) {
    if (format.size() <= i || format[i] != '[') return false;
    reordered = true;
    int index = 0;
    size_t wid = 0;
    bool ok = ParseArgNumber(format.substr(i), index, wid);
    if (ok && index >= 0 && index < count) {
      arg_num = index;
      i += wid;
      return true;
    }
    good_arg_num = false;
    i += wid;
    // A well-formed index that is out of range still returns true, so no second index is looked
    // for. "%[5]d" with two operands ends as "%!d(BADINDEX)".
    return ok;
  }

  // Takes the operand for a "*" width or precision. On failure it returns false with `num` 0.
  bool IntFromArg(int& arg_num, int& num) {
    bool is_int = false;
    num = 0;
    if (arg_num < count) {
      const Value& a = args[arg_num];
      if (a.IsSignedInt()) {
        const int64_t n = a.AsInt();
        if (n >= INT32_MIN && n <= INT32_MAX) {
          num = static_cast<int>(n);
          is_int = true;
        }
      } else if (a.IsUnsignedInt()) {
        const uint64_t n = a.AsUint();
        if (n <= INT32_MAX) {
          num = static_cast<int>(n);
          is_int = true;
        }
      }
      // The operand is used up even if it is no integer, so the following verb gets the operand
      // meant for it.
      ++arg_num;
      if (num > kTooLarge || num < -kTooLarge) {
        num = 0;
        is_int = false;
      }
    }
    return is_int;
  }

  // Needs arg_num < count, which both callers check first. It moves `arg_num` on by one on each
  // path.
  void PrintVerb(char32_t verb, int& arg_num) {
    const Value& arg = args[arg_num];
    if (verb == 'w') {
      // Go records every %w operand; Errorf keeps those that are errors.
      wrapped.push_back(arg_num);
      // Outside Errorf, or with an operand that is not an error, %w is a bad verb. A proper one
      // prints just as %v does.
      if (!wrap_errs || ErrorOf(arg) == nullptr) {
        BadVerb(f, arg, verb);
        ++arg_num;
        return;
      }
      verb = 'v';
    }
    if (verb == 'v') {
      // The plain flags are cleared so that number formatting does not act on them: "%+v" of 5
      // prints "5", not "+5".
      f.sharpV = f.sharp;
      f.sharp = false;
      f.plusV = f.plus;
      f.plus = false;
    }
    PrintArg(f, arg, verb);
    ++arg_num;
  }

  void DoPrintf(std::string_view format) {
    const size_t end = format.size();
    int arg_num = 0;
    bool after_index = false;
    reordered = false;
    for (size_t i = 0; i < end;) {
      good_arg_num = true;
      const size_t lasti = i;
      while (i < end && format[i] != '%') ++i;
      if (i > lasti) f.buf.append(format.substr(lasti, i - lasti));
      if (i >= end) break;
      ++i;  // skip '%'
      // Flags, width and precision must not carry over from the directive before.
      f.ClearFlags();
      bool simple_done = false;
      for (; i < end; ++i) {
        const char c = format[i];
        if (c == '#') {
          f.sharp = true;
        } else if (c == '0') {
          f.zero = true;
        } else if (c == '+') {
          f.plus = true;
        } else if (c == '-') {
          f.minus = true;
        } else if (c == ' ') {
          f.space = true;
        } else {
          // Short path for a lower-case verb straight after the flags. If the operands have run
          // out, the long path below takes over and reports MISSING.
          if (c >= 'a' && c <= 'z' && arg_num < count) {
            PrintVerb(static_cast<char32_t>(c), arg_num);
            ++i;
            simple_done = true;
          }
          break;
        }
      }
      if (simple_done) continue;

      // An index may stand before a "*" or before the verb. With the operands 7 and 5, "%[2]*[1]d"
      // takes the width from the second and prints the first, giving four blanks and "7".
      after_index = ArgNumber(arg_num, format, i);
      if (i < end && format[i] == '*') {
        ++i;
        f.widPresent = IntFromArg(arg_num, f.wid);
        if (!f.widPresent) f.buf += "%!(BADWIDTH)";
        // A negative width from an operand means left-aligned: -5 becomes width 5 with the minus
        // flag, and zero padding is dropped.
        if (f.wid < 0) {
          f.wid = -f.wid;
          f.minus = true;
          f.zero = false;
        }
        after_index = false;
      } else {
        size_t newi;
        f.widPresent = ParseNum(format, i, end, f.wid, newi);
        i = newi;
        // An index must be followed by "*" or the verb, so a plain number after it, as in
        // "%[1]5d", makes the directive a bad index.
        if (after_index && f.widPresent) good_arg_num = false;
      }
      if (i + 1 < end && format[i] == '.') {
        ++i;
        if (after_index) good_arg_num = false;
        after_index = ArgNumber(arg_num, format, i);
        if (i < end && format[i] == '*') {
          ++i;
          f.precPresent = IntFromArg(arg_num, f.prec);
          // A negative precision from an operand counts as none, and the text below reports it.
          if (f.prec < 0) {
            f.prec = 0;
            f.precPresent = false;
          }
          if (!f.precPresent) f.buf += "%!(BADPREC)";
          after_index = false;
        } else {
          size_t newi;
          f.precPresent = ParseNum(format, i, end, f.prec, newi);
          i = newi;
          // A point without digits means precision 0, so "%.f" of 2.7 gives "3".
          if (!f.precPresent) {
            f.prec = 0;
            f.precPresent = true;
          }
        }
      }
      if (!after_index) after_index = ArgNumber(arg_num, format, i);
      // The loop ends here, but the check for extra operands after it still runs.
      if (i >= end) {
        f.buf += "%!(NOVERB)";
        break;
      }
      size_t size = 1;
      char32_t verb = static_cast<unsigned char>(format[i]);
      // A verb outside ASCII is decoded whole, so that the error text shows the character and not
      // its first byte.
      if (verb >= 0x80) verb = internal::DecodeRune(format.substr(i), size);
      i += size;
      // "%%" uses no operand, and it is tested before the index and count checks so that neither
      // can turn it into an error.
      if (verb == '%') {
        f.buf += '%';
      } else if (!good_arg_num) {
        f.buf += "%!";
        AppendVerb(f.buf, verb);
        f.buf += "(BADINDEX)";
      } else if (arg_num >= count) {
        f.buf += "%!";
        AppendVerb(f.buf, verb);
        f.buf += "(MISSING)";
      } else {
        PrintVerb(verb, arg_num);
      }
    }
    // Operands left over are listed with type and value: "%d" with 1 and "x" gives "1%!(EXTRA
    // string=x)". With explicit indexes `arg_num` no longer tells which operands were used, so
    // nothing is reported.
    if (!reordered && arg_num < count) {
      // Otherwise the last directive's width and flags would shape this list.
      f.ClearFlags();
      f.buf += "%!(EXTRA ";
      for (int k = arg_num; k < count; ++k) {
        if (k > arg_num) f.buf += ", ";
        if (args[k].IsNull()) {
          f.buf += "<nil>";
        } else {
          f.buf += TypeName(args[k]);
          f.buf += '=';
          PrintArg(f, args[k], 'v');
        }
      }
      f.buf += ')';
    }
  }
};

// Go's *fmt.wrapError and *fmt.wrapErrors.
class WrapError final : public ErrorObject {
 public:
  // The message is already complete, with the wrapped errors' texts in it, so the errors are kept
  // just for Unwrap. `errs` may be empty when the %w operand was not an error.
  WrapError(std::string msg, std::vector<error> errs, bool many)
      : msg_(std::move(msg)), errs_(std::move(errs)), many_(many) {}
  std::string Error() const override { return msg_; }
  // A view into this object's own vector, valid as long as the object lives.
  std::span<const error> Unwrap() const override { return errs_; }
  bool UnwrapsMany() const override { return many_; }
  std::string TypeName() const override { return many_ ? "*fmt.wrapErrors" : "*fmt.wrapError"; }

 private:
  std::string msg_;
  std::vector<error> errs_;
  bool many_;
};

}  // namespace

// ---- UTF-8 and quoting ----------------------------------------------------------

namespace internal {

bool IsPrint(char32_t r) {
  if (r < 0x20) return false;
  // Code points up to 0xFF are settled by these tests; 0x7F to 0xA0 and the soft hyphen 0xAD do
  // not print.
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;
  if (r == 0xAD) return false;
  if (r <= 0xFF) return true;
  // Format characters, separators other than the ASCII blank, surrogates,
  // private use and non-characters are not printable (Go's unicode.IsPrint).
  struct Range {
    // Both ends are part of the range.
    char32_t lo, hi;
  };
  // Must stay in ascending order without overlaps, because the search below stops at the first
  // range that ends at or after `r`.
  static constexpr Range kNotPrint[] = {
      {0x0378, 0x0379}, {0x0380, 0x0383}, {0x038B, 0x038B}, {0x038D, 0x038D}, {0x03A2, 0x03A2},
      {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x08E2, 0x08E2},
      {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F},
      {0x3000, 0x3000}, {0xD800, 0xF8FF}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
  };
  for (const Range& range : kNotPrint) {
    // `r` lies in the gap before this range, and the later ones start higher still.
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

}  // namespace internal

namespace {

void AppendEscapedRune(std::string& buf, char32_t r, char quote, bool ascii_only) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Just the quote in use is escaped, so a double quote inside a character literal stays as it is.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    buf += '\\';
    buf += static_cast<char>(r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && internal::IsPrint(r)) {
      buf += static_cast<char>(r);
      return;
    }
  } else if (internal::IsPrint(r)) {
    internal::AppendRune(buf, r);
    return;
  }
  switch (r) {
    case '\a': buf += "\\a"; return;
    case '\b': buf += "\\b"; return;
    case '\f': buf += "\\f"; return;
    case '\n': buf += "\\n"; return;
    case '\r': buf += "\\r"; return;
    case '\t': buf += "\\t"; return;
    case '\v': buf += "\\v"; return;
  }
  if (r < ' ' || r == 0x7F) {
    buf += "\\x";
    buf += kHex[(r >> 4) & 0xF];
    buf += kHex[r & 0xF];
    return;
  }
  // Surrogates and values past the last code point cannot be written as a Go escape, so the
  // replacement character stands in.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x10000) {
    buf += "\\u";
    // One hex digit per four bits, highest first; the shift from 12 gives four digits, and from 28
    // in the long form eight.
    for (int s = 12; s >= 0; s -= 4) buf += kHex[(r >> s) & 0xF];
  } else {
    buf += "\\U";
    for (int s = 28; s >= 0; s -= 4) buf += kHex[(r >> s) & 0xF];
  }
}

}  // namespace

namespace internal {

void AppendQuote(std::string& dst, std::string_view s, bool ascii_only) {
  static constexpr char kHex[] = "0123456789abcdef";
  dst.reserve(dst.size() + s.size() + 2);
  dst += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Printable ASCII is copied without decoding. Quote, backslash, control characters and DEL
      // go through the escaper.
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
        dst += static_cast<char>(c);
      } else {
        AppendEscapedRune(dst, c, '"', ascii_only);
      }
      ++i;
      continue;
    }
    size_t w;
    const char32_t r = DecodeRune(s.substr(i), w);
    // An invalid byte is shown as its own value, such as \xff, so it is not lost. A real U+FFFD in
    // the text is wider than one byte and goes on to the escaper.
    if (w == 1 && r == 0xFFFD) {
      dst += "\\x";
      dst += kHex[c >> 4];
      dst += kHex[c & 0xF];
      ++i;
      continue;
    }
    AppendEscapedRune(dst, r, '"', ascii_only);
    i += w;
  }
  dst += '"';
}

// Wraps an error as a Value that ErrorOf recognises; a null error becomes a null Value and prints
// as "<nil>".
Value ErrorArg(const error& err) {
  if (!err) return Value();
  // Shares ownership with `err` while pointing at the ErrorObject itself, the very address that
  // ErrorOf casts back.
  std::shared_ptr<const void> handle(err.shared(), static_cast<const void*>(err.get()));
  return Value::NativeOf(std::move(handle), &kErrorType);
}

error ErrorFromValue(const Value& v) {
  const ErrorObject* e = ErrorOf(v);
  if (!e) return nullptr;
  // Shares ownership with the Value's handle, so the error stays alive after the Value is gone and
  // nothing is copied.
  return error(std::shared_ptr<const ErrorObject>(v.native_handle(), e));
}

}  // namespace internal

// ---- public entry points ---------------------------------------------------------

void FormatValue(std::string& out, const Value& v, const FormatSpec& spec) {
  State f(out);
  f.plus = spec.plus;
  f.sharp = spec.sharp;
  f.minus = spec.minus;
  f.space = spec.space;
  // Left alignment wins over zero padding.
  f.zero = spec.zero && !spec.minus;
  // A negative width or precision means none was given, matching what State::Spec writes.
  f.widPresent = spec.width >= 0;
  f.wid = f.widPresent ? spec.width : 0;
  f.precPresent = spec.precision >= 0;
  f.prec = f.precPresent ? spec.precision : 0;
  char32_t verb = static_cast<unsigned char>(spec.verb);
  if (verb == 'v') {
    // The same move of flags as in PrintVerb, needed here because this path does not go through a
    // Printer.
    f.sharpV = f.sharp;
    f.sharp = false;
    f.plusV = f.plus;
    f.plus = false;
  }
  PrintArg(f, v, verb);
}

void AppendfValues(std::string& out, std::string_view format, const Value* args, size_t count) {
  // wrap_errs stays false here, so %w prints as a bad verb outside ErrorfValues.
  Printer p(out, args, count);
  p.DoPrintf(format);
}

std::string SprintfValues(std::string_view format, const Value* args, size_t count) {
  std::string out;
  // A rough guess of 16 bytes per operand to save reallocations; the string still grows as needed.
  out.reserve(format.size() + 16 * count);
  AppendfValues(out, format, args, count);
  return out;
}

void AppendValues(std::string& out, const Value* args, size_t count) {
  State f(out);
  bool prev_string = false;
  for (size_t i = 0; i < count; ++i) {
    const bool is_string = args[i].IsString();
    // A blank goes between two operands if neither is a string: "a", 1, 2, "b" gives "a1 2b".
    if (i > 0 && !is_string && !prev_string) out += ' ';
    f.ClearFlags();
    PrintArg(f, args[i], 'v');
    prev_string = is_string;
  }
}

std::string SprintValues(const Value* args, size_t count) {
  std::string out;
  AppendValues(out, args, count);
  return out;
}

std::string SprintlnValues(const Value* args, size_t count) {
  std::string out;
  State f(out);
  for (size_t i = 0; i < count; ++i) {
    // Unlike AppendValues, a blank separates all operands, strings included.
    if (i > 0) out += ' ';
    f.ClearFlags();
    PrintArg(f, args[i], 'v');
  }
  out += '\n';
  return out;
}

std::string ToText(const Value& v) {
  std::string out;
  State f(out);
  PrintArg(f, v, 'v');
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  internal::AppendQuote(out, s, false);
  return out;
}

error ErrorfValues(std::string_view format, const Value* args, size_t count) {
  std::string text;
  Printer p(text, args, count);
  p.wrap_errs = true;
  p.DoPrintf(format);
  // `wrapped` lists %w operands that were not errors too, so a format whose %w failed still yields
  // a WrapError, with nothing inside.
  if (p.wrapped.empty()) return NewError(std::move(text));
  if (p.wrapped.size() == 1) {
    std::vector<error> inner;
    if (error e = internal::ErrorFromValue(args[p.wrapped[0]])) inner.push_back(std::move(e));
    return error(std::make_shared<const WrapError>(std::move(text), std::move(inner), false));
  }
  std::vector<int> order = p.wrapped;
  // Indexes rise by themselves unless the format used "[n]". Sorting puts repeats side by side for
  // the loop below to drop: "%[2]w %[1]w %[2]w" records 1, 0, 1, which sorts to 0, 1, 1 and keeps
  // two errors, in operand order.
  if (p.reordered) std::sort(order.begin(), order.end());
  std::vector<error> errs;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && order[i - 1] == order[i]) continue;
    if (error e = internal::ErrorFromValue(args[order[i]])) errs.push_back(std::move(e));
  }
  return error(std::make_shared<const WrapError>(std::move(text), std::move(errs), true));
}

}  // namespace framework::core::lang
