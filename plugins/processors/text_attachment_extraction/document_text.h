// File: document_text.h
// The processor "document_text_attachment_extraction": turns the file
// behind a file document (s3 and local_fs datasources) into `content`,
// `document_chunk` and `attachments`. By the file's extension it takes the
// paged path (PDF and every other type: the text-extraction server renders
// HTML pages, unpacks and OCRs what is embedded), the slide path (PPTX:
// slide XML read slide by slide, media saved and OCRed) or the image path
// (a vision model describes the picture). Where an embedded image stood,
// the text holds "[[Image(<attachment id>\t<OCR text>)]]".
//
//   processor:
//     - document_text_attachment_extraction:
//         tika_endpoint: http://127.0.0.1:9998
//         chunk_size: 1000
//         output_queue: {name: extracted_documents}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/document.h"
#include "framework/core/config/config.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/processor.h"
#include "plugins/processors/enrichment_processor.h"

namespace plugins::processors::text_attachment_extraction {

namespace lang = framework::core::lang;
namespace config = framework::core::config;
namespace pipeline = framework::core::pipeline;

inline constexpr std::string_view kDocumentProcessorName = "document_text_attachment_extraction";

struct DocumentConfig : processors::ProcessorConfig {
  std::string TikaEndpoint = "http://127.0.0.1:9998";
  int64_t TikaTimeoutInSeconds = 120;
  int64_t ChunkSize = 0;
  // Absent counts as true.
  std::optional<bool> ExtractAttachments;
  std::string VisionModelProviderID;
  std::string VisionModelName;
  std::string ImageContentFormat = "data_uri";
  std::string LLMGenerationLang;
};
DECLARE_RECORD(DocumentConfig);

// What one document's extraction knows of its extracted files, by file
// name in the extraction directory.
struct ExtractedFiles {
  std::map<std::string, std::string> IDs;
  std::map<std::string, std::string> OCRTexts;
  std::map<std::string, std::vector<int>> PageNums;

  // The marker of a file with an identifier: "[[Image(" id "\t" escaped
  // OCR text ")]]".
  std::string Marker(const std::string& name) const;
  // Every identifier, in file-name order.
  std::vector<std::string> AllIDs() const;
};

// The pages and attachment identifiers a path produced.
struct Extraction {
  std::vector<std::string> Pages;
  std::vector<std::string> AttachmentIDs;
};

class DocumentTextAttachmentExtractionProcessor final : public EnrichmentProcessor {
 public:
  DocumentTextAttachmentExtractionProcessor(DocumentConfig cfg, queue::QueueConfigPtr outputQueue);

  // Fills the three fields from the local file, or fails leaving the
  // document as it was.
  lang::error extractTextAndAttachment(const lang::Context& ctx, core::Document& doc, const std::string& path) const;

  lang::Result<Extraction> processPdf(const lang::Context& ctx, const core::Document& doc,
                                      const std::string& path) const;
  lang::Result<Extraction> processPptx(const lang::Context& ctx, const core::Document& doc,
                                       const std::string& path) const;
  lang::Result<Extraction> processImage(const lang::Context& ctx, const std::string& path) const;

  const DocumentConfig& config() const { return config_; }

 protected:
  lang::Result<Handled> handle(core::Document& doc, pipeline::Context& ctx) override;

 private:
  lang::error processDocument(const lang::Context& ctx, core::Document& doc, const std::string& connectorID) const;
  // Sets the chunks, the attachments and the content from what a path gave.
  void applyExtraction(core::Document& doc, Extraction got) const;
  // Gives every extracted file of `dir` an identifier and OCRs the images.
  lang::error identifyAndOCR(const lang::Context& ctx, const core::Document& doc, const std::string& dir,
                             ExtractedFiles& files) const;
  // Stores the extracted files and lists their identifiers in `out`.
  lang::error uploadExtracted(const lang::Context& ctx, const core::Document& doc, const std::string& dir,
                              const ExtractedFiles& files, Extraction& out) const;
  bool extractAttachments() const { return config_.ExtractAttachments.value_or(true); }

  const DocumentConfig config_;
};

// The page texts of Tika's XHTML: every div.page in document order (the
// body when there is none), each the concatenation of its text nodes with
// every <img src="embedded:NAME"> of an extracted file replaced by its
// marker (the page number recorded for it) and other sourced images
// dropped, trimmed. Fails only when the HTML cannot be parsed at all.
lang::Result<std::vector<std::string>> PagesOfHTML(std::string_view html, ExtractedFiles& files);

// The text of one slide's XML: "t" elements' text, a line feed before every
// DrawingML paragraph but the first text, and on its own line the marker of
// every picture the slide refers to through `rels` (once per relationship
// identifier), the slide number recorded for it. Not trimmed.
lang::Result<std::string> parseSlideContent(std::string_view xml, int slideNum,
                                            const std::map<std::string, std::string>& rels, ExtractedFiles& files);

// The prompt that asks a vision model for a description in `lang`.
std::string buildImageDescriptionPrompt(std::string_view language);

// The first n bytes of text followed by "..." when it is longer (logs only).
std::string truncateString(std::string_view text, size_t n);

// The constructor: the unpack error unchanged; a chunk_size of zero or less
// is "chunk_size must be positive"; an output queue that names no queue.
lang::Result<pipeline::ProcessorPtr> NewDocumentProcessor(const config::Config& cfg);

// Registers "document_text_attachment_extraction" and
// "attachment_text_extraction" (attachment_text.h).
void Register();

}  // namespace plugins::processors::text_attachment_extraction
