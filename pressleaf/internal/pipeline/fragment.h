// File: fragment.h
// Markdown to an HTML fragment (no page frame) for texts shown on their
// own, such as research reports: tables, strikethrough, automatic links,
// footnotes and math, plus the extensions of this file's .cpp: definition
// lists ("Term" then ": definition" lines), heading ids in braces
// ("## Intro {#intro}", otherwise made from the text), typographic
// punctuation, and target="_blank" on every link that is not relative.
// Raw HTML in the text is not passed through.
//
//   auto html = pipeline::MarkdownToFragment("## Intro {#intro}\n\nSee [x](https://x.org).");
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace pressleaf::pipeline {

namespace lang = ::framework::core::lang;

// Fails with kHTMLConversionFailed when cmark-gfm cannot parse or render.
lang::Result<std::string> MarkdownToFragment(std::string_view markdown);

}  // namespace pressleaf::pipeline
