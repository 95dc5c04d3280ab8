/*
 * Gives a whole batch of messages one model client. LanguageModelProcessor::Process resolves the
 * model, looks up its provider, creates the client and wraps it in a Batch; a BatchRun then walks
 * the messages and passes each document with that Batch back to the owner's handleWith. From there
 * a subclass calls Batch::Generate as often as it needs. A failure before the loop starts ends the
 * batch with that error.
 */
#include "plugins/processors/summary/llm_batch.h"

#include <optional>
#include <utility>
#include <vector>

#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/plugins/queue/consumer/consumer.h"
#include "modules/assistant/llmchain/llm_factory.h"
#include "modules/common/lookups.h"
#include "modules/llm/model_resolution.h"

namespace plugins::processors::summary {

namespace llms = quillmesh::llms;
namespace global = framework::core::global;
namespace llmchain = modules::assistant::llmchain;

namespace {

// The run loop of one batch, handing each document to its processor.
class BatchRun final : public EnrichmentProcessor {
 public:
  BatchRun(const LanguageModelProcessor& owner, std::string messageField, queue::QueueConfigPtr outputQueue,
           const Batch& batch)
      : EnrichmentProcessor(owner.Name(), std::move(messageField), std::move(outputQueue)),
        owner_(owner),
        batch_(batch) {}

 protected:
  lang::Result<Handled> handle(core::Document& doc, pipeline::Context&) override {
    return owner_.handleWith(doc, batch_);
  }
  void logFailure(const core::Document& doc, const lang::error& err) const override { owner_.logFailure(doc, err); }

 private:
  // Both are held by reference: the owner is the processor whose Process is running and the batch
  // is a local there, so a BatchRun must not outlive that call.
  const LanguageModelProcessor& owner_;
  const Batch& batch_;
};

}  // namespace

void CheckModelContextLength(uint32_t length) {
  // Zero passes because it stands for "not given"; 3999 throws and 4000 is accepted.
  if (length >= 1 && length < kMinModelContextLength) {
    throw lang::Panic(lang::NewError("Model's context length is too low"));
  }
}

lang::Result<std::string> Batch::Generate(std::string_view systemText, std::string_view humanText) const {
  std::string buffer;
  // The lambda writes into the local buffer by reference, which holds because GenerateContent is
  // called before this function returns. The answer is taken from these chunks; the response is
  // looked at only for its error.
  llms::CallOption streaming = llms::WithStreamingFunc([&buffer](const lang::Context&, std::string_view chunk) {
    if (global::ShuttingDown()) return lang::NewError("shutting down");
    buffer.append(chunk);
    return lang::error();
  });
  std::vector<llms::MessageContent> messages = {
      llmchain::SystemTextParts(systemText),
      llms::TextParts(llms::ChatMessageTypeHuman, {humanText}),
  };
  auto response = model_->GenerateContent(ctx_, messages, {streaming});
  if (!response) return lang::Fail(response.error());
  // Removal waits for the full text, since a reasoning block can be spread over several chunks.
  return remover_.Remove(buffer);
}

LanguageModelProcessor::LanguageModelProcessor(std::string name, std::string messageField,
                                               queue::QueueConfigPtr outputQueue, std::string modelProvider,
                                               std::string model)
    : name_(std::move(name)),
      messageField_(std::move(messageField)),
      outputQueue_(std::move(outputQueue)),
      modelProvider_(std::move(modelProvider)),
      model_(std::move(model)) {}

lang::error LanguageModelProcessor::Process(pipeline::Context* ctx) {
  auto messages = framework::plugins::queue::consumer::GetMessages(ctx, messageField_);
  if (messages && !messages->empty()) {
    core::ModelId chosen{modelProvider_, model_};
    std::optional<core::ModelId> model = modules::llm::ResolveModel("language", &chosen);
    if (!model) {
      // A setting missing is no failure of each document: said once, and the
      // documents go on without this step.
      if (!toldNoModel_.exchange(true)) {
        LOG_WARNF(
            "[%s] no language model configured: set model_provider/model in pipeline config or configure a default "
            "language model in settings; the step is skipped",
            name_);
      }
      return nullptr;
    }
    auto provider = modules::common::GetModelProvider(model->ProviderID);
    if (!provider) {
      LOG_ERROR("failed to get model provider:", provider.error());
      return provider.error();
    }
    const core::ModelProvider& p = **provider;
    std::shared_ptr<llms::Model> client;
    // Creating the client may throw a panic; it is returned as this batch's error before any
    // document is handled.
    try {
      client = llmchain::GetLLM(p.BaseURL, p.APIType, model->ID, p.APIKey.Get(), "");
    } catch (const lang::Panic& panic) {
      return panic.Error() ? panic.Error() : lang::NewError(panic.Text());
    }
    auto [batchCtx, cancel] = lang::WithCancel(ctx->CancelContext());
    Batch batch(std::move(client), batchCtx, remover_);
    BatchRun run(*this, messageField_, outputQueue_, batch);
    lang::error err = run.Process(ctx);
    cancel();
    return err;
  }
  // Nothing to ask the model about: the loop only reports what it finds.
  Batch none(nullptr, ctx->CancelContext(), remover_);
  // With null or empty messages there is no document to hand to handleWith, so the null client in
  // this batch is not asked for anything.
  BatchRun run(*this, messageField_, outputQueue_, none);
  return run.Process(ctx);
}

}  // namespace plugins::processors::summary
