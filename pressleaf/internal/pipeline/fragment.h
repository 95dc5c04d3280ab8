// File: fragment.h
// Markdown to an HTML fragment (no page frame) for texts shown on their
// own, such as research reports, and the report extensions, which the
// report's PDF asks of the document converter too: definition lists
// ("Term" then ": definition" lines), heading ids in braces
// ("## Intro {#intro}", otherwise made from the text), typographic
// punctuation, and target="_blank" on every link that is not relative.
//
//   auto html = pipeline::MarkdownToFragment("## Intro {#intro}\n\nSee [x](https://x.org).");
//   auto pdf = pressleaf::NewConverter({pressleaf::WithMarkdownOptions(pipeline::WithReportExtensions())});
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "pressleaf/internal/pipeline/markdown.h"

namespace pressleaf::pipeline {

namespace lang = ::framework::core::lang;

// `base` with the report extensions turned on.
MarkdownOptions WithReportExtensions(MarkdownOptions base = {});

// Tables, strikethrough, automatic links, footnotes and math with the
// report extensions; a line breaks only at a trailing backslash and code is
// not highlighted. Raw HTML in the text is not passed through. Fails with
// kHTMLConversionFailed when cmark-gfm cannot parse or render.
lang::Result<std::string> MarkdownToFragment(std::string_view markdown);

}  // namespace pressleaf::pipeline
