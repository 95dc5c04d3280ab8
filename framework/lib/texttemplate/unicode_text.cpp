/*
 * Maps case and classifies code points through one shared locale handle. ToUpper and ToLower hand
 * their rune function to MapRunes, which walks the string, maps each decoded character and encodes
 * it again. ASCII is settled by arithmetic or range tests without touching the locale tables.
 */
#include "framework/lib/texttemplate/unicode_text.h"

#include <locale.h>
#include <wctype.h>

#include "framework/core/lang/utf8.h"

namespace framework::lib::texttemplate {

namespace {

// The C.UTF-8 character tables, made once; the C locale's tables would only
// know ASCII.
locale_t Tables() {
  static const locale_t tables = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return tables;
}

template <class F>
std::string MapRunes(std::string_view s, F map) {
  std::string out;
  // A mapping can change the encoded length, so this is a starting size and not a bound.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Both rune functions keep ASCII within ASCII ('a', 97, becomes 65, 'A'), so the cast to
      // char loses nothing.
      out += static_cast<char>(map(c));
      ++i;
      continue;
    }
    size_t w = 1;
    char32_t r = framework::core::lang::DecodeRune(s.substr(i), w);
    // Width 1 tells an undecodable byte from a genuine U+FFFD, which takes three bytes in UTF-8
    // and goes through map.
    if (r == 0xFFFD && w == 1) {
      out += s[i];  // an invalid byte stays as it was
    } else {
      framework::core::lang::AppendRune(out, map(r));
    }
    i += w;
  }
  return out;
}

}  // namespace

char32_t UpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), Tables()));
}

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), Tables()));
}

bool IsLetterRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return iswalpha_l(static_cast<wint_t>(r), Tables()) != 0;
}

bool IsDigitRune(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return iswdigit_l(static_cast<wint_t>(r), Tables()) != 0;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return iswprint_l(static_cast<wint_t>(r), Tables()) != 0;
}

std::string ToUpper(std::string_view s) { return MapRunes(s, UpperRune); }
std::string ToLower(std::string_view s) { return MapRunes(s, LowerRune); }

}  // namespace framework::lib::texttemplate
