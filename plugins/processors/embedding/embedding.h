// File: embedding.h
// The processor "document_embedding": one 1024-value vector for each chunk
// of a document (`document_chunk[].embedding`) and one for its AI insights
// (`ai_insights.embedding`), from the configured or default embedding model.
//
//   processor:
//     - document_embedding:
//         model_provider: openai
//         model: text-embedding-3-small
//         output_queue: {name: embedded_documents}
//
// The model is resolved again for every document, so a new default model in
// the settings takes effect with the next document.
#pragma once

#include <atomic>

#include <memory>
#include <string>
#include <vector>

#include "core/document.h"
#include "framework/core/config/config.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/processor.h"
#include "plugins/processors/enrichment_processor.h"
#include "quillmesh/llms/model.h"

namespace plugins::processors::embedding {

namespace lang = framework::core::lang;
namespace config = framework::core::config;
namespace pipeline = framework::core::pipeline;

// The only dimension this processor stores.
inline constexpr int kEmbeddingDimension = 1024;
// Chunk texts per embedding request.
inline constexpr size_t kChunkBatchSize = 10;

struct Config : processors::ProcessorConfig {
  std::string ModelProvider;
  std::string Model;
};
DECLARE_RECORD(Config);

// Whether a document changed and what went wrong on the way (chunk error
// first, then the insights errors).
struct EmbeddingOutcome {
  bool updated = false;
  std::vector<lang::error> errors;
};

class DocumentEmbeddingProcessor final : public EnrichmentProcessor {
 public:
  DocumentEmbeddingProcessor(Config cfg, queue::QueueConfigPtr outputQueue);

  EmbeddingOutcome generateEmbedding(const lang::Context& ctx, core::Document& doc) const;

 protected:
  lang::Result<Handled> handle(core::Document& doc, pipeline::Context& ctx) override;
  void logFailure(const core::Document& doc, const lang::error& err) const override;

 private:
  const Config config_;
  std::atomic<bool> toldNoModel_{false};
};

// No error for exactly 1024 values, else "embedding dimension mismatch for
// %s: got %d, want %d".
lang::error validateEmbeddingDimension(const std::vector<float>& vector, const std::string& label);

// The client of the configured pair, else of the settings' default
// embedding model; OpenAI-compatible clients are asked for 1024 dimensions.
lang::Result<std::shared_ptr<quillmesh::llms::Model>> getEmbedderClient(const Config& cfg);

// Embeds the chunks in batches of 10, in order. True when every chunk got a
// vector; false without error when there are none. A failed batch stops
// the walk; earlier batches keep their vectors. An answer whose count is not
// the batch's fails the batch instead of being matched by position.
lang::Result<bool> generateChunkEmbeddings(const lang::Context& ctx, quillmesh::llms::Model& client,
                                           std::vector<core::DocumentChunk>& chunks);

// Unpack failures are logged and returned as "failed to unpack the
// configuration of %s processor: %s".
lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg);

// Registers "document_embedding".
void Register();

}  // namespace plugins::processors::embedding
