// The generated style rules: page breaks, orphans and widows, the watermark.
#include "framework/core/lang/format.h"
#include "pressleaf/internal.h"

namespace pressleaf {

// The heading rule and the orphan and widow rule are written even without settings. The flags
// merely add rules after them.
std::string buildPageBreaksCSS(const std::optional<PageBreaks>& breaks) {
  std::string css =
      "\n/* Page breaks: always active - prevent heading alone at page bottom */\nh1, h2, h3, h4, h5, h6 {\n"
      "  break-after: avoid;\n  page-break-after: avoid;\n  break-inside: avoid;\n  page-break-inside: avoid;\n}\n";
  // Zero and negative counts fall back to 2, so an unset field needs no special marker.
  const int orphans = breaks && breaks->Orphans > 0 ? breaks->Orphans : 2;
  const int widows = breaks && breaks->Widows > 0 ? breaks->Widows : 2;
  css += lang::Sprintf(
      "\n/* Page breaks: orphan/widow control */\np, li, dd, dt, blockquote {\n  orphans: %d;\n  widows: %d;\n}\n",
      orphans, widows);
  if (breaks && breaks->BeforeH1) {
    // The exception wins by its more specific selector and spares a document that opens with an H1
    // an empty first page.
    css +=
        "\n/* Page breaks: before H1 */\nh1 {\n  break-before: page;\n  page-break-before: always;\n}\n"
        "/* Exception: no break before first H1 if it's first element in body */\nbody > h1:first-child {\n"
        "  break-before: auto;\n  page-break-before: auto;\n}\n";
  }
  if (breaks && breaks->BeforeH2) {
    css += "\n/* Page breaks: before H2 */\nh2 {\n  break-before: page;\n  page-break-before: always;\n}\n";
  }
  if (breaks && breaks->BeforeH3) {
    css += "\n/* Page breaks: before H3 */\nh3 {\n  break-before: page;\n  page-break-before: always;\n}\n";
  }
  return css;
}

// Going byte by byte keeps UTF-8 intact, because an ASCII dot never occurs inside a multi-byte
// character.
std::string breakURLPattern(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '.') {
      out += "\xE2\x80\xA4";  // U+2024 ONE DOT LEADER
    } else {
      out += c;
    }
  }
  return out;
}

std::string escapeCSSString(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // The space ends the escape. Without it "\nend" would become "\Aend", where the "e" is read
      // as a further hex digit.
      case '\n': out += "\\A "; break;
      // Dropped, so that "\r\n" gives one line break.
      case '\r': break;
      default: out += c;
    }
  }
  return out;
}

std::string buildWatermarkCSS(const std::optional<Watermark>& w) {
  if (!w || w->Text.empty()) return "";
  // Doubled percent signs print as one. An angle of -30 gives "rotate(-30.0deg)". In print a fixed
  // element repeats on each page, and z-index -1 puts it behind the text.
  return lang::Sprintf(
      "\n/* Watermark */\nbody::before {\n  content: \"%s\";\n  position: fixed;\n  top: 50%%;\n  left: 50%%;\n"
      "  transform: translate(-50%%, -50%%) rotate(%.1fdeg);\n  font-size: %s;\n  font-weight: bold;\n  color: %s;\n"
      "  opacity: %.2f;\n  z-index: -1;\n  pointer-events: none;\n  white-space: nowrap;\n  font-family: %s;\n}\n",
      escapeCSSString(breakURLPattern(w->Text)), w->Angle, "8rem", w->Color, w->Opacity, "sans-serif");
}

std::string buildCombinedCSS(const std::string& resolvedStyle, const ConvertInput& input) {
  std::string css = resolvedStyle;
  if (!input.CSS.empty()) css += "\n" + input.CSS;
  // Put in front, so the style and the input's CSS can override the watermark.
  if (input.Watermark) css = buildWatermarkCSS(input.Watermark) + css;
  return buildPageBreaksCSS(input.PageBreaks) + css;
}

}  // namespace pressleaf
