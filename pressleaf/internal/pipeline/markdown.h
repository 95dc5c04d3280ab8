// File: markdown.h
// The one Markdown engine of the renderer: cmark-gfm with the math syntax
// of math.h and the tree rewrites of markdown.cpp, configured by a
// MarkdownOptions. The document converter (stages.h) and the report
// fragment (fragment.h) are both this engine with their own options.
//
//   MarkdownOptions opts;               // the document converter's set
//   opts.DefinitionLists = true;
//   auto body = RenderMarkdown(ctx, "Term\n: meaning\n", opts);
//
// Raw HTML in the text is never passed through, whatever the options.
// RenderMarkdown keeps no state between calls and may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"

namespace pressleaf::pipeline {

namespace lang = ::framework::core::lang;

// What the engine does; the defaults are the document converter's set.
struct MarkdownOptions {
  // The GitHub extensions and footnotes.
  bool Tables = true;
  bool Strikethrough = true;
  bool Autolinks = true;
  bool TaskLists = true;
  bool Footnotes = true;
  // "$formula$" inline and "$$" blocks. Attached before the GitHub
  // extensions: the table extension claims every line that continues a
  // paragraph, so a block opened after it could not interrupt one.
  bool Math = true;
  // Fenced and indented code through the highlighter (token classes);
  // otherwise the engine's plain "<pre><code>".
  bool Highlight = true;
  // A single newline inside a paragraph is a line break; otherwise only a
  // trailing backslash breaks a line.
  bool HardBreaks = true;
  // An id on every heading, made from its text (repeats numbered).
  bool HeadingIDs = true;
  // "## Title {#id}" gives the heading that id; the mark leaves the text.
  bool HeadingAttributes = false;
  // A paragraph of a term line followed only by ": definition" lines
  // becomes a <dl>.
  bool DefinitionLists = false;
  // Curly quotes, "--" as an en dash, "---" as an em dash, "..." as an
  // ellipsis, and 1/2, 1/4, 3/4 standing alone as fraction characters.
  bool SmartPunctuation = false;
  // "*" inside a word ("snake*case*name") stays text instead of opening
  // emphasis.
  bool NoIntrawordEmphasis = false;
  // target="_blank" on every link that is not relative (unsafe schemes
  // such as javascript: are left for the renderer to blank out).
  bool ExternalLinksInNewTab = false;
};

// The HTML body (no page frame) of `markdown`. Fails with the context's
// own error once it has ended, else with kHTMLConversionFailed (stages.h)
// when the engine cannot parse or render.
lang::Result<std::string> RenderMarkdown(const lang::Context& ctx, std::string_view markdown,
                                         const MarkdownOptions& options);

}  // namespace pressleaf::pipeline
