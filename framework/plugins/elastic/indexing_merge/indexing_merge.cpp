/*
 * Turns single documents into bulk action lines for a fixed index and pushes finished batches to
 * an output queue instead of sending them to the cluster. New validates the configuration, fills
 * in defaults and registers the output queue before it builds the processor. Ready, MetaLine and
 * Send supply the steps specific to this processor on top of MergeProcessorBase.
 */
#include "framework/plugins/elastic/indexing_merge/indexing_merge.h"

#include "framework/core/elastic/registry.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/queue/backend.h"
#include "framework/core/stats/stats.h"
#include "framework/core/util/mapstr.h"

namespace framework::plugins::elastic::indexing_merge {

namespace core_elastic = framework::core::elastic;
namespace queue = framework::core::queue;
namespace stats = framework::core::stats;
namespace util = framework::core::util;
using json_indexing::JSONStringContent;

DESCRIBE_RECORD(Config, BASES(json_indexing::MergeConfig),
                (WriteOpType, R"(config:"write_op_type")"),
                (KeyField, R"(config:"key_field")"),
                (OutputQueue, R"(config:"output_queue")"));

IndexingMergeProcessor::IndexingMergeProcessor(Config cfg, queue::QueueConfigPtr outputQueue)
    : MergeProcessorBase(config_, {"index_merge_main", "index_merge_docs", "indexing merge panic: %v"}),
      config_(std::move(cfg)),
      outputQueue_(std::move(outputQueue)) {}

// Panics while the cluster's metadata is absent, so ResolveType runs only once it is there.
void IndexingMergeProcessor::Ready(pipeline::Context*) {
  const std::string& id = config_.Elasticsearch;
  if (!core_elastic::GetMetadata(id)) throw lang::Panic(lang::Errorf("cluster metadata [%v] not ready", id));
  ResolveType();
}

// Builds the action line that goes with one document. With index "logs", no type, key_field "id"
// and the document {"id":"a1"}, the line is { "index" : { "_index" : "logs"  , "_id":"a1" } }.
std::string IndexingMergeProcessor::MetaLine(std::string_view document) {
  const std::string type = CurrentType();
  if (config_.IndexName.empty()) throw lang::Panic("index name is empty");
  std::string idPart;
  if (!config_.KeyField.empty()) {
    lang::Result<lang::Value> doc = lang::json::Parse(document);
    if (!doc) throw lang::Panic(doc.error());
    // Valid JSON such as an array or a number parses without error but has no fields to look the
    // key up in.
    if (!doc->IsMapLike()) throw lang::Panic(lang::Errorf("json: cannot unmarshal %T into Go value of type util.MapStr", *doc));
    util::MapStr fields(doc->MapHandle());
    lang::Result<lang::Value> key = fields.GetValue(config_.KeyField);
    // A failed key lookup raises a panic; the document is not given a line without an id.
    if (!key) throw lang::Panic(key.error());
    // The fragment carries its own leading comma, so an empty idPart leaves both templates below
    // valid JSON.
    idPart = lang::Sprintf(", \"_id\":\"%v\"", JSONStringContent(lang::Sprint(*key)));
  }
  const std::string action = config_.WriteOpType.empty() ? std::string("index") : config_.WriteOpType;
  if (!type.empty()) {
    return lang::Sprintf("{ \"%s\" : { \"_index\" : \"%s\", \"_type\" : \"%s\" %v } }\n", JSONStringContent(action),
                         JSONStringContent(config_.IndexName), JSONStringContent(type), idPart);
  }
  return lang::Sprintf("{ \"%s\" : { \"_index\" : \"%s\"  %v } }\n", JSONStringContent(action),
                       JSONStringContent(config_.IndexName), idPart);
}

// A failed push does not throw: it is logged and counted, and the whole batch goes to the failure
// queue.
void IndexingMergeProcessor::Send(std::string_view batch) {
  if (lang::error err = queue::Push(outputQueue_, batch)) {
    LOG_ERRORF("failed to push %v bytes to output queue [%v]: %v", batch.size(), outputQueue_->Name, err);
    stats::Increment("json_indexing", {"error"});
    json_indexing::PushToFailureQueue(config_.FailureQueue, batch);
  }
}

// An unpack error comes back as a failed result, while a missing required setting raises a panic,
// so callers have to handle both.
lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg) {
  Config c;
  if (lang::error err = cfg.Unpack(&c)) {
    return lang::Fail(lang::Errorf("failed to unpack the configuration of indexing_merge processor: %w", err));
  }
  if (c.InputQueue.empty()) throw lang::Panic("input_queue can't be nil");
  if (c.OutputQueue.Name.empty()) throw lang::Panic("name of output_queue can't be nil");
  if (c.IndexName.empty()) throw lang::Panic("index name can't be nil");
  // An input queue "docs" gets the failure queue "docs_failure" unless one is configured.
  if (c.FailureQueue.empty()) c.FailureQueue = c.InputQueue + "_failure";

  util::MapStr labels = json_indexing::OutputQueueLabels("indexing_merge", c.IndexName, c.TypeName,
                                                         c.OutputQueue.Labels, c.Elasticsearch);
  queue::QueueConfigPtr output = queue::GetOrInitConfig(c.OutputQueue.Name);
  // Labels are set before the registration below, so the queue is registered with them.
  output->ReplaceLabels(labels);
  queue::RegisterConfig(output);
  // The moves come last because the steps above still read c and output.
  return std::make_shared<IndexingMergeProcessor>(std::move(c), std::move(output));
}

void Register() {
  // Repeated or concurrent calls register the plugin once.
  static std::once_flag once;
  std::call_once(once, [] { pipeline::RegisterProcessorPlugin("indexing_merge", New); });
}

}  // namespace framework::plugins::elastic::indexing_merge
