/*
 * Turns Markdown into HTML and, unless the input asks for HTML alone, prints that to PDF.
 * NewConverter applies the options to one ConverterBuild, settles which asset loader to use, and
 * resolves the style and templates through it, so a bad set-up is reported before any document is
 * converted. The resulting converter passes one document string through a fixed row of stages,
 * each working on the output of the one before, and stops at the first error. It also holds the
 * PDF converter, which ends with its Close.
 */
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "pressleaf/internal.h"
#include "pressleaf/internal/styleinput/styleinput.h"

namespace pressleaf {

// Wrapped together with the resolver's own error, so a caller can test for either.
const lang::error kInvalidAssetPath = lang::NewError("invalid asset path");

namespace {

// A caller's loader in the form the converter uses.
class PublicToInternalAdapter final : public assets::AssetLoader {
 public:
  // Shares ownership of the caller's loader, so it lives as long as the adapter does.
  explicit PublicToInternalAdapter(std::shared_ptr<pressleaf::AssetLoader> pub) : pub_(std::move(pub)) {}
  lang::Result<std::string> LoadStyle(std::string_view name) const override { return pub_->LoadStyle(std::string(name)); }
  lang::Result<assets::TemplateSet> LoadTemplateSet(std::string_view name) const override {
    auto set = pub_->LoadTemplateSet(std::string(name));
    if (!set) return lang::Fail(set.error());
    // The public and internal template sets are separate types, so the fields are carried over one
    // by one.
    return assets::TemplateSet{set->Name, set->Cover, set->Signature};
  }

 private:
  std::shared_ptr<pressleaf::AssetLoader> pub_;
};

// Turns the style option into CSS text: nothing gives an empty style, a path is read from disk,
// CSS is taken as it stands, and a name is looked up in the loader. Failures to read or look up
// name the input in the error.
lang::Result<std::string> resolveStyle(const std::string& input, const assets::AssetLoader& loader) {
  auto [kind, value] = styleinput::Classify(input, "", true);
  switch (kind) {
    case styleinput::Kind::None:
      return std::string();
    case styleinput::Kind::FilePath: {
      std::ifstream in(value, std::ios::binary);
      std::ostringstream text;
      if (in) text << in.rdbuf();
      // An empty file passes as an empty style: inserting an empty buffer sets the fail bit on the
      // output stream, while this tests the input stream.
      if (!in || in.bad()) {
        return lang::Fail(lang::Errorf("loading style file %q: %w", value,
                                       lang::NewError(lang::Sprintf("open %s: no such file or unreadable", value))));
      }
      return text.str();
    }
    case styleinput::Kind::CSSText:
      return value;
    case styleinput::Kind::Name: {
      auto css = loader.LoadStyle(value);
      if (!css) return lang::Fail(lang::Errorf("loading style %q: %w", value, css.error()));
      return *css;
    }
  }
  return std::string();
}

// A depth of 0 means not set: 0 and 0 become 2 and 3, while 1 and 0 become 1 and 3. The numbering
// flag is turned round, so a TOC left at its defaults is numbered.
pipeline::TOCData tocData(const TOC& toc) {
  return {toc.Title, toc.MinDepth == 0 ? 2 : toc.MinDepth, toc.MaxDepth == 0 ? 3 : toc.MaxDepth, !toc.NoNumber};
}

// The values are matched by position, so their order must follow the fields of CoverData; two
// swapped strings would still compile.
pipeline::CoverData coverData(const Cover& c) {
  return {c.Title,       c.Subtitle,    c.Logo,         c.Author,       c.AuthorTitle, c.Organization, c.Date,
          c.Version,     c.ClientName,  c.ProjectName,  c.DocumentType, c.DocumentID,  c.Description,  c.Department};
}

pipeline::SignatureData signatureData(const Signature& s) {
  // The empty braces hold the place of Links, which the loop fills because the two link types
  // differ.
  pipeline::SignatureData d{s.Name, s.Title, s.Email, s.Organization, s.ImagePath, {}, s.Phone, s.Address, s.Department};
  for (const Link& l : s.Links) d.Links.push_back({l.Label, l.URL});
  return d;
}

pipeline::FooterData footerData(const Footer& f) {
  return {f.Position, f.ShowPageNumber, f.Date, f.Status, f.Text, f.DocumentID};
}

// Keeps what is the same for all documents, such as the resolved style and the injectors; what
// belongs to one document lives in the locals of convert.
class ConverterImpl final : public Converter {
 public:
  ConverterImpl(ConverterBuild cfg, std::shared_ptr<assets::AssetLoader> loader, std::string resolvedStyle,
                std::shared_ptr<pipeline::CoverInjector> cover, std::shared_ptr<pipeline::SignatureInjector> signature)
      : cfg_(std::move(cfg)),
        assetLoader_(std::move(loader)),
        resolvedStyle_(std::move(resolvedStyle)),
        htmlConverter_(pipeline::NewMarkdownConverter(cfg_.markdown)),
        coverInjector_(std::move(cover)),
        signatureInjector_(std::move(signature)) {}

  // Panics and standard exceptions from any stage end here and become error results, marked
  // "internal error" to set them apart from the errors that stages return.
  lang::Result<ConvertResult> Convert(const lang::Context& ctx, const ConvertInput& input) override {
    try {
      return convert(ctx, input);
    } catch (const lang::Panic& p) {
      return lang::Fail(lang::NewError(lang::Sprintf("internal error: %v", p.Text())));
    } catch (const std::exception& e) {
      return lang::Fail(lang::NewError(lang::Sprintf("internal error: %v", e.what())));
    }
  }

  lang::error Close() override {
    lang::error result;
    // A second call skips the PDF converter and returns a null error.
    std::call_once(closeOnce_, [&] {
      if (cfg_.pdfConverter) result = cfg_.pdfConverter->Close();
    });
    return result;
  }

 private:
  lang::Result<ConvertResult> convert(const lang::Context& ctx, const ConvertInput& input) {
    if (lang::error err = ValidateInput(input)) return lang::Fail(err);
    std::string md = preprocessor_.PreprocessMarkdown(ctx, input.Markdown);
    // The preprocessor returns a plain string and cannot report an ended context, so that is
    // checked here; the same holds after the CSS step.
    if (ctx.Done()) return lang::Fail(ctx.Err());
    auto html = htmlConverter_->ToHTML(ctx, md);
    if (!html) {
      if (ctx.Done()) return lang::Fail(ctx.Err());
      return lang::Fail(lang::Errorf("converting to HTML: %w", html.error()));
    }
    std::string doc = std::move(*html);
    if (!cfg_.katexPath.empty()) doc = injectKaTeX(std::move(doc), cfg_.katexPath);
    // The PDF stage opens the page from a temporary file, where paths relative to the source would
    // lead nowhere. The cover and signature are injected later, so their image paths are not
    // rewritten here.
    if (!input.SourceDir.empty()) {
      auto rewritten = pipeline::RewriteRelativePaths(doc, input.SourceDir);
      if (!rewritten) return lang::Fail(lang::Errorf("rewriting relative paths: %w", rewritten.error()));
      doc = std::move(*rewritten);
    }
    doc = pipeline::ConvertMarkPlaceholders(std::move(doc));
    // Joins the converter's style, resolved once at construction, with what this input adds.
    doc = cssInjector_.InjectCSS(ctx, std::move(doc), buildCombinedCSS(resolvedStyle_, input));
    if (ctx.Done()) return lang::Fail(ctx.Err());

    // The injectors run even without a cover, TOC or signature: an empty optional tells them that
    // there is none.
    std::optional<pipeline::CoverData> cover;
    if (input.Cover) cover = coverData(*input.Cover);
    auto withCover = coverInjector_->InjectCover(ctx, std::move(doc), cover);
    if (!withCover) return lang::Fail(contextOr(ctx, lang::Errorf("injecting cover: %w", withCover.error())));
    std::optional<pipeline::TOCData> toc;
    if (input.TOC) toc = tocData(*input.TOC);
    auto withTOC = tocInjector_.InjectTOC(ctx, std::move(*withCover), toc);
    if (!withTOC) return lang::Fail(contextOr(ctx, lang::Errorf("injecting TOC: %w", withTOC.error())));
    std::optional<pipeline::SignatureData> signature;
    if (input.Signature) signature = signatureData(*input.Signature);
    auto withSignature = signatureInjector_->InjectSignature(ctx, std::move(*withTOC), signature);
    if (!withSignature) {
      return lang::Fail(contextOr(ctx, lang::Errorf("injecting signature: %w", withSignature.error())));
    }

    ConvertResult result;
    result.HTML = std::move(*withSignature);
    // Returns before the PDF converter is touched, so HTML alone needs no browser.
    if (input.HTMLOnly) return result;
    PdfOptions options;
    if (input.Footer) options.Footer = footerData(*input.Footer);
    options.Page = input.Page;
    // The page may read just the files it is allowed, so the source folder, the logo and the
    // signature image are named here; the last two may lie outside that folder.
    if (!input.SourceDir.empty()) options.AllowedPaths.push_back(input.SourceDir);
    if (input.Cover && !input.Cover->Logo.empty()) options.AllowedPaths.push_back(input.Cover->Logo);
    if (input.Signature && !input.Signature->ImagePath.empty()) options.AllowedPaths.push_back(input.Signature->ImagePath);
    auto pdf = cfg_.pdfConverter->ToPDF(ctx, result.HTML, options);
    // A failed print fails the whole conversion: the finished HTML is not returned with the error.
    if (!pdf) {
      if (ctx.Done()) return lang::Fail(ctx.Err());
      return lang::Fail(lang::Errorf("converting to PDF: %w", pdf.error()));
    }
    result.PDF = std::move(*pdf);
    return result;
  }

  // An ended context is reported as its own error, not a wrapped one.
  static lang::error contextOr(const lang::Context& ctx, lang::error err) { return ctx.Done() ? ctx.Err() : err; }

  // Must stay declared before htmlConverter_, which is built from cfg_.markdown: members are
  // initialised in the order of their declaration.
  ConverterBuild cfg_;
  std::shared_ptr<assets::AssetLoader> assetLoader_;
  std::string resolvedStyle_;
  pipeline::CommonMarkPreprocessor preprocessor_;
  std::shared_ptr<pipeline::HTMLConverter> htmlConverter_;
  pipeline::CSSInjection cssInjector_;
  std::shared_ptr<pipeline::CoverInjector> coverInjector_;
  pipeline::TOCInjection tocInjector_;
  std::shared_ptr<pipeline::SignatureInjector> signatureInjector_;
  std::once_flag closeOnce_;
};

}  // namespace

Option WithBrowserRevision(int revision) {
  // Thrown where the option is made, not returned by NewConverter. Zero is accepted.
  if (revision < 0) throw lang::Panic(lang::NewError("ru2zod: WithBrowserRevision revision must not be negative"));
  return [revision](ConverterBuild& b) { b.browserRevision = revision; };
}

// Keeps the text unresolved; NewConverter works out what it means once the loader is known, so the
// order of the options does not matter for it.
Option WithStyle(std::string style) {
  return [style = std::move(style)](ConverterBuild& b) { b.styleInput = style; };
}

// An empty path leaves KaTeX out. A given one also becomes a folder the page may read, when the
// default PDF converter is used.
Option WithKaTeXPath(std::string path) {
  return [path = std::move(path)](ConverterBuild& b) { b.katexPath = path; };
}

Option WithMarkdownOptions(const pipeline::MarkdownOptions& options) {
  return [options](ConverterBuild& b) { b.markdown = options; };
}

lang::Result<std::shared_ptr<Converter>> NewConverter(const std::vector<Option>& options) {
  ConverterBuild cfg;
  // Options run in the order given, so of two that set the same field the later one wins.
  for (const Option& option : options) option(cfg);
  // The embedded assets are the fallback, a folder replaces them, and the caller's own loader
  // replaces both. A bad folder is still an error when that loader is given.
  std::shared_ptr<assets::AssetLoader> loader = std::make_shared<assets::EmbeddedLoader>();
  if (!cfg.assetPath.empty()) {
    auto resolver = assets::AssetResolver::New(cfg.assetPath);
    if (!resolver) return lang::Fail(lang::Errorf("%w: %w", kInvalidAssetPath, resolver.error()));
    loader = *resolver;
  }
  if (cfg.publicAssetLoader) loader = std::make_shared<PublicToInternalAdapter>(cfg.publicAssetLoader);
  // Must follow the choice of loader, since a style given by name is looked up in it.
  auto style = resolveStyle(cfg.styleInput, *loader);
  if (!style) return lang::Fail(style.error());
  assets::TemplateSet set;
  // A ready template set is used as it is, and the loader is then not asked for "default".
  if (cfg.templateSet) {
    set = *cfg.templateSet;
  } else {
    auto loaded = loader->LoadTemplateSet("default");
    if (!loaded) return lang::Fail(lang::Errorf("loading default template set: %w", loaded.error()));
    set = std::move(*loaded);
  }
  auto cover = pipeline::NewCoverInjection(set.Cover);
  if (!cover) return lang::Fail(lang::Errorf("initializing cover injector: %w", cover.error()));
  auto signature = pipeline::NewSignatureInjection(set.Signature);
  if (!signature) return lang::Fail(lang::Errorf("initializing signature injector: %w", signature.error()));
  // A PDF converter already set in the build is kept, and the allowed folders are then not passed
  // to it.
  if (!cfg.pdfConverter) {
    std::vector<std::string> allowed;
    if (!cfg.katexPath.empty()) allowed.push_back(cfg.katexPath);
    if (!cfg.assetPath.empty()) allowed.push_back(cfg.assetPath);
    cfg.pdfConverter = NewBrowserConverter(cfg.timeout, cfg.browserRevision, std::move(allowed));
  }
  return std::shared_ptr<Converter>(
      std::make_shared<ConverterImpl>(std::move(cfg), std::move(loader), std::move(*style), *cover, *signature));
}

}  // namespace pressleaf
