// File: internal.h
// The renderer's parts inside the root package: the CSS builders, the KaTeX
// tags, the page geometry and footer of the print settings, and the PDF
// stage over the headless browser.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pressleaf/internal/assets/assets.h"
#include "pressleaf/internal/pipeline/stages.h"
#include "pressleaf/pressleaf.h"

namespace pressleaf {

struct PdfOptions {
  std::optional<pipeline::FooterData> Footer;
  std::optional<PageSettings> Page;
  // Local files and folders the page may read besides its own file: the
  // source folder, the cover logo, the signature image.
  std::vector<std::string> AllowedPaths;
};

class PdfConverter {
 public:
  virtual ~PdfConverter() = default;
  virtual lang::Result<std::string> ToPDF(const lang::Context& ctx, const std::string& html,
                                          const PdfOptions& options) = 0;
  virtual lang::error Close() = 0;
};

// `allowedDirs`: local folders the page may read besides its own file.
std::unique_ptr<PdfConverter> NewBrowserConverter(lang::Duration timeout, int browserRevision,
                                                  std::vector<std::string> allowedDirs);

// What NewConverter builds; the options change it.
struct ConverterBuild {
  lang::Duration timeout = lang::Duration::Seconds(30);
  int browserRevision = 0;
  std::optional<assets::TemplateSet> templateSet;
  std::string assetPath;
  std::string styleInput;
  std::string katexPath;
  pipeline::MarkdownOptions markdown;
  std::shared_ptr<AssetLoader> publicAssetLoader;
  std::shared_ptr<PdfConverter> pdfConverter;  // tests put a stand-in here
};

std::string buildPageBreaksCSS(const std::optional<PageBreaks>& breaks);
std::string buildWatermarkCSS(const std::optional<Watermark>& watermark);
std::string buildCombinedCSS(const std::string& resolvedStyle, const ConvertInput& input);
std::string escapeCSSString(std::string_view s);
std::string breakURLPattern(std::string_view s);
std::string injectKaTeX(std::string html, const std::string& dir);

struct PageDimensions {
  double Width = 8.5, Height = 11.0;  // inches
  double Margin = 0.5;
  double MarginBottom = 0.5;
};
PageDimensions resolvePageDimensions(const std::optional<PageSettings>& page, bool hasFooter);
std::string buildFooterTemplate(const pipeline::FooterData& footer);

}  // namespace pressleaf
