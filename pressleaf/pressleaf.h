// File: pressleaf.h
// The Markdown-to-PDF renderer: a Markdown text becomes a complete, styled
// HTML document (cover page, table of contents, signature block, watermark
// and page-break rules as asked) and is printed to PDF in a headless
// browser that the converter starts on first use and keeps until Close.
//
//   auto conv = NewConverter({WithStyle("academic"), WithKaTeXPath("./config/katex")});
//   if (!conv) return conv.error();
//   ConvertInput in;
//   in.Markdown = report;
//   in.TOC = TOC{.Title = "Contents", .NoNumber = true};
//   auto out = (*conv)->Convert(ctx, in);
//   (*conv)->Close();
//
// A converter serves one conversion at a time; Close runs once and is final.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"

namespace pressleaf {

namespace lang = ::framework::core::lang;

namespace pipeline {
struct MarkdownOptions;  // pressleaf/internal/pipeline/markdown.h
}

// Error kinds; messages built on them stay recognisable with lang::Is.
extern const lang::error kEmptyMarkdown;           // "markdown content cannot be empty"
extern const lang::error kInvalidPageSize;         // "invalid page size"
extern const lang::error kInvalidOrientation;      // "invalid orientation"
extern const lang::error kInvalidMargin;           // "invalid margin"
extern const lang::error kInvalidFooterPosition;   // "invalid footer position"
extern const lang::error kInvalidWatermarkColor;   // "invalid watermark color"
extern const lang::error kCoverLogoNotFound;       // "cover logo file not found"
extern const lang::error kSignatureImageNotFound;  // "signature image file not found"
extern const lang::error kInvalidTOCDepth;         // "invalid TOC depth"
extern const lang::error kInvalidOrphans;          // "invalid orphans value"
extern const lang::error kInvalidWidows;           // "invalid widows value"
extern const lang::error kInvalidAssetPath;        // "invalid asset path"
extern const lang::error kFailedToConnect;         // "failed to connect to browser"
extern const lang::error kFailedToCreatePage;      // "failed to create browser page"
extern const lang::error kFailedToLoadPage;        // "failed to load page"
extern const lang::error kPDFGenerationFailed;     // "PDF generation failed"

struct PageSettings {
  std::string Size;         // letter (default), a4, legal; any case
  std::string Orientation;  // portrait (default), landscape; any case
  double Margin = 0;        // inches, all four sides; 0 means 0.5
};

struct Footer {
  std::string Position;  // left, center, right (default); any case
  bool ShowPageNumber = false;
  std::string Date, Status, Text, DocumentID;
};

struct Cover {
  std::string Title, Subtitle, Logo, Author, AuthorTitle, Organization, Date, Version, ClientName, ProjectName,
      DocumentType, DocumentID, Description, Department;
};

struct TOC {
  std::string Title;
  int MinDepth = 0;  // 0 means 2
  int MaxDepth = 0;  // 0 means 3
  bool NoNumber = false;
};

struct Watermark {
  std::string Text;
  std::string Color;  // #RGB or #RRGGBB
  double Opacity = 0;
  double Angle = 0;
};

struct PageBreaks {
  bool BeforeH1 = false, BeforeH2 = false, BeforeH3 = false;
  int Orphans = 0;  // 1-5; 0 means 2
  int Widows = 0;
};

struct Link {
  std::string Label, URL;
};

struct Signature {
  std::string Name, Title, Email, Organization, ImagePath;
  std::vector<Link> Links;
  std::string Phone, Address, Department;
};

struct ConvertInput {
  std::string Markdown;
  std::string SourceDir;  // relative links and images resolve here; empty: no rewriting
  std::string CSS;        // placed after the style
  std::optional<pressleaf::Footer> Footer;
  std::optional<pressleaf::Signature> Signature;
  std::optional<PageSettings> Page;
  std::optional<pressleaf::Watermark> Watermark;
  std::optional<pressleaf::Cover> Cover;
  std::optional<pressleaf::TOC> TOC;
  std::optional<pressleaf::PageBreaks> PageBreaks;
  bool HTMLOnly = false;
};

struct ConvertResult {
  std::string HTML;
  std::string PDF;  // empty with HTMLOnly
};

// A caller's own styles and template sets.
struct TemplateSet {
  std::string Name, Cover, Signature;
};
class AssetLoader {
 public:
  virtual ~AssetLoader() = default;
  virtual lang::Result<std::string> LoadStyle(const std::string& name) const = 0;
  virtual lang::Result<TemplateSet> LoadTemplateSet(const std::string& name) const = 0;
};

class Converter;
struct ConverterBuild;
using Option = std::function<void(ConverterBuild&)>;

// The browser build fetched when none is installed (never downloaded
// here); a negative revision throws lang::Panic at once.
Option WithBrowserRevision(int revision);
// A style name, a CSS file path or CSS text.
Option WithStyle(std::string style);
// The folder of the KaTeX distribution.
Option WithKaTeXPath(std::string path);
// What the Markdown engine does; without this option, the document set
// (the defaults of MarkdownOptions).
Option WithMarkdownOptions(const pipeline::MarkdownOptions& options);

lang::Result<std::shared_ptr<Converter>> NewConverter(const std::vector<Option>& options = {});

class Converter {
 public:
  virtual ~Converter() = default;
  virtual lang::Result<ConvertResult> Convert(const lang::Context& ctx, const ConvertInput& input) = 0;
  virtual lang::error Close() = 0;
};

// The first failure of the input's checks, in their fixed order; none when
// the input may be converted.
lang::error ValidateInput(const ConvertInput& input);

}  // namespace pressleaf
