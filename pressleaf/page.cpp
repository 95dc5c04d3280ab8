// The print geometry and the footer template of "Page.printToPDF".
#include <algorithm>
#include <cctype>
#include <map>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "framework/lib/texttemplate/text.h"
#include "pressleaf/internal.h"

namespace pressleaf {

namespace {

// Portrait sizes in inches, the same unit as the margins.
struct Paper {
  double width, height;
};

const std::map<std::string, Paper>& paperSizes() {
  static const std::map<std::string, Paper> sizes = {
      {"letter", {8.5, 11.0}}, {"a4", {8.27, 11.69}}, {"legal", {8.5, 14.0}}};
  return sizes;
}

}  // namespace

// Turns optional settings into concrete inches. It reports no errors: an unknown size becomes
// letter, an unknown orientation stays portrait, and a margin of zero or less becomes 0.5.
PageDimensions resolvePageDimensions(const std::optional<PageSettings>& page, bool hasFooter) {
  std::string size = page && !page->Size.empty() ? lang::ToLowerASCII(page->Size) : "letter";
  std::string orientation = page && !page->Orientation.empty() ? lang::ToLowerASCII(page->Orientation) : "portrait";
  double margin = page && page->Margin > 0 ? page->Margin : 0.5;
  auto it = paperSizes().find(size);
  Paper paper = it != paperSizes().end() ? it->second : paperSizes().at("letter");
  PageDimensions d;
  d.Width = paper.width;
  d.Height = paper.height;
  // The table holds portrait sizes only, so a4 in landscape becomes 11.69 wide and 8.27 high.
  if (orientation == "landscape") std::swap(d.Width, d.Height);
  d.Margin = margin;
  // Leaves a quarter inch more for the footer line: a 0.5 margin gives 0.75 at the bottom.
  d.MarginBottom = hasFooter ? margin + 0.25 : margin;
  return d;
}

// Joins the parts that are set in a fixed order: page number, date, status, document ID, text. The
// browser fills the pageNumber and totalPages spans while printing.
std::string buildFooterTemplate(const pipeline::FooterData& f) {
  using ::framework::lib::texttemplate::EscapeHTML;
  std::vector<std::string> parts;
  if (f.ShowPageNumber) parts.emplace_back("<span class=\"pageNumber\"></span>/<span class=\"totalPages\"></span>");
  for (const std::string* v : {&f.Date, &f.Status, &f.DocumentID, &f.Text}) {
    // The values are plain text placed into markup, so they are escaped here; the page number part
    // is markup already and must not be.
    if (!v->empty()) parts.push_back(EscapeHTML(*v));
  }
  // With nothing to show, the template is still an element and not an empty string.
  if (parts.empty()) return "<span></span>";
  std::string joined;
  // The separator goes before each part but the first, as in "2024 - Draft".
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? " - " : "") + parts[i];
  std::string position = lang::ToLowerASCII(f.Position);
  std::string align = position == "left" || position == "center" ? position : "right";
  return lang::Sprintf(
      "<div style=\"font-size: %s; font-family: %s; color: %s; width: 100%%; text-align: %s; padding: 0 %s;\">%s</div>",
      "10px", "sans-serif", "#aaa", align, "0.5in", joined);
}

}  // namespace pressleaf
