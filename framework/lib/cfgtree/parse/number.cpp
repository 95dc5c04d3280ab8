/*
 * Turns text into unsigned, signed, floating and boolean values, or into an error naming the
 * function and quoting the input. Both integer readers share one digit loop, ReadUint, which
 * handles base prefixes, underscores and overflow; ParseInt strips the sign first and then checks
 * the signed range. ParseFloat tries the special words, then lets FloatSyntax check the literal
 * and rebuild it without underscores before strtod converts it. Underscore placement is judged by
 * UnderscoreOK on the unstripped text, since the loops themselves just skip underscores.
 */
#include "framework/lib/cfgtree/parse/number.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"

namespace framework::lib::cfgtree::parse {

namespace {

using framework::core::lang::ToLowerASCII;

// The text quoted is the caller's whole input, sign included, even when ReadUint saw it without
// the sign.
lang::error NumError(std::string_view func, std::string_view text, std::string_view what) {
  std::string msg = "strconv.";
  msg += func;
  msg += ": parsing ";
  msg += lang::Quote(text);
  msg += ": ";
  msg += what;
  return lang::NewError(std::move(msg));
}

constexpr std::string_view kSyntax = "invalid syntax";
constexpr std::string_view kRange = "value out of range";

// Underscores may only separate digits (a base prefix counts as a digit).
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the previous character: '^' at the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else. "0x_1" passes because the prefix counts
  // as '0'; "1__0" fails at the second underscore, and "1_.5" fails at the dot.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (ToLowerASCII(s[1]) == 'b' || ToLowerASCII(s[1]) == 'o' || ToLowerASCII(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = ToLowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && ToLowerASCII(c) >= 'a' && ToLowerASCII(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the very end, as in "1_", has no digit after it.
  return saw != '_';
}

enum class UintStatus { kOk, kSyntax, kRange };

// Writes out just on kOk. A sign is a syntax error here, so callers must remove it first.
UintStatus ReadUint(std::string_view s0, uint64_t& out) {
  if (s0.empty()) return UintStatus::kSyntax;
  std::string_view s = s0;
  unsigned base = 10;
  // The prefix forms need at least three characters. A bare "0x" therefore takes the octal branch,
  // where 'x' counts as digit 33 and is refused. A lone "0" also goes there, leaves no digits to
  // read and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && ToLowerASCII(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && ToLowerASCII(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && ToLowerASCII(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (ToLowerASCII(c) >= 'a' && ToLowerASCII(c) <= 'z') {
      d = static_cast<unsigned>(ToLowerASCII(c) - 'a' + 10);
    } else {
      return UintStatus::kSyntax;
    }
    if (d >= base) return UintStatus::kSyntax;
    // Tests for overflow before multiplying, because unsigned arithmetic would wrap silently. In
    // base 10 with n = 1844674407370955161, digit 5 still fits and gives the 64-bit maximum, while
    // digit 6 lowers the limit to 1844674407370955160 and fails.
    if (n > (max - d) / base) return UintStatus::kRange;
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(s0)) return UintStatus::kSyntax;
  out = n;
  return UintStatus::kOk;
}

// Leaves in n how many leading characters match; word must be lower case, since just s is folded.
bool EqualFoldPrefix(std::string_view s, std::string_view word, size_t& n) {
  n = 0;
  while (n < s.size() && n < word.size() && ToLowerASCII(s[n]) == word[n]) n++;
  return n > 0;
}

// The special words; true when the whole text is one of them.
bool Special(std::string_view s, double& out) {
  if (s.empty()) return false;
  double sign = 1;
  size_t nsign = 0;
  std::string_view r = s;
  if (r[0] == '+' || r[0] == '-') {
    if (r[0] == '-') sign = -1;
    nsign = 1;
    r.remove_prefix(1);
  }
  size_t n = 0;
  if (!r.empty() && ToLowerASCII(r[0]) == 'i') {
    EqualFoldPrefix(r, "infinity", n);
    // A partial match beyond "inf" counts as 3, so the length test below refuses "infin": 3 is not
    // 5.
    if (n > 3 && n < 8) n = 3;
    if ((n == 3 || n == 8) && nsign + n == s.size()) {
      out = sign * std::numeric_limits<double>::infinity();
      return true;
    }
    return false;
  }
  // Requires that no sign was read, so "+nan" is left to FloatSyntax, which finds no digits and
  // rejects it.
  if (nsign == 0 && !r.empty() && ToLowerASCII(r[0]) == 'n') {
    EqualFoldPrefix(r, "nan", n);
    if (n == 3 && s.size() == 3) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
  }
  return false;
}

// Checks the float literal syntax and writes a copy without underscores into
// `clean` (with "0x" kept for hexadecimal mantissas).
bool FloatSyntax(std::string_view s, std::string& clean) {
  size_t i = 0;
  clean.clear();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // A plus sign is dropped from the copy; a minus is kept for strtod.
    if (s[i] == '-') clean += '-';
    i++;
  }
  bool hex = false;
  if (i + 1 < s.size() && s[i] == '0' && ToLowerASCII(s[i + 1]) == 'x') {
    hex = true;
    clean += "0x";
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) return false;
      sawdot = true;
      clean += c;
      continue;
    }
    if ((c >= '0' && c <= '9') || (hex && ToLowerASCII(c) >= 'a' && ToLowerASCII(c) <= 'f')) {
      sawdigits = true;
      clean += c;
      continue;
    }
    break;
  }
  if (!sawdigits) return false;
  // In a hexadecimal mantissa 'e' is a digit, so the exponent letter has to be 'p'.
  const char exp = hex ? 'p' : 'e';
  if (i < s.size() && ToLowerASCII(s[i]) == exp) {
    clean += exp;
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    bool expdigits = false;
    for (; i < s.size(); i++) {
      char c = s[i];
      if (c == '_') {
        underscores = true;
        continue;
      }
      if (c < '0' || c > '9') break;
      expdigits = true;
      clean += c;
    }
    if (!expdigits) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its 'p' exponent
  }
  // The loops stop at the first character they can't place, so leftover text means a malformed
  // literal such as "1.5x".
  if (i != s.size()) return false;
  if (underscores && !UnderscoreOK(s)) return false;
  return true;
}

}  // namespace

lang::Result<uint64_t> ParseUint(std::string_view text) {
  uint64_t n = 0;
  switch (ReadUint(text, n)) {
    case UintStatus::kOk:
      return n;
    case UintStatus::kRange:
      return lang::Fail(NumError("ParseUint", text, kRange));
    default:
      return lang::Fail(NumError("ParseUint", text, kSyntax));
  }
}

lang::Result<int64_t> ParseInt(std::string_view text) {
  if (text.empty()) return lang::Fail(NumError("ParseInt", text, kSyntax));
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  switch (ReadUint(s, u)) {
    case UintStatus::kOk:
      break;
    case UintStatus::kRange:
      return lang::Fail(NumError("ParseInt", text, kRange));
    default:
      return lang::Fail(NumError("ParseInt", text, kSyntax));
  }
  // The negative side reaches one further than the positive: magnitude 2^63 is valid with a minus
  // sign only.
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if ((!neg && u >= cutoff) || (neg && u > cutoff)) return lang::Fail(NumError("ParseInt", text, kRange));
  // Negating while unsigned avoids signed overflow for 2^63, which maps to the smallest int64_t.
  if (neg) return static_cast<int64_t>(0 - u);
  return static_cast<int64_t>(u);
}

lang::Result<double> ParseFloat(std::string_view text) {
  double special = 0;
  if (Special(text, special)) return special;
  std::string clean;
  if (!FloatSyntax(text, clean)) return lang::Fail(NumError("ParseFloat", text, kSyntax));
  // strtod sets errno on a range error but doesn't clear it on success, so an old ERANGE would
  // otherwise be mistaken for a new one.
  errno = 0;
  char* end = nullptr;
  // Reads the rebuilt copy, which is null-terminated as strtod requires; a string_view need not
  // be.
  double f = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return lang::Fail(NumError("ParseFloat", text, kSyntax));
  // ERANGE may also be set on underflow, so the result must be infinite to count as an error:
  // "1e400" fails, "1e-400" returns 0.
  if (errno == ERANGE && std::isinf(f)) return lang::Fail(NumError("ParseFloat", text, kRange));
  return f;
}

lang::Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return lang::Fail(NumError("ParseBool", text, kSyntax));
}

}  // namespace framework::lib::cfgtree::parse
