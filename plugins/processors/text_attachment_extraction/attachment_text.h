// File: attachment_text.h
// The processor "attachment_text_extraction": fills the `text` of an
// uploaded attachment with what the text-extraction server renders of its
// bytes (from the bucket "file_attachments"): the texts of the rendered
// pages, images dropped, joined by one space. It writes no chunks and no
// attachments of its own; the attachment router writes the record back.
//
//   processor:
//     - attachment_text_extraction:
//         tika_endpoint: http://127.0.0.1:9998
//         tika_timeout_in_seconds: 120
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/chat.h"
#include "framework/core/config/config.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/processor.h"
#include "plugins/processors/attachment_processor.h"

namespace plugins::processors::text_attachment_extraction {

namespace lang = framework::core::lang;
namespace config = framework::core::config;
namespace pipeline = framework::core::pipeline;

inline constexpr std::string_view kAttachmentProcessorName = "attachment_text_extraction";

// The vision and image settings are accepted as the document processor
// accepts them, but not used: attachments are never sent to a model.
struct AttachmentConfig {
  std::string MessageField = "messages";
  std::string TikaEndpoint = "http://127.0.0.1:9998";
  int64_t TikaTimeoutInSeconds = 120;
  std::string VisionModelProviderID;
  std::string VisionModelName;
  std::string ImageContentFormat = "data_uri";
  std::string LLMGenerationLang;
};
DECLARE_RECORD(AttachmentConfig);

class AttachmentTextExtractionProcessor final : public AttachmentProcessor {
 public:
  explicit AttachmentTextExtractionProcessor(AttachmentConfig cfg);

  // The text of the attachment's bytes, written to a file of its own name
  // in a working directory that is removed afterwards.
  lang::Result<std::string> extractText(const lang::Context& ctx, const core::Attachment& att,
                                        const std::string& bytes) const;
  // The text of the local file as the text-extraction server renders it.
  lang::Result<std::string> extractTextWithTika(const lang::Context& ctx, const std::string& path) const;

  const AttachmentConfig& config() const { return config_; }

 protected:
  // Replaces `text`, also by an empty text; a failure leaves it.
  lang::error handle(const lang::Context& ctx, core::Attachment& att, const std::string& bytes) const override;

 private:
  const AttachmentConfig config_;
};

// The text of the server's XHTML: the text of every div.page (the body when
// there is none), images dropped, each trimmed and kept also when empty,
// joined by one space. Fails only when the HTML cannot be parsed at all.
lang::Result<std::string> AttachmentTextOfHTML(std::string_view html);

// "failed to unpack config of %s processor: %w"; an empty message_field
// becomes "messages"; llm_generation_lang falls back and is normalised.
lang::Result<pipeline::ProcessorPtr> NewAttachmentProcessor(const config::Config& cfg);

}  // namespace plugins::processors::text_attachment_extraction
