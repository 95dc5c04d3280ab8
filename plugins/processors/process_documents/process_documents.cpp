/*
 * Routes each document of a batch through the pipeline its datasource or the application selects,
 * and forwards the result to an output queue. Datasources, definitions and built chains are kept
 * for the length of one batch, so documents with the same settings share them. A document whose
 * fingerprint matches its indexed result skips the pipeline. Pipeline trouble never holds a
 * document back: it goes on marked as not processed. What does end the batch is a result that
 * cannot be encoded or pushed.
 */
#include "plugins/processors/process_documents/process_documents.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/users.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/pipeline/processors.h"
#include "framework/core/util/json.h"
#include "modules/common/app_config.h"
#include "plugins/processors/process_documents/reuse.h"
#include "plugins/processors/sub_pipeline.h"

namespace plugins::processors::process_documents {

DESCRIBE_RECORD(Config, BASES(processors::ProcessorConfig));

namespace {

namespace util = framework::core::util;

constexpr std::string_view kName = "process_documents";

}  // namespace

ProcessDocumentsProcessor::ProcessDocumentsProcessor(Config cfg, queue::QueueConfigPtr outputQueue)
    : config_(std::move(cfg)), outputQueue_(std::move(outputQueue)) {}

lang::error ProcessDocumentsProcessor::Process(pipeline::Context* ctx) {
  auto messages = ReadMessages(ctx, config_.MessageField, kName);
  if (!messages) return nullptr;
  Lookups lookups;
  // An owner's rights (local folders it may read) are read once per batch.
  core::AdministratorMemo owners;
  // The batch's documents, parsed once; their indexed copies (for reuse)
  // are read with one search.
  std::vector<std::optional<core::Document>> docs(messages->size());
  std::vector<std::string> ids;
  for (size_t i = 0; i < messages->size(); ++i) {
    core::Document doc;
    if (lang::error err = util::FromJSONBytes((*messages)[i].Data, doc)) {
      LOG_ERRORF("processor [%s] failed to deserialize document: %v", kName, err);
      // The slot in `docs` stays empty, which later tells processMessage to forward the raw bytes
      // unchanged.
      continue;
    }
    // A document without a datasource never gets as far as the reuse check, so its indexed copy is
    // not requested. The identifier must be taken before the move below empties the document.
    if (!doc.ID.empty() && !doc.Source.ID.empty()) ids.push_back(doc.ID);
    docs[i] = std::move(doc);
  }
  lookups.indexed = ReadIndexedDocuments(ids);
  for (size_t i = 0; i < messages->size(); ++i) {
    if (lang::error err = processMessage((*messages)[i], docs[i], lookups)) {
      LOG_ERRORF("processor [%s] failed to process message %d: %v", kName, i, err);
      // The remaining messages are not tried: if index 2 of 5 fails, 3 and 4 stay untouched.
      return err;
    }
  }
  return nullptr;
}

// Returns the pipeline's name, or "" for none. With "a" on the datasource and "b" as the
// application's default, the answer is "a" while the datasource's processing is enabled and "b"
// when it is disabled or names no pipeline. An unknown datasource gets "", not the default.
std::string ProcessDocumentsProcessor::choosePipeline(const core::Document& doc, Lookups& lookups) const {
  const std::string& id = doc.Source.ID;
  auto it = lookups.datasources.find(id);
  if (it == lookups.datasources.end()) {
    auto [record, err] = ReadStored<core::DataSource>(id);
    // A failed read is remembered as well, so a missing datasource costs one read per batch.
    it = lookups.datasources.emplace(id, Lookups::Datasource{std::move(record), std::move(err)}).first;
  }
  const Lookups::Datasource& ds = it->second;
  if (!ds.record) {
    LOG_DEBUGF("processor [%s] datasource [%s] not found (err=%v), passing through", kName, id, ds.err);
    return {};
  }
  const core::ProcessingConfig& own = ds.record->DocumentProcessingConfig;
  if (own.Enabled && !own.Pipeline.empty()) return own.Pipeline;
  auto settings = modules::common::AppConfig();
  if (settings->DocumentProcessing) return settings->DocumentProcessing->DefaultPipelineForDocument;
  return {};
}

// Chains live as long as the batch, so they are released here, also when Process returns early.
// Entries whose chain was never built or failed to build are skipped.
ProcessDocumentsProcessor::Lookups::~Lookups() {
  for (auto& [name, def] : pipelines) {
    if (def.chain) def.chain->Release();
  }
}

// Returns false when there is no chain to run, and true once the chain has run, even if it failed;
// the failure is then in `err`, next to whatever messages came out.
bool ProcessDocumentsProcessor::runPipeline(const std::string& name, Lookups::Pipeline& def,
                                            const queue::Message& msg,
                                            std::shared_ptr<const std::vector<queue::Message>>& out,
                                            lang::error& err) const {
  if (!def.built) {
    // Set before the attempt, so a broken definition is tried and logged once. Three documents
    // that name it cause one error line, and all three go on as not processed.
    def.built = true;
    auto trees = def.record->GetProcessorsConfig();
    if (!trees) {
      LOG_ERRORF("processor [%s] failed to build processor configs for pipeline [%s]: %v", kName, name, trees.error());
      return false;
    }
    // A constructor that raises is a failure of this pipeline's documents,
    // not of the batch.
    auto chain = BuildChain(*trees);
    if (!chain) {
      LOG_ERRORF("processor [%s] failed to instantiate pipeline [%s]: %v", kName, name, chain.error());
      return false;
    }
    def.chain = std::move(*chain);
  }
  if (!def.chain) return false;
  ChainRun run = RunChainOnMessage(*def.chain, *def.record, config_.MessageField, msg);
  out = std::move(run.messages);
  err = std::move(run.err);
  return true;
}

lang::error ProcessDocumentsProcessor::processMessage(const queue::Message& msg,
                                                      const std::optional<core::Document>& parsed,
                                                      Lookups& lookups) const {
  // Bytes that did not parse as a document carry no flag to set, so they are forwarded as they
  // came.
  if (!parsed) return passthrough(msg);
  const core::Document& doc = *parsed;
  const std::string name = doc.Source.ID.empty() ? std::string() : choosePipeline(doc, lookups);
  if (name.empty()) return pushWithProcessed(msg.Data, false);

  auto it = lookups.pipelines.find(name);
  if (it == lookups.pipelines.end()) {
    // As with datasources, a missing definition is kept as an empty entry and not read again in
    // this batch.
    auto [record, err] = ReadStored<pipeline::PipelineConfigV2>(name);
    it = lookups.pipelines.emplace(name, Lookups::Pipeline{std::move(record), std::move(err), std::nullopt, false}).first;
  }
  Lookups::Pipeline& def = it->second;
  if (!def.record) {
    LOG_WARNF("processor [%s] pipeline [%s] not found (err=%v), passing through", kName, name, def.err);
    return pushWithProcessed(msg.Data, false);
  }

  // An unchanged document under unchanged settings: its last full result
  // goes on again and no step (no model) runs.
  const std::string fingerprint = EnrichmentFingerprint(msg.Data, name, *def.record);
  if (std::optional<std::string> again = ReusableResult(Find(lookups.indexed, doc.ID), fingerprint)) {
    LOG_DEBUGF("processor [%s] document [%s] is unchanged, its processed result is reused", kName, doc.ID);
    // The stored result is sent as it is, without passing through pushWithProcessed, so its flag
    // and fingerprint stay as they were.
    return outputQueue_ ? PushWithRetry(outputQueue_, *again) : nullptr;
  }

  std::shared_ptr<const std::vector<queue::Message>> out;
  lang::error runErr;
  if (!runPipeline(name, def, msg, out, runErr)) return pushWithProcessed(msg.Data, false);
  if (runErr) {
    LOG_ERRORF("processor [%s] pipeline [%s] returned error: %v — forwarding whatever was enriched", kName, name,
               runErr);
  }
  if (!out || out->empty()) {
    LOG_WARNF("processor [%s] sub-pipeline [%s] produced no output, passing through original", kName, name);
    return pushWithProcessed(msg.Data, false);
  }
  // A run may yield several messages. They share one outcome and one fingerprint, and the first
  // failed push stops the rest.
  for (const queue::Message& enriched : *out) {
    if (lang::error err = pushWithProcessed(enriched.Data, !runErr, fingerprint)) {
      LOG_ERRORF("processor [%s] failed to push enriched document to output queue: %v", kName, err);
      return err;
    }
  }
  return nullptr;
}

// Without an output queue there is nothing to do, and the call succeeds; pushWithProcessed treats
// that case alike.
lang::error ProcessDocumentsProcessor::passthrough(const queue::Message& msg) const {
  if (!outputQueue_) return nullptr;
  return PushWithRetry(outputQueue_, msg.Data);
}

// Stamps the outcome on the document and pushes it. Callers that skipped the pipeline pass false
// and no fingerprint.
lang::error ProcessDocumentsProcessor::pushWithProcessed(const std::string& data, bool processed,
                                                         const std::string& fingerprint) const {
  if (!outputQueue_) return nullptr;
  core::Document doc;
  if (util::FromJSONBytes(data, doc)) return PushWithRetry(outputQueue_, data);
  // A run without an error is not enough: a document on which a step recorded a processing error
  // still counts as not processed.
  doc.Processed = processed && !HasProcessingError(doc);
  // Only a whole result may be reused.
  if (doc.Processed && !fingerprint.empty()) {
    doc.Metadata[std::string(kEnrichmentFingerprintKey)] = lang::Value(fingerprint);
  } else {
    // The data may carry a fingerprint from an earlier full run. Left in place, it could make this
    // incomplete result look reusable later.
    doc.Metadata.erase(std::string(kEnrichmentFingerprintKey));
  }
  lang::Result<std::string> bytes = lang::json::Encode(doc);
  if (!bytes) return bytes.error();
  if (lang::error err = PushWithRetry(outputQueue_, *bytes)) return err;
  // Comes after the push, so a document that never reached the queue is not noted as sent.
  if (doc.Processed && !fingerprint.empty()) NoteSent(doc.ID);
  return nullptr;
}

lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg) {
  Config c;
  if (lang::error err = cfg.Unpack(&c)) {
    return lang::Fail(lang::Errorf("failed to unpack config of %s processor: %s", kName, err));
  }
  if (c.MessageField.empty()) c.MessageField = "messages";
  auto q = ResolveOutputQueue(c.OutputQueue);
  // An output queue that cannot be resolved fails the construction, so the problem shows before
  // any document is taken.
  if (!q) return lang::Fail(q.error());
  return std::make_shared<ProcessDocumentsProcessor>(std::move(c), std::move(*q));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { pipeline::RegisterProcessorPlugin(kName, New); });
}

}  // namespace plugins::processors::process_documents
