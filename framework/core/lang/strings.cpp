// File: strings.cpp
#include "framework/core/lang/strings.h"

#include <locale.h>
#include <wctype.h>

#include "framework/core/lang/utf8.h"

namespace framework::core::lang {

namespace {

// The C.UTF-8 character tables, made once; the C locale's tables know ASCII
// only, so without C.UTF-8 code points above ASCII keep their case.
locale_t Tables() {
  // newlocale returns 0 when the locale is missing. That result is kept too, so callers must test
  // it before use.
  static const locale_t tables = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return tables;
}

// Maps code point by code point. The reserve is only a first guess, as a mapping may change the
// encoded length: the Kelvin sign takes three bytes, its lower case k one.
template <class F>
std::string MapRunes(std::string_view s, F map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The cast to char needs `map` to keep ASCII within ASCII, as both rune mappers do.
    if (c < 0x80) {
      out += static_cast<char>(map(c));
      ++i;
      continue;
    }
    size_t w = 1;
    const char32_t r = DecodeRune(s.substr(i), w);
    // The width tells a bad byte from a real U+FFFD, which takes three bytes in UTF-8.
    if (r == 0xFFFD && w == 1) {
      out += s[i];  // an invalid byte stays as it was
    } else {
      AppendRune(out, map(r));
    }
    i += w;
  }
  return out;
}

}  // namespace

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r;
  const locale_t t = Tables();
  return t ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), t)) : r;
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 'a' + 'A' : r;
  const locale_t t = Tables();
  return t ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), t)) : r;
}

std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    size_t wa = 1;
    size_t wb = 1;
    const char32_t ra = DecodeRune(a, wa);
    const char32_t rb = DecodeRune(b, wb);
    a.remove_prefix(wa);
    b.remove_prefix(wb);
    if (ra == rb) continue;
    // Both directions are needed: ς and Σ differ in lower case but share the upper case Σ, while
    // the Kelvin sign meets K only in lower case.
    if (ToLowerRune(ra) == ToLowerRune(rb) || ToUpperRune(ra) == ToUpperRune(rb)) continue;
    return false;
  }
  // Leftover text on either side means unequal, as with "a" and "".
  return a.empty() && b.empty();
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    size_t w = 1;
    if (!IsSpace(DecodeRune(s, w))) break;
    s.remove_prefix(w);
  }
  return s;
}

// Steps back by whole code points, so a multi-byte space is removed entire and never split.
std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    size_t w = 1;
    if (!IsSpace(DecodeLastRune(s, w))) break;
    s.remove_suffix(w);
  }
  return s;
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

}  // namespace framework::core::lang
