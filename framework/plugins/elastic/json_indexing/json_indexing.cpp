/*
 * Supplies the sink that sends merged batches straight to a cluster. The shared worker loop calls
 * Ready once per worker, MetaLine for each document and Send for each finished batch. Ready has to
 * come first, because it checks the cluster and fills in the type that MetaLine reads. A refused
 * batch ends in the failure queue, whose name New derives from the input queue when it is not set.
 */
#include "framework/plugins/elastic/json_indexing/json_indexing.h"

#include <mutex>

#include "framework/core/elastic/registry.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/stats/stats.h"

namespace framework::plugins::elastic::json_indexing {

namespace core_elastic = framework::core::elastic;
namespace stats = framework::core::stats;

DESCRIBE_RECORD(Config, BASES(MergeConfig), (CheckAvailable, R"(config:"check_available")"));

// Bases are built before members, so the base can just keep the reference to config_ here; reading
// settings in its constructor would be too early.
IndexingMergeProcessor::IndexingMergeProcessor(Config cfg)
    : MergeProcessorBase(config_, {"json_indexing_bulk_request_batch", "json_indexing_bulk_request_docs",
                                   "json indexing panic: %v"}),
      config_(std::move(cfg)) {}

void IndexingMergeProcessor::Ready(pipeline::Context*) {
  const std::string& id = config_.Elasticsearch;
  // The result is unused; the call is there to fail early for an unknown cluster, with the
  // client's own message.
  core_elastic::GetClient(id);
  std::shared_ptr<core_elastic::ElasticsearchMetadata> meta = core_elastic::GetMetadata(id);
  if (!meta) throw lang::Panic(lang::Errorf("cluster metadata [%v] not ready", id));
  if (config_.CheckAvailable) {
    int checks = 0;
    while (true) {
      meta = core_elastic::GetMetadata(id);
      if (!meta) throw lang::Panic(lang::Errorf("cluster metadata [%v] not ready", id));
      if (meta->IsAvailable()) break;
      // Five failed checks are each followed by a one second sleep and the sixth panics, so a
      // worker gives up after about 5 seconds.
      if (++checks > 5) throw lang::Panic(lang::Errorf("cluster [%v] is not available", id));
      LOG_TRACEF("%v is not available, recheck now", meta->Config->Name);
      lang::Sleep(lang::Duration::Seconds(1));
    }
  }
  ResolveType();
}

std::string IndexingMergeProcessor::MetaLine(std::string_view) {
  const std::string& index = config_.IndexName;
  const std::string type = CurrentType();
  // The panic makes the worker loop park the document and end.
  if (index.empty()) throw lang::Panic("index name is empty");
  if (!type.empty()) {
    return lang::Sprintf("{ \"index\" : { \"_index\" : \"%s\", \"_type\" : \"%s\" } }\n", JSONStringContent(index),
                         JSONStringContent(type));
  }
  return lang::Sprintf("{ \"index\" : { \"_index\" : \"%s\" } }\n", JSONStringContent(index));
}

void IndexingMergeProcessor::Send(std::string_view batch) {
  core_elastic::Answer<std::shared_ptr<framework::core::util::http::Result>> answer =
      core_elastic::GetClient(config_.Elasticsearch)->Bulk(std::string(batch));
  // The engine's filtered answer to a refused request can be "{}" as well,
  // so the status decides too: a refused batch must not count as indexed.
  if (!answer.err && answer.value && answer.value->StatusCode >= 300) {
    answer.err = lang::Errorf("bulk request failed, status code: %v", answer.value->StatusCode);
  }
  if (answer.err) {
    // The answer may carry no value, and the log gets at most 200 bytes of the body.
    std::string body = answer.value ? answer.value->Body.substr(0, 200) : std::string();
    LOG_ERRORF("error on bulk indexing: %v, %s", answer.err, body);
    stats::Increment("json_indexing", {"error"});
    // Parks the complete bulk body with its meta lines, whereas a document refused by MetaLine is
    // parked raw, so this queue can hold both forms.
    PushToFailureQueue(config_.FailureQueue, batch);
  }
  LOG_TRACE("clean buffer, and execute bulk insert");
}

// Unpack errors are returned, but a missing input queue panics. That check comes before the
// default name is derived: "docs" gives "docs_failure".
lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg) {
  Config c;
  if (lang::error err = cfg.Unpack(&c)) {
    return lang::Fail(lang::Errorf("failed to unpack the configuration of json_indexing processor: %w", err));
  }
  if (c.InputQueue.empty()) throw lang::Panic("input_queue can't be nil");
  if (c.FailureQueue.empty()) c.FailureQueue = c.InputQueue + "_failure";
  return std::make_shared<IndexingMergeProcessor>(std::move(c));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { pipeline::RegisterProcessorPlugin("json_indexing", New); });
}

}  // namespace framework::plugins::elastic::json_indexing
