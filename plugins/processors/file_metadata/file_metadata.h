// File: file_metadata.h
// The processor "file_metadata": for image files of s3 and local_fs
// datasources it records in the document's metadata the picture's "width"
// and "height" and, as "colors", the names of up to three dominant colours
// (most dominant first). Other file documents pass with their metadata as
// it was; a picture that does not decode is passed on without the fields.
//
//   processor:
//     - file_metadata:
//         output_queue: {name: described_documents}
#pragma once

#include <string>

#include "core/document.h"
#include "framework/core/config/config.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/processor.h"
#include "plugins/processors/enrichment_processor.h"

namespace plugins::processors::file_metadata {

namespace lang = framework::core::lang;
namespace config = framework::core::config;
namespace pipeline = framework::core::pipeline;

inline constexpr std::string_view kProcessorName = "file_metadata";

struct Config : processors::ProcessorConfig {};
DECLARE_RECORD(Config);

class FileMetadataProcessor final : public EnrichmentProcessor {
 public:
  FileMetadataProcessor(Config cfg, queue::QueueConfigPtr outputQueue);

  // Fetches the document's file into a temporary directory (removed on
  // return) and, for an image, fills the metadata. Errors only for a failed
  // directory or download and for a shutdown after the download; a picture
  // that does not decode, or whose colours cannot be found, is a warning.
  lang::error processDocument(const lang::Context& ctx, core::Document& doc, const std::string& connectorID) const;

 protected:
  lang::Result<Handled> handle(core::Document& doc, pipeline::Context& ctx) override;

 private:
  const Config config_;
};

// The unpack error unchanged; an output queue identifier that names no queue.
lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg);

// Registers "file_metadata".
void Register();

}  // namespace plugins::processors::file_metadata
