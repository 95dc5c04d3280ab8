// The image path: a vision model describes the picture.
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/strings.h"
#include "modules/assistant/llmchain/llm_factory.h"
#include "modules/common/lookups.h"
#include "modules/llm/model_resolution.h"
#include "plugins/processors/fileproc/image_part.h"
#include "plugins/processors/text_attachment_extraction/document_text.h"
#include "quillmesh/llms/model.h"

namespace plugins::processors::text_attachment_extraction {

namespace llms = quillmesh::llms;

// The language goes in through the single %s at the very end and is inserted as given: "de-DE"
// makes the last sentence end in "MUST be in de-DE." The name is not checked here.
std::string buildImageDescriptionPrompt(std::string_view language) {
  return lang::Sprintf(
      "You are an expert image analyst. Describe the content of this image in detail.\n"
      "Focus on:\n"
      "1. Main subjects and objects visible in the image\n"
      "2. Colors, composition, and visual elements\n"
      "3. Text content if any is visible\n"
      "4. The overall context or purpose of the image\n"
      "\n"
      "Provide a comprehensive description that would help someone understand what this image contains without "
      "seeing it.\n"
      "Be factual and descriptive. Do not make assumptions about things not visible in the image.\n"
      "\n"
      "IMPORTANT: Your response MUST be in %s.",
      language);
}

lang::Result<Extraction> DocumentTextAttachmentExtractionProcessor::processImage(const lang::Context& ctx,
                                                                                 const std::string& path) const {
  // The configured provider and model name are only a candidate. Everything below works with the
  // model that ResolveModel returns, so the provider lookup and the client must take their IDs
  // from there and not from the config.
  core::ModelId chosen{config().VisionModelProviderID, config().VisionModelName};
  std::optional<core::ModelId> model = modules::llm::ResolveModel("vision", &chosen);
  if (!model) {
    return lang::Fail(lang::Errorf(
        "[%s] no vision model configured: set vision_model_provider/vision_model in pipeline config or configure a "
        "default vision model in settings",
        Name()));
  }
  auto provider = modules::common::GetModelProvider(model->ProviderID);
  if (!provider) return lang::Fail(lang::Errorf("failed to get vision model provider: %w", provider.error()));
  const core::ModelProvider& p = **provider;
  std::shared_ptr<llms::Model> client;
  // GetLLM can report trouble by throwing a lang::Panic. Turning it into a failed Result gives the
  // caller an ordinary error; a Panic without an error object has its text wrapped in a new one.
  // Other exception types pass through.
  try {
    client = modules::assistant::llmchain::GetLLM(p.BaseURL, p.APIType, model->ID, p.APIKey.Get(), "");
  } catch (const lang::Panic& panic) {
    return lang::Fail(panic.Error() ? panic.Error() : lang::NewError(panic.Text()));
  }
  auto image = fileproc::LoadLocalImageToContentPart(path, config().ImageContentFormat);
  if (!image) return lang::Fail(lang::Errorf("failed to convert image to content part: %w", image.error()));
  // One human message carries both parts, the instructions first and the picture second. The
  // picture is moved, so `image` must not be read afterwards.
  llms::MessageContent message;
  message.Role = std::string(llms::ChatMessageTypeHuman);
  message.Parts.push_back(llms::TextPart(buildImageDescriptionPrompt(config().LLMGenerationLang)));
  message.Parts.push_back(std::move(*image));
  // The description is gathered from the streamed chunks. `response` is looked at just for its
  // error, so without the streaming callback the page would be empty. The callback holds `buffer`
  // by reference, which is why `buffer` is declared before it.
  std::string buffer;
  llms::CallOption streaming = llms::WithStreamingFunc([&buffer](const lang::Context&, std::string_view chunk) {
    // Once shutdown has begun a chunk is refused with an error instead of being added.
    if (framework::core::global::ShuttingDown()) return lang::NewError("shutting down");
    buffer.append(chunk);
    return lang::error();
  });
  auto response = client->GenerateContent(ctx, {message}, {streaming});
  if (!response) return lang::Fail(lang::Errorf("failed to generate image description: %w", response.error()));
  Extraction out;
  // A picture gives exactly one page, and no attachment IDs are set for it.
  out.Pages.push_back(framework::core::util::TrimSpaces(buffer));
  LOG_DEBUGF("generated image description for [%s]: %s", path, truncateString(out.Pages.back(), 100));
  return out;
}

}  // namespace plugins::processors::text_attachment_extraction
