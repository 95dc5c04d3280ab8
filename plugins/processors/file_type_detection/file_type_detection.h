// File: file_type_detection.h
// The processor "file_type_detection": fills the metadata "mime_type",
// "content_type" (markdown, pdf, docx, pptx, xlsx, image, video) and
// "content_category" (doc, image, video) of file documents from the s3 and
// local_fs connectors, from the extension of the title alone. Values
// already present are kept; nothing is read or downloaded.
//
//   processor:
//     - file_type_detection:
//         output_queue: {name: enriched_documents}
#pragma once

#include <string>
#include <string_view>

#include "core/document.h"
#include "framework/core/config/config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/processor.h"
#include "plugins/processors/enrichment_processor.h"

namespace plugins::processors::file_type_detection {

namespace lang = framework::core::lang;
namespace config = framework::core::config;
namespace pipeline = framework::core::pipeline;

struct Config : processors::ProcessorConfig {};
DECLARE_RECORD(Config);

class FileTypeDetectionProcessor final : public EnrichmentProcessor {
 public:
  FileTypeDetectionProcessor(Config cfg, queue::QueueConfigPtr outputQueue);

 protected:
  lang::Result<Handled> handle(core::Document& doc, pipeline::Context& ctx) override;

 private:
  const Config config_;
};

struct DetectedTypes {
  std::string MimeType;
  std::string ContentType;
};
// From the extension of `fileName` (after its last "/", from its last dot),
// lower-cased: the registered MIME type (the type an upload of that name
// gets, modules::attachment::GetMimeTypeByFileExtension; "" when none) and
// the class.
DetectedTypes detectFileTypes(std::string_view fileName);
// The class of a lower-case extension with its dot; "" for others.
std::string getContentType(std::string_view ext);
// "doc", "image", "video" or "".
std::string categorizeContentType(std::string_view contentType);
// Whether the key is missing, holds no text, or holds empty text.
bool isMetadataEmpty(const core::JSONObject& metadata, const std::string& key);
// The text under the key; "" when missing or not text.
std::string getStringFromMetadata(const core::JSONObject& metadata, const std::string& key);

// The unpack error unchanged; an output queue identifier that names no queue.
lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg);

// Registers "file_type_detection".
void Register();

}  // namespace plugins::processors::file_type_detection
