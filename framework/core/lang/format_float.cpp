// Go's strconv.FormatFloat over std::to_chars: shortest and fixed-precision
// forms with Go's layout rules ('e', 'f', 'g', 'b', 'x').
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "framework/core/lang/format.h"
#include "framework/core/lang/format_internal.h"

namespace framework::core::lang {

namespace {

// A decimal form of |f|: digits without trailing zeros (none for 0) and the
// position of the decimal point (value = 0.d1d2... * 10^dp), as Go's decimalSlice.
struct Decimal {
  // Empty for zero, so code that reads d[0] has to test the length first.
  std::string d;
  // With digits "12345" and dp 4 the value is 1234.5; with "1" and dp -2 it is 0.001.
  int dp = 0;
};

// Splits to_chars' scientific form "d.ddde+XX" into digits and point position.
Decimal ToDecimal(double f, int significant /* -1: shortest */, int bits) {
  // AppendFloat caps the significant digits at 1000, so digits, point and exponent fit.
  char buf[1200];
  std::to_chars_result r;
  if (significant < 0) {
    // The shortest digits depend on the type: as a float 0.1f gives 1e-01, while the same value as
    // a double needs 1.0000000149011612e-01.
    r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::scientific)
                   : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    // to_chars counts the digits after the point, hence one less than the significant digits.
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific, significant - 1);
  }
  Decimal out;
  const char* p = buf;
  const char* end = r.ptr;
  if (p < end && *p == '-') ++p;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') out.d.push_back(*p);
  }
  int exp = 0;
  if (p < end && *p == 'e') {
    ++p;
    bool neg = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    for (; p < end; ++p) exp = exp * 10 + (*p - '0');
    if (neg) exp = -exp;
  }
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  // Scientific form has the point after the first digit, Decimal has it before: 1.5e+03 becomes
  // "15" with dp 4.
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

// Writes d.ddde±XX with prec digits after the point, filling with zeros once the digits run out:
// "15" with dp 1 and prec 3 gives 1.500e+00. A prec of 0 or less leaves out the point.
void AppendE(std::string& dst, bool neg, const Decimal& d, int prec, char fmt) {
  if (neg) dst += '-';
  const int nd = static_cast<int>(d.d.size());
  dst += nd != 0 ? d.d[0] : '0';
  if (prec > 0) {
    dst += '.';
    int i = 1;
    const int m = std::min(nd, prec + 1);
    if (i < m) {
      dst.append(d.d, i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) dst += '0';
  }
  dst += fmt;
  // Zero has no digits and dp 0, which would otherwise print as e-01.
  int exp = nd == 0 ? 0 : d.dp - 1;
  dst += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) {
    dst += '0';
    dst += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    dst += static_cast<char>('0' + exp / 10);
    dst += static_cast<char>('0' + exp % 10);
  } else {
    dst += static_cast<char>('0' + exp / 100);
    dst += static_cast<char>('0' + exp / 10 % 10);
    dst += static_cast<char>('0' + exp % 10);
  }
}

// Places the point by dp and writes '0' for positions outside the digits. For 0.05 (digits "5", dp
// -1) with prec 2, j runs -1, 0 and yields "0.05".
void AppendF(std::string& dst, bool neg, const Decimal& d, int prec) {
  if (neg) dst += '-';
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    dst.append(d.d, 0, m);
    for (; m < d.dp; ++m) dst += '0';
  } else {
    dst += '0';
  }
  if (prec > 0) {
    dst += '.';
    for (int i = 1; i <= prec; ++i) {
      const int j = d.dp + i - 1;
      dst += (j >= 0 && j < nd) ? d.d[j] : '0';
    }
  }
}

// Splits the IEEE bits so that |f| = mant * 2^(exp - mantbits).
void Bits(double f, int bits, bool& neg, uint64_t& mant, int& exp, int& mantbits) {
  if (bits == 32) {
    float x = static_cast<float>(f);
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    neg = (b >> 31) != 0;
    mantbits = 23;
    exp = static_cast<int>((b >> 23) & 0xFF);
    mant = b & ((1u << 23) - 1);
    // A stored exponent of 0 means zero or a denormal: it shares the exponent of the smallest
    // normal numbers and has no implicit leading bit.
    if (exp == 0) {
      ++exp;
    } else {
      mant |= uint64_t{1} << 23;
    }
    exp += -127;
  } else {
    uint64_t b;
    std::memcpy(&b, &f, sizeof b);
    neg = (b >> 63) != 0;
    mantbits = 52;
    exp = static_cast<int>((b >> 52) & 0x7FF);
    mant = b & ((uint64_t{1} << 52) - 1);
    if (exp == 0) {
      ++exp;
    } else {
      mant |= uint64_t{1} << 52;
    }
    exp += -1023;
  }
}

// Writes the integer mantissa and a power of two: 1.0 has mant 2^52 and exp 0, so it prints
// 4503599627370496p-52.
void AppendB(std::string& dst, bool neg, uint64_t mant, int exp, int mantbits) {
  if (neg) dst += '-';
  dst += std::to_string(mant);
  dst += 'p';
  exp -= mantbits;
  if (exp >= 0) dst += '+';
  dst += std::to_string(exp);
}

void AppendX(std::string& dst, int prec, char fmt, bool neg, uint64_t mant, int exp, int mantbits) {
  // Zero would otherwise show the exponent of the denormals.
  if (mant == 0) exp = 0;
  // Puts the leading one at bit 60, leaving 60 bits, or 15 hex digits, for the fraction. The loop
  // shifts denormals further up and lowers exp to match.
  mant <<= 60 - mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec * 4);
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Rounds half to even. extra holds the dropped bits scaled so that one half is 2^59; on an
    // exact half, the or with the low bit of mant tips the comparison just for odd values.
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // Rounding may carry past the leading one: 1.5 with prec 0 becomes 2, which is renormalised to
    // 0x1p+01.
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  if (neg) dst += '-';
  dst += '0';
  dst += fmt;
  dst += static_cast<char>('0' + ((mant >> 60) & 1));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    dst += '.';
    while (mant != 0) {
      dst += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    dst += '.';
    for (int i = 0; i < prec; ++i) {
      dst += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  dst += fmt == 'X' ? 'P' : 'p';
  dst += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 100) {
    dst += static_cast<char>('0' + exp / 10);
    dst += static_cast<char>('0' + exp % 10);
  } else if (exp < 1000) {
    dst += static_cast<char>('0' + exp / 100);
    dst += static_cast<char>('0' + exp / 10 % 10);
    dst += static_cast<char>('0' + exp % 10);
  } else {
    dst += static_cast<char>('0' + exp / 1000);
    dst += static_cast<char>('0' + exp / 100 % 10);
    dst += static_cast<char>('0' + exp / 10 % 10);
    dst += static_cast<char>('0' + exp % 10);
  }
}

}  // namespace

namespace internal {

// Handles NaN and infinity first, then sends 'b', 'x' and 'X' to the bit-level writers and fixed
// decimals straight to to_chars. The remaining forms go through Decimal. Infinity carries a sign
// even when positive.
void AppendFloat(std::string& dst, double f, char fmt, int prec, int bits) {
  if (std::isnan(f)) {
    dst += "NaN";
    return;
  }
  if (std::isinf(f)) {
    dst += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (bits == 32) f = static_cast<float>(f);
  if (fmt == 'b' || fmt == 'x' || fmt == 'X') {
    bool neg;
    uint64_t mant;
    int exp, mantbits;
    Bits(f, bits, neg, mant, exp, mantbits);
    if (fmt == 'b') {
      AppendB(dst, neg, mant, exp, mantbits);
    } else {
      AppendX(dst, prec, fmt, neg, mant, exp, mantbits);
    }
    return;
  }
  // Taken from the sign bit, since -0.0 < 0 is false and "-0" would lose its sign.
  const bool neg = std::signbit(f);
  const double a = std::fabs(f);
  if ((fmt == 'f' || fmt == 'F') && prec >= 0) {
    // Fixed decimals: to_chars rounds exactly as Go does.
    char buf[1400];
    // A double has up to 309 integer digits, which with the point and 1000 decimals fits the
    // buffer.
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, std::min(prec, 1000));
    if (neg) dst += '-';
    dst.append(buf, r.ptr);
    return;
  }
  const bool shortest = prec < 0;
  Decimal d;
  int digits = prec;
  switch (fmt) {
    case 'e':
    case 'E':
      digits = prec + 1;
      break;
    case 'g':
    case 'G':
      if (prec == 0) prec = 1;
      digits = prec;
      break;
    default:
      break;
  }
  d = ToDecimal(a, shortest ? -1 : std::min(digits, 1000), bits);
  const int nd = static_cast<int>(d.d.size());
  if (shortest) {
    switch (fmt) {
      case 'e':
      case 'E':
        prec = std::max(nd - 1, 0);
        break;
      case 'f':
      case 'F':
        // Decimals left after the integer part: 3.14 has 3 digits and dp 1, so 2; 1e21 has dp 22,
        // so 0.
        prec = std::max(nd - d.dp, 0);
        break;
      default:
        prec = nd;
    }
  }
  switch (fmt) {
    case 'e':
    case 'E':
      AppendE(dst, neg, d, prec, fmt);
      return;
    case 'f':
    case 'F':
      AppendF(dst, neg, d, prec);
      return;
    case 'g':
    case 'G': {
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      // Shortest: the exponent form from 1e+06 and below 1e-4, as Go prints.
      if (shortest) eprec = 6;
      const int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        // Stops AppendE from padding with zeros: 'g' drops trailing zeros.
        if (prec > nd) prec = nd;
        AppendE(dst, neg, d, prec - 1, fmt + 'e' - 'g');
        return;
      }
      // Same trimming for the plain form: 1.0 with prec 3 has one digit, so prec becomes 1 and no
      // decimals remain. For 100000 the difference is negative and is raised to 0.
      if (prec > d.dp) prec = nd;
      AppendF(dst, neg, d, std::max(prec - d.dp, 0));
      return;
    }
    default:
      dst += '%';
      dst += fmt;
  }
}

}  // namespace internal

std::string FormatFloat(double f, char fmt, int prec, int bits) {
  std::string out;
  internal::AppendFloat(out, f, fmt, prec, bits);
  return out;
}

std::string FloatText(double f, int bits) { return FormatFloat(f, 'g', -1, bits); }

}  // namespace framework::core::lang
