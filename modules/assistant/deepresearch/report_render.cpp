// The HTML and PDF forms of a finished report.
#include "framework/core/lang/log.h"
#include "modules/assistant/deepresearch/report.h"
#include "modules/assistant/deepresearch/state.h"
#include "pressleaf/internal/pipeline/fragment.h"
#include "pressleaf/pressleaf.h"

namespace modules::assistant::deepresearch {

// A conversion failure is logged and gives an empty string, so the caller sees no error value and
// the Markdown report remains usable.
std::string renderReportHTML(std::string_view markdown) {
  auto html = pressleaf::pipeline::MarkdownToFragment(markdown);
  if (!html) {
    LOG_ERRORF("failed to render HTML report: %v", html.error());
    return "";
  }
  return *html;
}

std::vector<pressleaf::Option> reportPDFOptions() {
  // The report's own Markdown extensions, so the PDF reads as the HTML
  // report does.
  return {pressleaf::WithBrowserRevision(1625079), pressleaf::WithStyle("academic"),
          pressleaf::WithKaTeXPath("./config/katex"),
          pressleaf::WithMarkdownOptions(pressleaf::pipeline::WithReportExtensions())};
}

// Builds a converter for this one call and lays out a cover, a table of contents and a
// right-aligned page number around the text. The title and contents heading come in separately, so
// the Markdown passed in should hold neither.
std::string renderPDF(const lang::Context& ctx, std::string_view markdown, std::string_view title,
                      std::string_view contentsHeading, lang::error* failure) {
  auto converter = pressleaf::NewConverter(reportPDFOptions());
  if (!converter) {
    LOG_ERRORF("failed to create PDF converter: %v", converter.error());
    if (failure) *failure = converter.error();
    return "";
  }
  pressleaf::ConvertInput in;
  in.Markdown = std::string(markdown);
  // Cover, contents and footer are optional parts; each is created before its fields are set
  // through the arrow.
  in.Cover = pressleaf::Cover{};
  in.Cover->Title = std::string(title);
  in.Cover->Date = localTimeText("%Y-%m-%d");
  in.TOC = pressleaf::TOC{};
  in.TOC->Title = std::string(contentsHeading);
  in.TOC->NoNumber = true;
  in.Footer = pressleaf::Footer{};
  in.Footer->Position = "right";
  in.Footer->ShowPageNumber = true;
  // The converter is closed before the outcome is examined, so it is released on success and on
  // failure alike.
  auto out = (*converter)->Convert(ctx, in);
  (void)(*converter)->Close();
  if (!out) {
    LOG_ERRORF("failed to render PDF: %v", out.error());
    if (failure) *failure = out.error();
    return "";
  }
  return std::move(out->PDF);
}

}  // namespace modules::assistant::deepresearch
