// File: highlight.h
// Syntax highlighting of fenced code: tokens wrapped in spans carrying the
// short token classes of Pygments-style highlighters ("k" keyword, "kt"
// type, "s" string, "c1"/"cm" comment, "m" number, "nf" function, "nb"
// builtin, "o" operator, "p" punctuation), which the themes colour.
#pragma once

#include <string>
#include <string_view>

namespace pressleaf::pipeline {

// The block as "<pre class=\"chroma\"><code ...>...</code></pre>\n"; a
// language without a lexer table is written escaped, without token spans.
std::string HighlightCode(std::string_view code, std::string_view language);

}  // namespace pressleaf::pipeline
