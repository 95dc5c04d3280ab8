/*
 * Takes a file document from its datasource to filled content, chunks and attachments. handle()
 * works on a copy of the document, and processDocument() either reads a local plain-text file in
 * place or downloads the file and passes its path to extractTextAndAttachment(). That method picks
 * a path by file extension; whichever path runs, its Extraction ends in applyExtraction(), the one
 * place here that writes the three fields. NewDocumentProcessor() checks the settings beforehand,
 * and Register() makes both processors of this folder available by name.
 */
#include "plugins/processors/text_attachment_extraction/document_text.h"

#include <mutex>
#include <utility>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "plugins/processors/fileproc/chunks.h"
#include "plugins/processors/fileproc/download.h"
#include "plugins/processors/fileproc/file_names.h"
#include "plugins/processors/fileproc/plain_text.h"
#include "plugins/processors/llm_lang.h"
#include "plugins/processors/lookups.h"
#include "plugins/processors/text_attachment_extraction/attachment_text.h"

namespace plugins::processors::text_attachment_extraction {

// Ties the fields to their keys in the settings. The two names need not match:
// VisionModelProviderID is read from vision_model_provider.
DESCRIBE_RECORD(DocumentConfig, BASES(processors::ProcessorConfig),
                (TikaEndpoint, R"(config:"tika_endpoint" json:"tika_endpoint")"),
                (TikaTimeoutInSeconds, R"(config:"tika_timeout_in_seconds" json:"tika_timeout_in_seconds")"),
                (ChunkSize, R"(config:"chunk_size" json:"chunk_size")"),
                (ExtractAttachments, R"(config:"extract_attachments" json:"extract_attachments")"),
                (VisionModelProviderID, R"(config:"vision_model_provider" json:"vision_model_provider")"),
                (VisionModelName, R"(config:"vision_model" json:"vision_model")"),
                (ImageContentFormat, R"(config:"image_content_format" json:"image_content_format")"),
                (LLMGenerationLang, R"(config:"llm_generation_lang" json:"llm_generation_lang")"));

namespace {


enum class Path { Paged, Slide, Image };

// Compares the lower-case extension, so "photo.JPG" is an image. A file with an unlisted
// extension, or with none, takes the paged path.
Path PathOf(const std::string& file) {
  const std::string ext = fileproc::LowerExtension(file);
  for (std::string_view e : {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".tif", ".tiff"}) {
    if (ext == e) return Path::Image;
  }
  // The older .ppt goes this way too. Such a file is no zip package, so it fails to open there and
  // is not handed to the text-extraction server.
  if (ext == ".ppt" || ext == ".pptx" || ext == ".pptm") return Path::Slide;
  return Path::Paged;
}

}  // namespace

// A name without an identifier or OCR text leaves that part empty, but the tab between them stays.
// The OCR text is escaped so that a bracket in it can't be taken for the marker's end: "CHART ]1"
// is written with a backslash before the bracket.
std::string ExtractedFiles::Marker(const std::string& name) const {
  auto id = IDs.find(name);
  auto ocr = OCRTexts.find(name);
  return "[[Image(" + (id == IDs.end() ? std::string() : id->second) + "\t" +
         fileproc::Escape(ocr == OCRTexts.end() ? std::string_view() : std::string_view(ocr->second), "]\t") + ")]]";
}

std::vector<std::string> ExtractedFiles::AllIDs() const {
  std::vector<std::string> out;
  for (const auto& [name, id] : IDs) out.push_back(id);
  return out;
}

// n counts bytes and leaves out the dots, so the result can be n + 3 bytes long: "abcdef" with n =
// 4 gives "abcd...".
std::string truncateString(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "...";
}

// The base class is initialised before config_, so cfg.MessageField is read while cfg is still
// whole; only then is cfg moved.
DocumentTextAttachmentExtractionProcessor::DocumentTextAttachmentExtractionProcessor(DocumentConfig cfg,
                                                                                     queue::QueueConfigPtr outputQueue)
    : EnrichmentProcessor(std::string(kDocumentProcessorName), cfg.MessageField, std::move(outputQueue)),
      config_(std::move(cfg)) {
  warnWrongKind_ = false;
  marksFailedDocuments_ = true;
}

lang::Result<EnrichmentProcessor::Handled> DocumentTextAttachmentExtractionProcessor::handle(core::Document& doc,
                                                                                             pipeline::Context& ctx) {
  std::optional<std::string> connector = FileConnectorOf(doc, Name());
  if (!connector) return Handled::Skipped;
  // The extraction writes into a copy that is moved back only on success, so a failure midway
  // leaves the caller's document as it was.
  core::Document work = doc;
  if (lang::error err = processDocument(ctx.CancelContext(), work, *connector)) return lang::Fail(err);
  doc = std::move(work);
  return Handled::Updated;
}

lang::error DocumentTextAttachmentExtractionProcessor::processDocument(const lang::Context& ctx, core::Document& doc,
                                                                       const std::string& connectorID) const {
  // A plain-text file of a local folder is read where it lies: a working
  // copy (a directory made, a file written, both removed) cost more than
  // the rest of its processing.
  if (std::optional<std::string> text = fileproc::ReadLocalPlainText(doc, connectorID)) {
    // The second, empty list clears attachments left from an earlier run, since a plain-text file
    // embeds nothing.
    applyExtraction(doc, Extraction{{std::move(*text)}, {}});
    LOG_DEBUGF("processor [%s] read the text of [%s/%s] in place", Name(), doc.Title, doc.ID);
    return nullptr;
  }
  LOG_TRACEF("[%s] downloading file for [%s/%s]", Name(), doc.Title, doc.ID);
  auto local = fileproc::DownloadToTempDir(ctx, doc, connectorID, "ruvo-text-extraction-*");
  if (!local) return local.error();
  if (lang::error err = extractTextAndAttachment(ctx, doc, local->path)) return err;
  LOG_DEBUGF("processor [%s] extracted text/attachments for [%s/%s]", Name(), doc.Title, doc.ID);
  return nullptr;
}

// The extension of the local path decides, not the document's title, so a working copy has to keep
// the extension of its source.
lang::error DocumentTextAttachmentExtractionProcessor::extractTextAndAttachment(const lang::Context& ctx,
                                                                                core::Document& doc,
                                                                                const std::string& path) const {
  // Starts as a failure because a Result needs some value; each case below replaces it.
  lang::Result<Extraction> got = lang::Fail(lang::NewError("no path"));
  switch (PathOf(path)) {
    case Path::Image:
      got = processImage(ctx, path);
      break;
    case Path::Slide:
      got = processPptx(ctx, doc, path);
      break;
    case Path::Paged:
      // A plain-text file's text is its bytes: no extraction server needed.
      if (std::optional<std::string> text = fileproc::ReadPlainTextFile(path)) {
        got = Extraction{{std::move(*text)}, {}};
      } else {
        got = processPdf(ctx, doc, path);
      }
      break;
  }
  if (!got) return got.error();
  applyExtraction(doc, std::move(*got));
  return nullptr;
}

// Overwrites all three fields, also with empty results. Chunks are cut from the pages without a
// separator, while the content puts one space between pages: "one", "two" and "ten" give the
// content "one two ten", but chunks of four read "onet", "wote" and "n".
void DocumentTextAttachmentExtractionProcessor::applyExtraction(core::Document& doc, Extraction got) const {
  doc.Chunks = fileproc::SplitPagesToChunks(got.Pages, config_.ChunkSize);
  // Only the identifiers are moved out here; got.Pages is still read below.
  doc.Attachments = std::move(got.AttachmentIDs);
  std::string content;
  for (size_t i = 0; i < got.Pages.size(); ++i) {
    if (i > 0) content += ' ';
    content += got.Pages[i];
  }
  doc.Content = std::move(content);
}

// Unpacking writes over the defaults in DocumentConfig. ChunkSize defaults to 0, so settings
// without chunk_size are refused just like a zero or a negative one.
lang::Result<pipeline::ProcessorPtr> NewDocumentProcessor(const config::Config& cfg) {
  DocumentConfig c;
  if (lang::error err = cfg.Unpack(&c)) return lang::Fail(err);
  c.LLMGenerationLang = ResolveLLMGenerationLang(kDocumentProcessorName, c.LLMGenerationLang);
  // Refused here, so that a pipeline with it is never built.
  if (c.ChunkSize <= 0) return lang::Fail(lang::NewError("chunk_size must be positive"));
  // Tests whether the setting is present, not its value: an explicit false is kept, and only an
  // absent one becomes true.
  if (!c.ExtractAttachments) c.ExtractAttachments = true;
  auto q = ResolveOutputQueue(c.OutputQueue);
  if (!q) return lang::Fail(q.error());
  return std::make_shared<DocumentTextAttachmentExtractionProcessor>(std::move(c), std::move(*q));
}

// May be called repeatedly, as the test fixtures do for every test; the flag lets the two
// registrations run once per process.
void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    pipeline::RegisterProcessorPlugin(kDocumentProcessorName, NewDocumentProcessor);
    pipeline::RegisterProcessorPlugin(kAttachmentProcessorName, NewAttachmentProcessor);
  });
}

}  // namespace plugins::processors::text_attachment_extraction
