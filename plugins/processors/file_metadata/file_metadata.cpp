/*
 * Adds picture size and colour names to the metadata of image documents. handle skips documents
 * for which FileConnectorOf gives no connector and passes the others to processDocument, which
 * downloads the file, checks the type, loads the picture and writes the fields. Download failures
 * travel back as errors, while loading or colour failures end as warnings so the document goes on.
 * New builds the processor from its configuration, and Register makes New available under the
 * processor's name.
 */
#include "plugins/processors/file_metadata/file_metadata.h"

#include <mutex>
#include <utility>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "plugins/processors/file_metadata/dominant_colors.h"
#include "plugins/processors/file_metadata/image_file.h"
#include "plugins/processors/fileproc/download.h"
#include "plugins/processors/fileproc/file_names.h"
#include "plugins/processors/lookups.h"

namespace plugins::processors::file_metadata {

DESCRIBE_RECORD(Config, BASES(processors::ProcessorConfig));


// The base is initialised before config_, so cfg.MessageField is read before cfg is moved from.
FileMetadataProcessor::FileMetadataProcessor(Config cfg, queue::QueueConfigPtr outputQueue)
    : EnrichmentProcessor(std::string(kProcessorName), cfg.MessageField, std::move(outputQueue)),
      config_(std::move(cfg)) {
  warnWrongKind_ = false;
}

lang::Result<EnrichmentProcessor::Handled> FileMetadataProcessor::handle(core::Document& doc, pipeline::Context& ctx) {
  std::optional<std::string> connector = FileConnectorOf(doc, Name());
  if (!connector) return Handled::Skipped;
  if (lang::error err = processDocument(ctx.CancelContext(), doc, *connector)) return lang::Fail(err);
  // Also reached for a file that is no image or does not load, as processDocument returns null for
  // these.
  return Handled::Updated;
}

lang::error FileMetadataProcessor::processDocument(const lang::Context& ctx, core::Document& doc,
                                                   const std::string& connectorID) const {
  LOG_TRACEF("[%s] step 1/3: downloading file for [%s/%s]", Name(), doc.Title, doc.ID);
  // The temporary directory is gone after this function returns, so local->path must not be kept
  // beyond it.
  auto local = fileproc::DownloadToTempDir(ctx, doc, connectorID, "ruvo-file-metadata-*");
  if (!local) return local.error();
  LOG_DEBUGF("processor [%s] file downloaded to [%s]", Name(), local->path);

  LOG_TRACEF("[%s] step 2/3: extracting image metadata for [%s/%s]", Name(), doc.Title, doc.ID);
  // The type comes from the document's URL, not from the downloaded bytes.
  if (fileproc::ContentTypeFromURL(doc.URL) != "image") return nullptr;
  auto image = loadImageFile(local->path);
  if (!image) {
    LOG_WARNF("processor [%s] failed to load image [%s/%s]: %v", Name(), doc.Title, doc.ID, image.error());
    return nullptr;
  }
  auto colors = ExtractDominantColors(*image);
  if (colors) {
    lang::List names;
    for (std::string& name : *colors) names.emplace_back(std::move(name));
    lang::Value value = lang::Value::TypedList(std::move(names), lang::Kind::String);
    LOG_DEBUGF("processor [%s] extracted colors for [%s/%s]: %v", Name(), doc.Title, doc.ID, value);
    doc.Metadata["colors"] = std::move(value);
  } else {
    LOG_WARNF("processor [%s] failed to extract colors for [%s/%s]: %v", Name(), doc.Title, doc.ID, colors.error());
  }
  // Written even when the colours failed: an all-white picture gets its size but no new "colors"
  // entry.
  doc.Metadata["width"] = lang::Value::Int(image->Width);
  doc.Metadata["height"] = lang::Value::Int(image->Height);
  LOG_DEBUGF("processor [%s] extracted dimensions for [%s/%s]: %dx%d", Name(), doc.Title, doc.ID, image->Width,
             image->Height);
  return nullptr;
}

lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg) {
  Config c;
  // Has to come first: it fills c.OutputQueue, which the queue lookup reads.
  if (lang::error err = cfg.Unpack(&c)) return lang::Fail(err);
  auto q = ResolveOutputQueue(c.OutputQueue);
  if (!q) return lang::Fail(q.error());
  return std::make_shared<FileMetadataProcessor>(std::move(c), std::move(*q));
}

void Register() {
  // Repeated or concurrent calls register the processor once.
  static std::once_flag once;
  std::call_once(once, [] { pipeline::RegisterProcessorPlugin(kProcessorName, New); });
}

}  // namespace plugins::processors::file_metadata
