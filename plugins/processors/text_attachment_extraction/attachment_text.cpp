/*
 * Turns an attachment's bytes into plain text by way of a Tika server. The base class calls
 * handle, which saves the bytes to a temporary file, has the server render it as HTML, and joins
 * the text of the resulting pages. Each step returns its error to the one above, and the
 * attachment is changed only after all have succeeded.
 */
#include "plugins/processors/text_attachment_extraction/attachment_text.h"

#include <utility>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "plugins/processors/fileproc/download.h"
#include "plugins/processors/fileproc/file_names.h"
#include "plugins/processors/fileproc/tika_client.h"
#include "plugins/processors/llm_lang.h"
#include "plugins/processors/text_attachment_extraction/document_text.h"

namespace plugins::processors::text_attachment_extraction {

DESCRIBE_RECORD(AttachmentConfig, NO_BASES, (MessageField, R"(config:"message_field" json:"message_field")"),
                (TikaEndpoint, R"(config:"tika_endpoint" json:"tika_endpoint")"),
                (TikaTimeoutInSeconds, R"(config:"tika_timeout_in_seconds" json:"tika_timeout_in_seconds")"),
                (VisionModelProviderID, R"(config:"vision_model_provider" json:"vision_model_provider")"),
                (VisionModelName, R"(config:"vision_model" json:"vision_model")"),
                (ImageContentFormat, R"(config:"image_content_format" json:"image_content_format")"),
                (LLMGenerationLang, R"(config:"llm_generation_lang" json:"llm_generation_lang")"));

namespace {
}  // namespace

lang::Result<std::string> AttachmentTextOfHTML(std::string_view html) {
  // With no extracted files every image of a page is dropped.
  ExtractedFiles none;
  auto pages = PagesOfHTML(html, none);
  if (!pages) return lang::Fail(pages.error());
  std::string text;
  // The separator depends on position, not content, so an empty page still adds its space: "a", ""
  // and "b" give "a", two spaces, "b".
  for (size_t i = 0; i < pages->size(); ++i) {
    if (i > 0) text += ' ';
    text += (*pages)[i];
  }
  return text;
}

// The base is initialised first and reads MessageField from cfg before cfg is moved into config_.
AttachmentTextExtractionProcessor::AttachmentTextExtractionProcessor(AttachmentConfig cfg)
    : AttachmentProcessor(std::string(kAttachmentProcessorName), cfg.MessageField, "attachments"),
      config_(std::move(cfg)) {}

lang::error AttachmentTextExtractionProcessor::handle(const lang::Context& ctx, core::Attachment& att,
                                                      const std::string& bytes) const {
  auto text = extractText(ctx, att, bytes);
  // Returning before the assignment is what leaves the earlier text in place on failure.
  if (!text) return text.error();
  att.Text = std::move(*text);
  LOG_DEBUGF("processor [%s] extracted text for attachment [%s]: %s", Name(), att.ID, truncateString(att.Text, 100));
  return nullptr;
}

lang::Result<std::string> AttachmentTextExtractionProcessor::extractText(const lang::Context& ctx,
                                                                         const core::Attachment& att,
                                                                         const std::string& bytes) const {
  // local has to stay in scope until the server call returns, since its path is the file being
  // sent.
  auto local = fileproc::SaveToTempDir(fileproc::AttachmentFileName(att.Name, att.ID), bytes,
                                       "ruvo-attachment-text-extraction-*");
  if (!local) return lang::Fail(local.error());
  return extractTextWithTika(ctx, local->path);
}

lang::Result<std::string> AttachmentTextExtractionProcessor::extractTextWithTika(const lang::Context& ctx,
                                                                                 const std::string& path) const {
  auto html = fileproc::TikaGetTextHtml(ctx, config_.TikaEndpoint, static_cast<int>(config_.TikaTimeoutInSeconds),
                                        path);
  // The two wrappers tell a failed request from a reply that could not be parsed.
  if (!html) return lang::Fail(lang::Errorf("failed to extract text using tika: %w", html.error()));
  auto text = AttachmentTextOfHTML(*html);
  if (!text) return lang::Fail(lang::Errorf("failed to parse tika response: %w", text.error()));
  return text;
}

lang::Result<pipeline::ProcessorPtr> NewAttachmentProcessor(const config::Config& cfg) {
  AttachmentConfig c;
  if (lang::error err = cfg.Unpack(&c)) {
    return lang::Fail(lang::Errorf("failed to unpack config of %s processor: %w", kAttachmentProcessorName, err));
  }
  // The struct already defaults to "messages"; this covers settings that give the key an empty
  // value.
  if (c.MessageField.empty()) c.MessageField = "messages";
  // Resolved before construction because the processor keeps its config const.
  c.LLMGenerationLang = ResolveLLMGenerationLang(kAttachmentProcessorName, c.LLMGenerationLang);
  return std::make_shared<AttachmentTextExtractionProcessor>(std::move(c));
}

}  // namespace plugins::processors::text_attachment_extraction
