// The slide path: the slide XML of a presentation package, its media saved
// and OCRed.
#include <libxml/xmlreader.h>

#include <set>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "plugins/processors/fileproc/blob_upload.h"
#include "plugins/processors/fileproc/file_names.h"
#include "plugins/processors/fileproc/pptx.h"
#include "plugins/processors/fileproc/zip_archive.h"
#include "plugins/processors/temp_dir.h"
#include "plugins/processors/text_attachment_extraction/document_text.h"

namespace plugins::processors::text_attachment_extraction {

namespace {

// Null becomes an empty view, so callers can compare and search without a test of their own. The
// view borrows the bytes and must not outlive them.
std::string_view View(const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view(); }

// Writes every "ppt/media/" entry into `dir` under its safe base name; a
// name already written is not written again.
lang::error saveImagesToDisk(const fileproc::ZipArchive& zip, const std::string& dir) {
  // One budget object serves the whole loop, so what it counts runs over the pictures together and
  // does not start again for each.
  fileproc::ExtractBudget budget;
  for (const fileproc::ZipArchive::Entry& e : zip.Entries()) {
    if (!e.Name.starts_with("ppt/media/") || e.IsDir || e.IsSymlink) continue;
    // Files land flat in `dir`. Their names later become the keys of `files.IDs`, and a
    // relationship target has to equal such a key to get a marker.
    const std::string dest = dir + "/" + fileproc::SafeBaseName(e.Name);
    if (lang::error err = fileproc::WriteEntryToFile(zip, e, dest, budget, true)) return err;
  }
  return nullptr;
}

}  // namespace

// Reads the XML in one forward pass and adds text and markers as they turn up, so a marker stands
// where its picture is referenced. `rels` leads from relationship ID to file name, and `files`
// must already hold IDs and OCR texts.
lang::Result<std::string> parseSlideContent(std::string_view xml, int slideNum,
                                            const std::map<std::string, std::string>& rels, ExtractedFiles& files) {
  // Network access is off, and libxml's own error output is silenced because a parse error is
  // reported through the return value.
  xmlTextReaderPtr r = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), "slide.xml", nullptr,
                                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!r) return lang::Fail(lang::NewError("XML syntax error"));
  std::string text;
  // Relationship IDs already dealt with on this slide, so a picture referenced twice by the same
  // ID gets one marker and one page number.
  std::set<std::string> handled;
  int rc = 0;
  while ((rc = xmlTextReaderRead(r)) == 1) {
    if (xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT) continue;
    const std::string_view local = View(xmlTextReaderConstLocalName(r));
    // The local name alone would also match a "p" of another vocabulary, so the namespace must
    // contain "drawingml". The line feed goes before a paragraph and only when there is text:
    // "Title" and "Body" give "Title\nBody", and a leading empty paragraph adds nothing.
    if (local == "p" && View(xmlTextReaderConstNamespaceUri(r)).find("drawingml") != std::string_view::npos &&
        !text.empty()) {
      text += '\n';
    }
    // The string is a copy that has to be released with xmlFree. The text node inside the element
    // is met again by the loop but is no element, so nothing is added twice.
    if (local == "t" && !xmlTextReaderIsEmptyElement(r)) {
      if (xmlChar* s = xmlTextReaderReadString(r)) {
        text += View(s);
        xmlFree(s);
      }
    }
    // Values are matched against the relationship IDs whatever the attribute or element is called,
    // so references need not be listed by name.
    if (xmlTextReaderMoveToFirstAttribute(r) == 1) {
      do {
        const std::string value(View(xmlTextReaderConstValue(r)));
        auto rel = rels.find(value);
        // `continue` in a do-while jumps to the condition, so it moves on to the next attribute.
        // The insert runs only for known IDs and fails for one seen before.
        if (rel == rels.end() || !handled.insert(value).second) continue;
        const std::string& target = rel->second;
        if (!files.IDs.contains(target)) continue;
        files.PageNums[target].push_back(slideNum);
        text += '\n' + files.Marker(target) + '\n';
      } while (xmlTextReaderMoveToNextAttribute(r) == 1);
      xmlTextReaderMoveToElement(r);
    }
  }
  xmlFreeTextReader(r);
  // The reader returns 0 at a proper end and a negative value on an error. After an error the text
  // gathered so far is dropped.
  if (rc != 0) return lang::Fail(lang::NewError("XML syntax error"));
  return text;
}

lang::Result<Extraction> DocumentTextAttachmentExtractionProcessor::processPptx(const lang::Context& ctx,
                                                                                const core::Document& doc,
                                                                                const std::string& path) const {
  auto zip = fileproc::ZipArchive::Open(path);
  if (!zip) return lang::Fail(lang::Errorf("failed to open pptx file [%s]: %w", path, zip.error()));
  ExtractedFiles files;
  std::optional<ScopedTempDir> dir;
  if (extractAttachments()) {
    auto made = ScopedTempDir::Create("attachment-pptx-*");
    if (!made) return lang::Fail(lang::Errorf("failed to create temporary directory: %w", made.error()));
    dir.emplace(std::move(*made));
    if (lang::error err = saveImagesToDisk(*zip, dir->Path())) {
      return lang::Fail(lang::Errorf("failed to extract images from pptx: %w", err));
    }
    if (lang::error err = identifyAndOCR(ctx, doc, dir->Path(), files)) return lang::Fail(err);
  }
  // A package without slides is no error: it gives an empty extraction, and the upload is not
  // reached.
  auto slides = fileproc::GetSortedSlideFiles(*zip);
  if (!slides) {
    LOG_WARNF("no slides found in PPTX %s: %v", path, slides.error());
    return Extraction{};
  }
  Extraction out;
  for (size_t i = 0; i < slides->size(); ++i) {
    const fileproc::ZipArchive::Entry& slide = *(*slides)[i];
    auto rels = fileproc::GetSlideRelationships(*zip, slide.Name);
    if (!rels) {
      LOG_WARNF("failed to get relationships for slide %s: %v", slide.Name, rels.error());
      // Without relationships the slide keeps its text and just loses its picture markers.
      rels = std::map<std::string, std::string>();
    }
    lang::Result<std::string> text = zip->Read(slide, fileproc::kMaxXMLEntryBytes);
    // The parser reads from the string held by `text`, which is replaced only after the call has
    // returned.
    if (text) text = parseSlideContent(*text, static_cast<int>(i + 1), *rels, files);
    if (!text) {
      LOG_WARNF("failed to parse content for slide %s: %v", slide.Name, text.error());
      // An unreadable slide still takes up a page, so the later ones keep their numbers: if slide
      // 2 of 3 fails, slide 3 is still page 3.
      text = std::string();
    }
    out.Pages.push_back(std::move(*text));
  }
  // Waits for the last slide, because the page numbers of the pictures are complete only then.
  if (dir) {
    if (lang::error err = uploadExtracted(ctx, doc, dir->Path(), files, out)) return lang::Fail(err);
  }
  return out;
}

}  // namespace plugins::processors::text_attachment_extraction
