#include "plugins/processors/process_documents/process_documents.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/facade.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/processors.h"
#include "framework/core/util/json.h"
#include "framework/plugins/queue/consumer/consumer.h"
#include "modules/common/app_config.h"

namespace plugins::processors::process_documents {

DESCRIBE_RECORD(Config, BASES(processors::ProcessorConfig));

namespace {

namespace consumer = framework::plugins::queue::consumer;
namespace orm = framework::core::orm;
namespace util = framework::core::util;

constexpr std::string_view kName = "process_documents";

// Background reads: no user, and scope 2 keeps ownership and tenant rules out.
orm::ContextRef StoreContext() {
  orm::ContextRef ctx = orm::NewContext();
  ctx->DirectReadAccess().PermissionScope(2);
  return ctx;
}

// The record by identifier; a missing one is an error of its own when the
// store gave none.
template <class T>
std::pair<std::shared_ptr<const T>, lang::error> Read(const std::string& id) {
  auto record = std::make_shared<T>();
  record->ID = id;
  auto found = orm::GetV2(StoreContext(), record.get());
  if (!found) return {nullptr, found.error()};
  if (!*found) return {nullptr, nullptr};
  return {std::move(record), nullptr};
}

}  // namespace

ProcessDocumentsProcessor::ProcessDocumentsProcessor(Config cfg, queue::QueueConfigPtr outputQueue)
    : config_(std::move(cfg)), outputQueue_(std::move(outputQueue)) {}

lang::error ProcessDocumentsProcessor::Process(pipeline::Context* ctx) {
  auto messages = ReadMessages(ctx, config_.MessageField, kName);
  if (!messages) return nullptr;
  Lookups lookups;
  for (size_t i = 0; i < messages->size(); ++i) {
    if (lang::error err = processMessage((*messages)[i], lookups)) {
      LOG_ERRORF("processor [%s] failed to process message %d: %v", kName, i, err);
      return err;
    }
  }
  return nullptr;
}

std::string ProcessDocumentsProcessor::choosePipeline(const core::Document& doc, Lookups& lookups) const {
  const std::string& id = doc.Source.ID;
  auto it = lookups.datasources.find(id);
  if (it == lookups.datasources.end()) {
    auto [record, err] = Read<core::DataSource>(id);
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

bool ProcessDocumentsProcessor::runPipeline(const std::string& name, const pipeline::PipelineConfigV2& def,
                                            const queue::Message& msg,
                                            std::shared_ptr<const std::vector<queue::Message>>& out,
                                            lang::error& err) const {
  auto trees = def.GetProcessorsConfig();
  if (!trees) {
    LOG_ERRORF("processor [%s] failed to build processor configs for pipeline [%s]: %v", kName, name, trees.error());
    return false;
  }
  // A constructor that raises is this document's failure, not the batch's.
  std::optional<pipeline::Processors> chain;
  lang::error buildErr;
  lang::RunGuarded(
      [&] {
        auto built = pipeline::NewPipeline(*trees);
        if (built) chain = std::move(*built);
        else buildErr = built.error();
      },
      [&](const lang::Panic& p) { buildErr = p.Error() ? p.Error() : lang::NewError(p.Text()); });
  if (!chain) {
    LOG_ERRORF("processor [%s] failed to instantiate pipeline [%s]: %v", kName, name, buildErr);
    return false;
  }
  std::shared_ptr<pipeline::Context> sub = pipeline::AcquireContext(def);
  sub->Set(config_.MessageField,
           consumer::MessagesValue(std::make_shared<const std::vector<queue::Message>>(1, msg)));
  sub->Started();
  struct Cleanup {
    pipeline::Processors& chain;
    pipeline::Context* ctx;
    ~Cleanup() {
      chain.Release();
      pipeline::ReleaseContext(ctx);
    }
  } cleanup{*chain, sub.get()};
  err = chain->Process(sub.get());
  // The chain turns a processor's panic into a failed context.
  if (!err && sub->IsFailed()) err = sub->ExitError();
  out = consumer::GetMessages(sub.get(), config_.MessageField);
  return true;
}

lang::error ProcessDocumentsProcessor::processMessage(const queue::Message& msg, Lookups& lookups) const {
  core::Document doc;
  if (lang::error err = util::FromJSONBytes(msg.Data, doc)) {
    LOG_ERRORF("processor [%s] failed to deserialize document: %v", kName, err);
    return passthrough(msg);
  }
  const std::string name = doc.Source.ID.empty() ? std::string() : choosePipeline(doc, lookups);
  if (name.empty()) return pushWithProcessed(msg.Data, false);

  auto it = lookups.pipelines.find(name);
  if (it == lookups.pipelines.end()) {
    auto [record, err] = Read<pipeline::PipelineConfigV2>(name);
    it = lookups.pipelines.emplace(name, Lookups::Pipeline{std::move(record), std::move(err)}).first;
  }
  const Lookups::Pipeline& def = it->second;
  if (!def.record) {
    LOG_WARNF("processor [%s] pipeline [%s] not found (err=%v), passing through", kName, name, def.err);
    return pushWithProcessed(msg.Data, false);
  }

  std::shared_ptr<const std::vector<queue::Message>> out;
  lang::error runErr;
  if (!runPipeline(name, *def.record, msg, out, runErr)) return pushWithProcessed(msg.Data, false);
  if (runErr) {
    LOG_ERRORF("processor [%s] pipeline [%s] returned error: %v — forwarding whatever was enriched", kName, name,
               runErr);
  }
  if (!out || out->empty()) {
    LOG_WARNF("processor [%s] sub-pipeline [%s] produced no output, passing through original", kName, name);
    return pushWithProcessed(msg.Data, false);
  }
  for (const queue::Message& enriched : *out) {
    if (lang::error err = pushWithProcessed(enriched.Data, !runErr)) {
      LOG_ERRORF("processor [%s] failed to push enriched document to output queue: %v", kName, err);
      return err;
    }
  }
  return nullptr;
}

lang::error ProcessDocumentsProcessor::passthrough(const queue::Message& msg) const {
  if (!outputQueue_) return nullptr;
  return PushWithRetry(outputQueue_, msg.Data);
}

lang::error ProcessDocumentsProcessor::pushWithProcessed(const std::string& data, bool processed) const {
  if (!outputQueue_) return nullptr;
  core::Document doc;
  if (util::FromJSONBytes(data, doc)) return PushWithRetry(outputQueue_, data);
  doc.Processed = processed;
  lang::Result<std::string> bytes = lang::json::Encode(doc);
  if (!bytes) return bytes.error();
  return PushWithRetry(outputQueue_, *bytes);
}

lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg) {
  Config c;
  if (lang::error err = cfg.Unpack(&c)) {
    return lang::Fail(lang::Errorf("failed to unpack config of %s processor: %s", kName, err));
  }
  if (c.MessageField.empty()) c.MessageField = "messages";
  auto q = ResolveOutputQueue(c.OutputQueue);
  if (!q) return lang::Fail(q.error());
  return std::make_shared<ProcessDocumentsProcessor>(std::move(c), std::move(*q));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { pipeline::RegisterProcessorPlugin(kName, New); });
}

}  // namespace plugins::processors::process_documents
