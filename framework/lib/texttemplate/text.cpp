/*
 * Classifies code points, escapes HTML and replaces or splits UTF-8 text. The class tests settle
 * ASCII by range and ask the locale from Tables from 0x80 upwards. Replace uses Runes to find the
 * gaps between characters when the search text is empty.
 */
#include "framework/lib/texttemplate/text.h"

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

}  // namespace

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

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Replace(std::string_view s, std::string_view old, std::string_view with, int64_t n) {
  std::string out;
  int64_t done = 0;
  if (old.empty()) {
    std::vector<std::string_view> runes = Runes(s);
    // Runs one step past the last code point so that the end matches too: "ab" with "-" gives
    // "-a-b-" for n = -1 and "-a-b" for n = 2.
    for (size_t k = 0; k <= runes.size(); ++k) {
      if (n < 0 || done < n) {
        out += with;
        ++done;
      }
      if (k < runes.size()) out += runes[k];
    }
    return out;
  }
  size_t at = 0;
  // The limit is tested before the search, so n = 0 copies s unchanged. Resuming after the whole
  // match keeps matches apart: "aaa" with "aa" replaced by "b" gives "ba".
  for (size_t hit; (n < 0 || done < n) && (hit = s.find(old, at)) != std::string_view::npos;
       at = hit + old.size(), ++done) {
    out.append(s.substr(at, hit - at));
    out.append(with);
  }
  out.append(s.substr(at));
  return out;
}

std::vector<std::string_view> Runes(std::string_view s) {
  // The pieces are views into s, so its bytes must outlive the result.
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    framework::core::lang::DecodeRune(s.substr(i), w);
    out.push_back(s.substr(i, w));
    i += w;
  }
  return out;
}

}  // namespace framework::lib::texttemplate
