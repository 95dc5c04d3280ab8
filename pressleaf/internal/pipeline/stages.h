// File: stages.h
// The HTML stages of the renderer, one operation each, and the records the
// decorations receive: preprocess the Markdown, convert it into an HTML
// document, inject the style sheet, the cover, the table of contents and
// the signature block.
//
//   CommonMarkPreprocessor pre;
//   auto html = NewMarkdownConverter()->ToHTML(ctx, pre.PreprocessMarkdown(ctx, md));
//
// The stages keep no per-conversion state; a converter uses them for one
// conversion at a time on the caller's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "pressleaf/internal/pipeline/markdown.h"

namespace pressleaf::pipeline {

namespace lang = ::framework::core::lang;

extern const lang::error kHTMLConversionFailed;       // "HTML conversion failed"
extern const lang::error kCoverRenderingFailed;       // "cover template rendering failed"
extern const lang::error kSignatureRenderingFailed;   // "signature template rendering failed"

struct CoverData {
  std::string Title, Subtitle, Logo, Author, AuthorTitle, Organization, Date, Version, ClientName, ProjectName,
      DocumentType, DocumentID, Description, Department;
};

struct FooterData {
  std::string Position;
  bool ShowPageNumber = false;
  std::string Date, Status, Text, DocumentID;
};

struct SignatureLink {
  std::string Label, URL;
};

struct SignatureData {
  std::string Name, Title, Email, Organization, ImagePath;
  std::vector<SignatureLink> Links;
  std::string Phone, Address, Department;
};

struct TOCData {
  std::string Title;
  int MinDepth = 2;
  int MaxDepth = 3;
  bool Numbered = true;
};

class MarkdownPreprocessor {
 public:
  virtual ~MarkdownPreprocessor() = default;
  virtual std::string PreprocessMarkdown(const lang::Context& ctx, std::string markdown) const = 0;
};

class HTMLConverter {
 public:
  virtual ~HTMLConverter() = default;
  virtual lang::Result<std::string> ToHTML(const lang::Context& ctx, std::string_view markdown) const = 0;
};

class CSSInjector {
 public:
  virtual ~CSSInjector() = default;
  virtual std::string InjectCSS(const lang::Context& ctx, std::string html, std::string_view css) const = 0;
};

class CoverInjector {
 public:
  virtual ~CoverInjector() = default;
  virtual lang::Result<std::string> InjectCover(const lang::Context& ctx, std::string html,
                                                const std::optional<CoverData>& data) const = 0;
};

class TOCInjector {
 public:
  virtual ~TOCInjector() = default;
  virtual lang::Result<std::string> InjectTOC(const lang::Context& ctx, std::string html,
                                              const std::optional<TOCData>& data) const = 0;
};

class SignatureInjector {
 public:
  virtual ~SignatureInjector() = default;
  virtual lang::Result<std::string> InjectSignature(const lang::Context& ctx, std::string html,
                                                    const std::optional<SignatureData>& data) const = 0;
};

// Line endings, front matter, ==highlights== (as U+E000/U+E001) and runs
// of blank lines; applies inside code too.
class CommonMarkPreprocessor final : public MarkdownPreprocessor {
 public:
  std::string PreprocessMarkdown(const lang::Context& ctx, std::string markdown) const override;
};

// A whole HTML document from the engine of markdown.h. The default options
// give GitHub-flavoured Markdown with footnotes, $math$ and $$ blocks,
// fenced code highlighted with token classes, heading ids and hard line
// breaks; raw HTML is never passed through.
std::shared_ptr<HTMLConverter> NewMarkdownConverter(const MarkdownOptions& options = {});

// Every U+E000 becomes "<mark>" and every U+E001 "</mark>".
std::string ConvertMarkPlaceholders(std::string html);

// Points relative href/src values inside `baseDir` at file URLs; the
// document comes back re-serialised.
lang::Result<std::string> RewriteRelativePaths(std::string_view html, const std::string& baseDir);

// The insertion point after the opening body tag; 0 without one.
size_t BodyInsertPoint(std::string_view html);

class CSSInjection final : public CSSInjector {
 public:
  std::string InjectCSS(const lang::Context& ctx, std::string html, std::string_view css) const override;
};

lang::Result<std::shared_ptr<CoverInjector>> NewCoverInjection(std::string_view templateText);
lang::Result<std::shared_ptr<SignatureInjector>> NewSignatureInjection(std::string_view templateText);

class TOCInjection final : public TOCInjector {
 public:
  lang::Result<std::string> InjectTOC(const lang::Context& ctx, std::string html,
                                      const std::optional<TOCData>& data) const override;
};

}  // namespace pressleaf::pipeline
