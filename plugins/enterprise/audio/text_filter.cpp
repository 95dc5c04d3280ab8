/*
 * Turns Markdown-like text into plain words and cuts text into pieces and groups.
 * FilterForSynthesize applies a fixed list of patterns in order and tidies the spaces.
 * splitByPunctuation and groupParts are independent of it: the first yields pieces, the second
 * joins neighbouring pieces up to a size. Both decode UTF-8 rune by rune, so sizes are characters
 * and not bytes.
 */
#include "plugins/enterprise/audio/text_filter.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <array>
#include <memory>

#include "framework/core/lang/utf8.h"

namespace plugins::enterprise::audio {

namespace lang = ::framework::core::lang;

namespace {

// Blanked in this order: fenced code, inline code, table lines, headings,
// list items, quotes and rules, links, web addresses, long tokens, long
// words, then every character outside Han, Latin, numbers and space.
const std::array<std::unique_ptr<const RE2>, 9>& Patterns() {
  // Built once on first use and never deleted, so the patterns stay valid even while static
  // objects are destroyed at exit.
  static const auto* patterns = [] {
    auto* p = new std::array<std::unique_ptr<const RE2>, 9>{
        std::make_unique<const RE2>(R"((?s)```.*?```)"),
        std::make_unique<const RE2>(R"(`[^`]*`)"),
        std::make_unique<const RE2>(R"((?m)^\|.*\|$)"),
        std::make_unique<const RE2>(R"((?m)^(#{1,6}|\*|-|\+|>|---).*)"),
        std::make_unique<const RE2>(R"(\[[^\]]*\]\([^)]+\))"),
        std::make_unique<const RE2>(R"(https?://\S+)"),
        std::make_unique<const RE2>(R"(\b[^\s]{20,}\b)"),
        std::make_unique<const RE2>(R"(\b[a-zA-Z]{20,}\b)"),
        std::make_unique<const RE2>(R"([^\p{Han}\p{Latin}\p{N}\s\n])"),
    };
    return p;
  }();
  return *patterns;
}

const RE2& Spaces() {
  static const RE2 spaces(R"(\s+)");
  return spaces;
}

// ICU tests the Unicode punctuation categories, so symbols such as "+" do not count.
bool IsPunctuation(char32_t c) { return u_ispunct(static_cast<UChar32>(c)) != 0; }

// Counts runes by advancing over the width that DecodeRune reports; "你好" is 6 bytes but counts as
// 2.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t width = 1;
    lang::DecodeRune(s.substr(i), width);
    i += width;
  }
  return n;
}

}  // namespace

std::string FilterForSynthesize(std::string_view text) {
  std::string out(text);
  // The order matters. Fenced code goes before inline code, since the inline pattern would pair up
  // the fence's own backticks. The character filter goes last, since it removes the backticks,
  // pipes and brackets the other patterns look for. Replacing with a space instead of nothing
  // keeps neighbouring words apart.
  for (const auto& re : Patterns()) RE2::GlobalReplace(&out, *re, " ");
  RE2::GlobalReplace(&out, Spaces(), " ");
  const size_t first = out.find_first_not_of(' ');
  // Nothing but spaces is left, or nothing at all.
  if (first == std::string::npos) return "";
  const size_t last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

bool isCJKPunctuation(char32_t c) {
  switch (c) {
    case U'!': case U',': case U'.': case U'?':
    case 0x3001: case 0x3002: case 0x300C: case 0x300D: case 0x300E: case 0x300F:
    case 0xFF01: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> splitByPunctuation(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  for (size_t i = 0; i < text.size();) {
    size_t width = 1;
    const char32_t c = lang::DecodeRune(text.substr(i), width);
    i += width;
    lang::AppendRune(current, c);
    if (IsPunctuation(c) || isCJKPunctuation(c)) {
      pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      current.clear();
    }
  }
  // Text after the last punctuation character still forms a piece.
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::vector<std::string> groupParts(const std::vector<std::string>& pieces, size_t maximum) {
  std::vector<std::string> groups;
  std::string current;
  size_t currentRunes = 0;
  for (const std::string& piece : pieces) {
    const size_t runes = RuneCount(piece);
    // The check for an empty group keeps an oversized first piece from pushing an empty string
    // ahead of it.
    if (runes + currentRunes > maximum && !current.empty()) {
      groups.push_back(std::move(current));
      current.clear();
      currentRunes = 0;
    }
    current += piece;
    currentRunes += runes;
  }
  if (!current.empty()) groups.push_back(std::move(current));
  return groups;
}

}  // namespace plugins::enterprise::audio
