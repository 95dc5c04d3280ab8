// File: report.h
// The pieces of the written report that stand on their own: the labels of
// the report language, citation lines, the HTML and PDF forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "pressleaf/pressleaf.h"

namespace modules::assistant::deepresearch {

namespace lang = framework::core::lang;

struct ReportI18n {
  std::string Summary;
  std::string TableOfContents;
  std::string References;
  std::string DefaultSummary;
  std::string ChapterFailed;  // format: chapter title, failure
};

// The Chinese set when the lower-cased tag's part before the first "-" is
// "zh", else the English one.
ReportI18n getReportI18n(std::string_view reportLang);

// "[n] [title](url)", or "[n] title" without a URL.
std::string formatCitation(int number, std::string_view title, std::string_view url);

// The report as an HTML fragment (no page frame): tables, strikethrough,
// automatic links, footnotes, definition lists, heading ids in braces,
// typographic punctuation, and target="_blank" on links that are not
// relative.
std::string renderReportHTML(std::string_view markdown);

// The converter options of renderPDF: the academic style, KaTeX from
// "./config/katex", and the document converter's Markdown with the
// report's extensions (definition lists, heading ids in braces,
// typographic punctuation, target="_blank").
std::vector<pressleaf::Option> reportPDFOptions();

// The PDF of a report through pressleaf; empty on failure (logged, and
// kept in `failure` when given).
std::string renderPDF(const lang::Context& ctx, std::string_view markdown, std::string_view title,
                      std::string_view contentsHeading, lang::error* failure = nullptr);

}  // namespace modules::assistant::deepresearch
