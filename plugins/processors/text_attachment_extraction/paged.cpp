// The paged path: Tika's XHTML pages, and the embedded files it unpacks.
#include <gumbo.h>

#include <cstring>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/strings.h"
#include "plugins/processors/fileproc/blob_upload.h"
#include "plugins/processors/fileproc/file_names.h"
#include "plugins/processors/fileproc/tika_client.h"
#include "plugins/processors/temp_dir.h"
#include "plugins/processors/text_attachment_extraction/document_text.h"

namespace plugins::processors::text_attachment_extraction {

namespace {

namespace util = framework::core::util;

// Compares whole words of the attribute, split at HTML whitespace: "x page" has the class "page",
// "pages" does not. The value comes from a C string and so holds no NUL, which strchr would find
// as the end of its set.
bool HasClass(const GumboElement& e, std::string_view cls) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, "class");
  if (!a) return false;
  std::string_view v = a->value;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && std::strchr(" \t\n\r\f", v[i])) ++i;
    size_t j = i;
    while (j < v.size() && !std::strchr(" \t\n\r\f", v[j])) ++j;
    if (j > i && v.substr(i, j - i) == cls) return true;
    i = j;
  }
  return false;
}

// Every element of `tag` (and `cls` when given) below `node`, in document
// order; iterative, so a hostile nesting depth costs no stack.
std::vector<const GumboNode*> FindAll(const GumboNode* root, GumboTag tag, std::string_view cls) {
  std::vector<const GumboNode*> out;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    // The node's data is a union, and `v.element` is valid for these two types alone, so the type
    // has to be tested before it is read.
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& e = n->v.element;
    // A match does not stop the descent, so a match nested inside another is returned as well.
    if (e.tag == tag && (cls.empty() || HasClass(e, cls))) out.push_back(n);
    // Children are pushed last to first, so the first one is popped next: for A, B, C the stack
    // gets C, B, A, and the subtree of A is finished before B starts. Pushing them in forward
    // order would reverse the pages.
    for (unsigned i = e.children.length; i > 0; --i) {
      stack.push_back(static_cast<const GumboNode*>(e.children.data[i - 1]));
    }
  }
  return out;
}

// The page's text with image markers, its page number recorded for each.
std::string PageText(const GumboNode* page, int pageNum, ExtractedFiles& files) {
  std::string text;
  // The same stack walk as in FindAll, since the order of the text and of the markers within it
  // depends on it.
  std::vector<const GumboNode*> stack{page};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        // The parser has already decoded entities, so "&amp;" arrives as "&". Pieces are joined
        // without a separator; blanks and line feeds in the result come from the markup itself.
        text += n->v.text.text;
        continue;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        break;
      default:
        continue;
    }
    const GumboElement& e = n->v.element;
    if (e.tag == GUMBO_TAG_IMG) {
      const GumboAttribute* src = gumbo_get_attribute(&e.attributes, "src");
      if (!src) continue;
      std::string_view name = src->value;
      // Sources with and without the prefix are accepted: "embedded:image0.png" and "image0.png"
      // name the same file.
      if (name.starts_with("embedded:")) name.remove_prefix(std::strlen("embedded:"));
      // Names without an ID add neither a marker nor a page number. That covers foreign sources,
      // and it covers every picture when attachment extraction is off, because `files` is then
      // empty.
      if (files.IDs.contains(std::string(name))) {
        files.PageNums[std::string(name)].push_back(pageNum);
        text += files.Marker(std::string(name));
      }
      continue;
    }
    for (unsigned i = e.children.length; i > 0; --i) {
      stack.push_back(static_cast<const GumboNode*>(e.children.data[i - 1]));
    }
  }
  // Trimming waits until the page is complete, so whitespace around inner pieces and markers is
  // kept.
  return util::TrimSpaces(text);
}

}  // namespace

// Turns the markup into one string per page and adds the page numbers of the pictures to `files`.
// IDs and OCR texts must already be in `files`, because the markers are built from them during the
// walk.
lang::Result<std::vector<std::string>> PagesOfHTML(std::string_view html, ExtractedFiles& files) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (!out) return lang::Fail(lang::NewError("html parser failed"));
  std::vector<const GumboNode*> pages = FindAll(out->root, GUMBO_TAG_DIV, "page");
  // The parser supplies a body even for empty input, so an empty document gives one empty page and
  // not an empty list.
  if (pages.empty()) pages = FindAll(out->root, GUMBO_TAG_BODY, "");
  std::vector<std::string> texts;
  for (size_t i = 0; i < pages.size(); ++i) {
    texts.push_back(PageText(pages[i], static_cast<int>(i + 1), files));
    // The body is one page, however many the parser made.
    if (pages[i]->v.element.tag == GUMBO_TAG_BODY) break;
  }
  // The nodes in `pages` point into this tree, so it can go only after the last PageText call. The
  // texts are copies and outlive it.
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return texts;
}

// Fills the IDs and OCR texts that the markers need, so it has to run before page or slide text is
// built. Page numbers are added later by the parsers.
lang::error DocumentTextAttachmentExtractionProcessor::identifyAndOCR(const lang::Context& ctx,
                                                                     const core::Document& doc,
                                                                     const std::string& dir,
                                                                     ExtractedFiles& files) const {
  auto names = fileproc::ListExtractedFiles(dir);
  if (!names) return lang::Errorf("failed to read attachment directory: %w", names.error());
  for (const std::string& name : *names) {
    // The ID is set before the image test, so files that are not pictures get one too and are part
    // of the upload.
    files.IDs[name] = fileproc::ExtractedFileID(doc.ID, 0, name);
    if (!fileproc::IsImage(name)) continue;
    auto text = fileproc::OCR(ctx, config().TikaEndpoint, static_cast<int>(config().TikaTimeoutInSeconds),
                              dir + "/" + name);
    // Failed OCR costs just the text of that picture: it is logged, the file keeps its ID, and the
    // loop goes on.
    if (!text) {
      LOG_WARNF("failed to perform OCR for image [%s]: %v", name, text.error());
      continue;
    }
    files.OCRTexts[name] = std::move(*text);
  }
  return nullptr;
}

// Has to run after the page texts are built, since the page numbers it passes on are collected
// then, and while `dir` still exists.
lang::error DocumentTextAttachmentExtractionProcessor::uploadExtracted(const lang::Context& ctx,
                                                                      const core::Document& doc,
                                                                      const std::string& dir,
                                                                      const ExtractedFiles& files,
                                                                      Extraction& out) const {
  if (lang::error err =
          fileproc::UploadAttachmentsToBlobStore(ctx, dir, doc, files.IDs, files.OCRTexts, files.PageNums)) {
    return lang::Errorf("failed to upload document attachments: %w", err);
  }
  // Set after the upload has succeeded, so a failed upload leaves `out` without attachment IDs.
  out.AttachmentIDs = files.AllIDs();
  return nullptr;
}

// Tika is asked twice about the same file: once for the XHTML that becomes the pages, and, when
// attachments are wanted, once more to unpack the embedded files. Failure of either request fails
// the document.
lang::Result<Extraction> DocumentTextAttachmentExtractionProcessor::processPdf(const lang::Context& ctx,
                                                                               const core::Document& doc,
                                                                               const std::string& path) const {
  const int timeout = static_cast<int>(config().TikaTimeoutInSeconds);
  auto html = fileproc::TikaGetTextHtml(ctx, config().TikaEndpoint, timeout, path);
  if (!html) return lang::Fail(lang::Errorf("failed to extract text for [%s] using tika: %w", path, html.error()));
  ExtractedFiles files;
  // Declared outside the block because the upload at the end still reads from the directory.
  // Whether it holds a value also tells that step if there is anything to upload.
  std::optional<ScopedTempDir> dir;
  if (extractAttachments()) {
    auto made = ScopedTempDir::Create("attachment-temp-*");
    if (!made) return lang::Fail(lang::Errorf("failed to create temporary directory for attachments: %w", made.error()));
    dir.emplace(std::move(*made));
    if (lang::error err = fileproc::TikaUnpackAllTo(ctx, config().TikaEndpoint, path, dir->Path(), timeout)) {
      return lang::Fail(lang::Errorf("failed to extract document attachments: %w", err));
    }
    // Comes between unpacking and page building: it lists what was unpacked, and PagesOfHTML puts
    // in markers just for names listed here.
    if (lang::error err = identifyAndOCR(ctx, doc, dir->Path(), files)) return lang::Fail(err);
  }
  auto pages = PagesOfHTML(*html, files);
  if (!pages) return lang::Fail(lang::Errorf("failed to parse tika response for %s: %w", path, pages.error()));
  Extraction out;
  out.Pages = std::move(*pages);
  if (dir) {
    if (lang::error err = uploadExtracted(ctx, doc, dir->Path(), files, out)) return lang::Fail(err);
  }
  return out;
}

}  // namespace plugins::processors::text_attachment_extraction
