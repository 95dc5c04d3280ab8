// File: covers.h
// The processors "generate_document_cover" (file documents of s3 and
// local_fs datasources: `cover` and, for images, `thumbnail`) and
// "generate_attachment_cover" (uploaded attachments, their bytes from the
// bucket "file_attachments": the metadata entries "cover" and "thumbnail").
// The pictures are stored as attachments under identifiers derived from the
// record and the kind, so a re-crawl replaces them; the record refers to
// them as "attachment://<id>". A field is set only after its upload
// succeeded, so a failed step keeps the earlier picture.
//
//   processor:
//     - generate_document_cover:
//         output_queue: {name: covered_documents}
#pragma once

#include <string>
#include <string_view>

#include "core/chat.h"
#include "core/document.h"
#include "framework/core/config/config.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/processor.h"
#include "plugins/processors/attachment_processor.h"
#include "plugins/processors/enrichment_processor.h"

namespace plugins::processors::covers {

namespace lang = framework::core::lang;
namespace config = framework::core::config;
namespace pipeline = framework::core::pipeline;

inline constexpr std::string_view kDocumentProcessorName = "generate_document_cover";
inline constexpr std::string_view kAttachmentProcessorName = "generate_attachment_cover";
inline constexpr std::string_view kPictureScheme = "attachment://";

struct Config : processors::ProcessorConfig {};
DECLARE_RECORD(Config);

struct AttachmentCoverConfig {
  std::string MessageField = "messages";
};
DECLARE_RECORD(AttachmentCoverConfig);

// The attachment identifier of a record's picture: the lower-case hex MD5
// of the record's identifier followed by the kind ("cover", "thumbnail").
std::string PictureID(std::string_view recordID, std::string_view kind);

class GenerateDocumentCoverProcessor final : public EnrichmentProcessor {
 public:
  GenerateDocumentCoverProcessor(Config cfg, queue::QueueConfigPtr outputQueue);

 protected:
  lang::Result<Handled> handle(core::Document& doc, pipeline::Context& ctx) override;

 private:
  // After the download nothing fails the document: each later failure is a
  // warning and the document keeps what was set.
  lang::error processDocument(const lang::Context& ctx, core::Document& doc, const std::string& connectorID) const;

  const Config config_;
};

class GenerateAttachmentCoverProcessor final : public AttachmentProcessor {
 public:
  explicit GenerateAttachmentCoverProcessor(AttachmentCoverConfig cfg)
      : AttachmentProcessor(std::string(kAttachmentProcessorName), cfg.MessageField, "messages"),
        config_(std::move(cfg)) {}

  // Makes and stores the pictures of one attachment from its bytes.
  lang::error processAttachment(const lang::Context& ctx, core::Attachment& att, const std::string& bytes) const;

 protected:
  lang::error handle(const lang::Context& ctx, core::Attachment& att, const std::string& bytes) const override;

 private:
  const AttachmentCoverConfig config_;
};

// The constructors: the document processor returns the unpack error as it
// is, the attachment processor as "failed to unpack config of %s
// processor: %w".
lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg);
lang::Result<pipeline::ProcessorPtr> NewAttachmentProcessor(const config::Config& cfg);

// Registers both processors.
void Register();

}  // namespace plugins::processors::covers
