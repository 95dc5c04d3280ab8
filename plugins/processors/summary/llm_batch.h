// File: llm_batch.h
// What the processors that ask a language model share: one model client
// per batch (the configured pair, else the settings' default language
// model), a cancellable context for the batch, and the one request form:
// a system and a human text, the answer streamed into a buffer, reasoning
// blocks removed.
//
//   class Tagger final : public processors::summary::LanguageModelProcessor {
//     lang::Result<Handled> handleWith(core::Document& doc, const Batch& batch) const override {
//       auto answer = batch.Generate("You are ...", prompt);
//       ...
//     }
//   };
//
// The client of a batch is used on the batch's thread only.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/document.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/queue/queue_config.h"
#include "plugins/processors/enrichment_processor.h"
#include "plugins/processors/think_block.h"
#include "quillmesh/llms/model.h"

namespace plugins::processors::summary {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;
namespace queue = framework::core::queue;

// The context length used when neither the processor nor the provider
// gives one.
inline constexpr uint32_t kDefaultModelContextLength = 4096;
// Context lengths from 1 to this value minus one are refused at creation.
inline constexpr uint32_t kMinModelContextLength = 4000;

// Throws lang::Panic "Model's context length is too low" for 1 to 3999.
void CheckModelContextLength(uint32_t length);

// One batch's model client and context.
class Batch {
 public:
  Batch(std::shared_ptr<quillmesh::llms::Model> model, lang::Context ctx, const ThinkBlockRemover& remover)
      : model_(std::move(model)), ctx_(std::move(ctx)), remover_(remover) {}

  // The streamed answer to the system text (with the current-time sentence)
  // and the human text, reasoning blocks removed. While the process shuts
  // down, the streaming function answers "shutting down", which aborts the
  // transfer; cancelling the batch's context aborts it too.
  lang::Result<std::string> Generate(std::string_view systemText, std::string_view humanText) const;

  const lang::Context& ctx() const { return ctx_; }

 private:
  std::shared_ptr<quillmesh::llms::Model> model_;
  lang::Context ctx_;
  const ThinkBlockRemover& remover_;
};

// A processor whose batches share one model client. Process resolves the
// model before any message is read. With none resolved the step is skipped:
// the messages stay as they are, nothing is pushed, and the warning "[%s] no
// language model configured: ..." is logged by the processor's first batch
// only (a router builds its chain once per batch, so once per run there).
// An unreadable provider is that provider's error, and no message of the
// batch is pushed. Then the run loop of
// EnrichmentProcessor calls handleWith for each document.
class LanguageModelProcessor : public pipeline::Processor {
 public:
  using Handled = EnrichmentProcessor::Handled;

  std::string Name() const override { return name_; }
  lang::error Process(pipeline::Context* ctx) final;

  // What a document's failure is logged as (the processor name, title, id
  // and error are filled in that order).
  virtual void logFailure(const core::Document& doc, const lang::error& err) const = 0;
  virtual lang::Result<Handled> handleWith(core::Document& doc, const Batch& batch) const = 0;

 protected:
  LanguageModelProcessor(std::string name, std::string messageField, queue::QueueConfigPtr outputQueue,
                         std::string modelProvider, std::string model);

 private:
  const std::string name_;
  const std::string messageField_;
  const queue::QueueConfigPtr outputQueue_;
  const std::string modelProvider_;
  const std::string model_;
  const ThinkBlockRemover remover_;
  std::atomic<bool> toldNoModel_{false};
};

}  // namespace plugins::processors::summary
