// File: math.h
// The math syntax of the Markdown engine: "$formula$" inside a line (not
// next to a digit, not padded with blanks inside, "\$" not closing) becomes
// <span class="math-inline">, and a block between two lines of "$$" becomes
// <div class="math-block">, the formula written escaped and never read as
// Markdown.
#pragma once

#include <string>

struct cmark_node;
struct cmark_syntax_extension;

namespace pressleaf::pipeline {

// The extension, made once and shared by every parser.
cmark_syntax_extension* MathExtension();
bool IsMathBlock(cmark_node* node);
// "<div class=\"math-block\">" + each formula line escaped with its line end + "</div>".
std::string RenderMathBlock(cmark_node* node);

}  // namespace pressleaf::pipeline
