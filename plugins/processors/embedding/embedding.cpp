/*
 * Gives a document's chunks and its insights text their vectors and reports whether the document
 * changed. For each document, handle works on a copy, resolves the model, and lets
 * generateEmbedding build a client, embed the chunks in batches and then the insights. The two
 * parts fail separately, so one can be stored while the error of the other is logged. The copy
 * replaces the document only when something was updated. Between documents the processor keeps its
 * fixed configuration and the flag that the missing model has been reported; the client is built
 * anew each time.
 */
#include "plugins/processors/embedding/embedding.h"

#include <mutex>
#include <utility>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "modules/assistant/llmchain/llm_factory.h"
#include "modules/common/lookups.h"
#include "modules/llm/model_resolution.h"
#include "quillmesh/embeddings/embedder.h"
#include "quillmesh/llms/ollama/ollama.h"
#include "quillmesh/llms/openai/openai.h"

namespace plugins::processors::embedding {

// Ties the fields to the keys that Unpack reads in New. BASES brings in the fields of the common
// configuration, such as MessageField and OutputQueue.
DESCRIBE_RECORD(Config, BASES(processors::ProcessorConfig), (ModelProvider, R"(config:"model_provider" json:"model_provider")"),
                (Model, R"(config:"model" json:"model")"));

namespace {

constexpr std::string_view kName = "document_embedding";
namespace llms = quillmesh::llms;
namespace embeddings = quillmesh::embeddings;

// Go's %v of a list of errors.
std::string ListText(const std::vector<lang::error>& errs) {
  // Separated by a single space, so errors a and b give "[a b]" and an empty list gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) out += ' ';
    out += errs[i].Error();
  }
  return out + "]";
}

// The vectors of `texts`, one for each. The clients' own forms are asked
// first because they hand back what arrived when the count is wrong.
lang::Result<std::vector<std::vector<float>>> Embed(const lang::Context& ctx, llms::Model& client,
                                                    const std::vector<std::string>& texts) {
  // Stays empty if the client is none of the three types below, which then ends in the count error
  // for any non-empty `texts`.
  embeddings::EmbeddingsAndError got;
  if (auto* o = dynamic_cast<llms::openai::LLM*>(&client)) {
    got = o->CreateEmbeddingWithVectors(ctx, texts);
  } else if (auto* l = dynamic_cast<llms::ollama::LLM*>(&client)) {
    got = l->CreateEmbeddingWithVectors(ctx, texts);
  } else if (auto* e = dynamic_cast<embeddings::EmbedderClient*>(&client)) {
    // This form gives either vectors or an error, never both, so its error can be returned at
    // once.
    auto r = e->CreateEmbedding(ctx, texts);
    if (!r) return lang::Fail(r.error());
    got.vectors = std::move(*r);
  }
  // A transport failure hands back nothing; a wrong count is named as such.
  if (got.err && got.vectors.empty()) return lang::Fail(got.err);
  // Checked before got.err, so a short answer is reported by its numbers, as in 9 vectors for 10
  // inputs. Callers rely on equal counts to match vectors to texts by position.
  if (got.vectors.size() != texts.size()) {
    return lang::Fail(lang::Errorf("embedding response holds %d vectors for %d inputs", got.vectors.size(),
                                   texts.size()));
  }
  // The count is right but the client still reported an error: the vectors are dropped.
  if (got.err) return lang::Fail(got.err);
  // The move is needed because this is a member of a local, which a plain return would copy.
  return std::move(got.vectors);
}

}  // namespace

lang::error validateEmbeddingDimension(const std::vector<float>& vector, const std::string& label) {
  if (vector.size() == static_cast<size_t>(kEmbeddingDimension)) return nullptr;
  return lang::Errorf("embedding dimension mismatch for %s: got %d, want %d", label, vector.size(),
                      kEmbeddingDimension);
}

lang::Result<std::shared_ptr<llms::Model>> getEmbedderClient(const Config& cfg) {
  // The configured pair may be empty; ResolveModel then falls back to the default of the settings.
  core::ModelId chosen{cfg.ModelProvider, cfg.Model};
  std::optional<core::ModelId> model = modules::llm::ResolveModel("embedding", &chosen);
  if (!model) {
    return lang::Fail(lang::NewError(
        "no embedding model configured: set model_provider/model in pipeline config or configure a default "
        "embedding model in settings"));
  }
  auto provider = modules::common::GetModelProvider(model->ProviderID);
  if (!provider) {
    LOG_ERROR("failed to get model provider: ", provider.error());
    return lang::Fail(provider.error());
  }
  // Refers into `provider`, which has to stay alive until the client is built.
  const core::ModelProvider& p = **provider;
  std::shared_ptr<llms::Model> client;
  // A provider the client cannot be built for (no key, a bad URL) fails
  // this document, not the whole run.
  try {
    // Uses the resolved model ID, since cfg.Model is empty when the default was taken.
    client = modules::assistant::llmchain::GetEmbeddingLLM(p.BaseURL, p.APIType, model->ID, p.APIKey.Get(),
                                                            kEmbeddingDimension);
  } catch (const lang::Panic& panic) {
    // A panic may carry only text and no error; the text is then turned into one.
    return lang::Fail(panic.Error() ? panic.Error() : lang::NewError(panic.Text()));
  }
  // The factory returns the general model type, so a client that cannot embed is refused here,
  // before any request is sent.
  if (!dynamic_cast<embeddings::EmbedderClient*>(client.get())) {
    lang::error err = lang::Errorf("Model [%s/%s] does not support embeddings", cfg.ModelProvider, cfg.Model);
    LOG_ERROR(err);
    return lang::Fail(err);
  }
  return client;
}

lang::Result<bool> generateChunkEmbeddings(const lang::Context& ctx, llms::Model& client,
                                           std::vector<core::DocumentChunk>& chunks) {
  if (chunks.empty()) return false;
  for (size_t start = 0; start < chunks.size(); start += kChunkBatchSize) {
    // The last batch may be short: 25 chunks give 0 to 10, 10 to 20 and 20 to 25.
    const size_t end = std::min(chunks.size(), start + kChunkBatchSize);
    std::vector<std::string> texts;
    for (size_t i = start; i < end; ++i) texts.push_back(chunks[i].Text);
    auto vectors = Embed(ctx, client, texts);
    if (!vectors) return lang::Fail(lang::Errorf("failed to generated embeddings due to error: %s", vectors.error()));
    // Embed has made sure there is one vector for each text of the batch, so start + k stays
    // within the chunks.
    for (size_t k = 0; k < vectors->size(); ++k) {
      // Chunks before this one already have their new vectors when this fails. The caller has to
      // work on a copy if it wants to undo them.
      if (lang::error err = validateEmbeddingDimension((*vectors)[k], "chunk")) return lang::Fail(err);
      // A new object replaces the old one, so vectors a chunk held in other dimensions are
      // removed, for example 768 values from an earlier model.
      core::Embedding fresh;
      fresh.SetValue((*vectors)[k]);
      chunks[start + k].Embedding = std::move(fresh);
    }
  }
  return true;
}

// The base is initialised before config_, so cfg.MessageField is read before cfg is moved from.
DocumentEmbeddingProcessor::DocumentEmbeddingProcessor(Config cfg, queue::QueueConfigPtr outputQueue)
    : EnrichmentProcessor(std::string(kName), cfg.MessageField, std::move(outputQueue)), config_(std::move(cfg)) {}

EmbeddingOutcome DocumentEmbeddingProcessor::generateEmbedding(const lang::Context& ctx, core::Document& doc) const {
  EmbeddingOutcome out;
  auto client = getEmbedderClient(config_);
  if (!client) {
    out.errors.push_back(client.error());
    return out;
  }
  auto chunks = generateChunkEmbeddings(ctx, **client, doc.Chunks);
  // A chunk error is noted and the insights are still tried.
  if (!chunks) out.errors.push_back(chunks.error());
  // The first test guards the second, which may not read a failed result. A failed walk counts as
  // no update, even if earlier batches were written.
  bool updated = chunks && *chunks;
  if (!doc.AiInsights.Text.empty()) {
    auto vectors = Embed(ctx, **client, {doc.AiInsights.Text});
    if (!vectors) {
      out.errors.push_back(vectors.error());
    } else if (!vectors->empty()) {
      if (lang::error err = validateEmbeddingDimension(vectors->front(), "ai_insights")) {
        out.errors.push_back(err);
      } else {
        // Set on the existing object, so unlike with the chunks, vectors in other dimensions are
        // kept.
        doc.AiInsights.Embedding.SetValue(vectors->front());
        updated = true;
      }
    }
  }
  out.updated = updated;
  return out;
}

lang::Result<EnrichmentProcessor::Handled> DocumentEmbeddingProcessor::handle(core::Document& doc,
                                                                              pipeline::Context& ctx) {
  // A document that is not updated is handed back untouched: vectors written
  // into its chunks before a failure go with this copy.
  core::Document work = doc;
  // Resolved here ahead of getEmbedderClient, which does it again, to tell a missing setting from
  // a failure.
  core::ModelId chosen{config_.ModelProvider, config_.Model};
  if (!modules::llm::ResolveModel("embedding", &chosen)) {
    // A setting missing is no failure of each document: said once, and the
    // documents go on without this step.
    if (!toldNoModel_.exchange(true)) {
      LOG_WARNF(
          "[%s] no embedding model configured: set model_provider/model in pipeline config or configure a default "
          "embedding model in settings; the step is skipped",
          Name());
    }
    return Handled::Skipped;
  }
  EmbeddingOutcome outcome = generateEmbedding(ctx.CancelContext(), work);
  if (!outcome.errors.empty()) {
    // Not logged here: the error goes back to the base class, and logFailure writes the line.
    if (!outcome.updated) return lang::Fail(lang::NewError(ListText(outcome.errors)));
    LOG_ERRORF("processor [%s] failed to generate embeddings for document [%s/%s] _partially_ due to error [%v]",
               Name(), doc.Title, doc.ID, ListText(outcome.errors));
  } else if (outcome.updated) {
    LOG_INFOF("processor [%s] embeddings of document [%s/%s] generated", Name(), doc.Title, doc.ID);
  } else {
    LOG_INFOF("processor [%s] skipped document [%s/%s]", Name(), doc.Title, doc.ID);
  }
  if (!outcome.updated) return Handled::Skipped;
  // If the insights succeeded after a later chunk batch failed, the vectors of the earlier batches
  // are handed over too.
  doc = std::move(work);
  return Handled::Updated;
}

void DocumentEmbeddingProcessor::logFailure(const core::Document& doc, const lang::error& err) const {
  // The error is already a bracketed list when it comes from handle, so the line ends in double
  // brackets.
  LOG_ERRORF("processor [%s] failed to generate embeddings for document [%s/%s] due to error [%v]", Name(), doc.Title,
             doc.ID, err);
}

lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg) {
  Config c;
  if (lang::error err = cfg.Unpack(&c)) {
    LOG_ERROR(err);
    return lang::Fail(lang::Errorf("failed to unpack the configuration of %s processor: %s", kName, err));
  }
  // Set before the constructor runs, which passes the field name on to the base class.
  if (c.MessageField.empty()) c.MessageField = "messages";
  // Resolved while the pipeline is built, so a bad queue setting fails here and not at the first
  // document.
  auto q = ResolveOutputQueue(c.OutputQueue);
  if (!q) return lang::Fail(q.error());
  return std::make_shared<DocumentEmbeddingProcessor>(std::move(c), std::move(*q));
}

void Register() {
  static std::once_flag once;
  // Later calls do nothing, so callers need not know whether the processor is registered already.
  std::call_once(once, [] { pipeline::RegisterProcessorPlugin(kName, New); });
}

}  // namespace plugins::processors::embedding
