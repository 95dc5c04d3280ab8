/*
 * Normalises Markdown before conversion and later turns the highlight placeholders in the
 * resulting HTML into mark tags. The two functions share only the characters U+E000 and U+E001,
 * which stand for the start and end of a highlight in between.
 */
#include <re2/re2.h>

#include "pressleaf/internal/pipeline/stages.h"

namespace pressleaf::pipeline {

std::string CommonMarkPreprocessor::PreprocessMarkdown(const lang::Context& ctx, std::string md) const {
  if (ctx.Done()) return md;
  static const RE2 lineEndings("\r\n?");
  static const RE2 frontmatter("(?s)\\A[ \t]*---\\s*\n.*?\n---\\s*\n");
  static const RE2 highlights("==(.*?)==");
  static const RE2 blankRuns("\n{3,}");
  // Has to run first, because the later patterns look for \n alone: "a\r\n\r\n\r\nb" must become
  // three \n before blankRuns can shorten it.
  RE2::GlobalReplace(&md, lineEndings, "\n");
  RE2::Replace(&md, frontmatter, "");
  RE2::GlobalReplace(&md, highlights, "\xEE\x80\x80\\1\xEE\x80\x81");
  RE2::GlobalReplace(&md, blankRuns, "\n\n");
  return md;
}

std::string ConvertMarkPlaceholders(std::string html) {
  std::string out;
  out.reserve(html.size());
  for (size_t i = 0; i < html.size(); ++i) {
    if (html.compare(i, 3, "\xEE\x80\x80") == 0) {
      out += "<mark>";
      // Together with the loop's ++i this passes the three UTF-8 bytes of the placeholder.
      i += 2;
    } else if (html.compare(i, 3, "\xEE\x80\x81") == 0) {
      out += "</mark>";
      i += 2;
    } else {
      out += html[i];
    }
  }
  return out;
}

}  // namespace pressleaf::pipeline
