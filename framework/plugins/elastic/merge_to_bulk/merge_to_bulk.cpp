/*
 * Turns a batch of queue messages into newline-delimited bulk bodies and produces them to one
 * output queue. The factory checks the settings, labels the queue and acquires the producer, then
 * hands all three to the processor. Each run takes the batch from the pipeline context, fills a
 * pooled buffer with pairs of action line and document, and produces the buffer whenever it passes
 * the size limit or the batch ends. The buffer is local to the run, so concurrent runs share only
 * the settings, the queue config and the producer.
 */
#include "framework/plugins/elastic/merge_to_bulk/merge_to_bulk.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "framework/core/elastic/registry.h"
#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/pipeline/context.h"
#include "framework/plugins/queue/consumer/consumer.h"
#include "framework/core/queue/queue_config.h"
#include "framework/lib/bytepool/pool.h"
#include "framework/modules/elastic/adapter/construction.h"
#include "framework/plugins/elastic/json_indexing/batch_worker.h"

namespace framework::plugins::elastic::merge_to_bulk {

namespace core_elastic = framework::core::elastic;
namespace bytepool = framework::lib::bytepool;
namespace json_indexing = framework::plugins::elastic::json_indexing;
namespace util = framework::core::util;
namespace consumer = framework::plugins::queue::consumer;

DESCRIBE_RECORD(Config, NO_BASES,
                (MessageField, R"(config:"message_field")"),
                (BulkSizeInKb, R"(config:"bulk_size_in_kb,omitempty")"),
                (BulkSizeInMb, R"(config:"bulk_size_in_mb,omitempty")"),
                (Elasticsearch, R"(config:"elasticsearch,omitempty")"),
                (IndexName, R"(config:"index_name")"),
                (TypeName, R"(config:"type_name")"),
                (OutputQueue, R"(config:"output_queue")"));

IndexingMergeToBulkProcessor::IndexingMergeToBulkProcessor(Config cfg, queue::QueueConfigPtr outputQueue,
                                                           queue::ProducerAPIPtr producer)
    : config_(std::move(cfg)), outputQueue_(std::move(outputQueue)), producer_(std::move(producer)) {
  // The kilobyte setting wins whenever it is positive: 1 KB gives 1024 bytes even though the
  // megabyte default of 10 would give 10485760. The cast comes before the multiplication so that
  // the product is computed in 64 bits.
  bulkSizeInByte_ = static_cast<int64_t>(config_.BulkSizeInMb) * 1048576;
  if (config_.BulkSizeInKb > 0) bulkSizeInByte_ = static_cast<int64_t>(config_.BulkSizeInKb) * 1024;
}

// Bodies go out while the loop is still running. If a later one fails, those already produced stay
// in the output queue and the rest of the batch is abandoned by the panic.
lang::error IndexingMergeToBulkProcessor::Process(pipeline::Context* ctx) {
  std::shared_ptr<const std::vector<queue::Message>> messages = consumer::GetMessages(ctx, config_.MessageField);
  if (!messages) {
    // Absent is fine; anything else under the key is a broken chain.
    lang::Value other = ctx->Get(config_.MessageField);
    if (other.IsNull()) return nullptr;
    throw lang::Panic(lang::Errorf("interface conversion: interface {} is %T, not []queue.Message", other));
  }
  if (lang::DebugMode()) LOG_TRACEF("get %v messages from context", messages->size());
  // An empty batch must leave here, because the final flush below is triggered from inside the
  // loop.
  if (messages->empty()) return nullptr;

  bytepool::BufferPtr buf = bytepool::Get("index_merge_main");
  // Handing the buffer back through a cleanup covers the panic path as well as the normal return.
  lang::Cleanup giveBack([&buf] { bytepool::Put("index_merge_main", std::move(buf)); });

  // The action line is the same for the whole batch, so it is formatted once. Both names go
  // through JSONStringContent because they are placed between literal quotes.
  std::string meta;
  if (!config_.TypeName.empty()) {
    meta = lang::Sprintf("{ \"index\" : { \"_index\" : \"%s\", \"_type\" : \"%s\" } }\n",
                         json_indexing::JSONStringContent(config_.IndexName),
                         json_indexing::JSONStringContent(config_.TypeName));
  } else {
    meta = lang::Sprintf("{ \"index\" : { \"_index\" : \"%s\" } }\n", json_indexing::JSONStringContent(config_.IndexName));
  }

  for (size_t i = 0; i < messages->size(); i++) {
    const queue::Message& msg = (*messages)[i];
    buf->WriteString(meta);
    // The batch is shared and read-only: line feeds become spaces on the way in.
    std::string_view data = msg.Data;
    // A bulk body is split on line feeds, so one inside a document would break it in two. Each
    // pass copies the text before the line feed, writes a space and drops both from the view. The
    // length stays the same.
    for (size_t lf = data.find('\n'); lf != std::string_view::npos; lf = data.find('\n')) {
      buf->WriteString(data.substr(0, lf));
      buf->WriteByte(' ');
      data.remove_prefix(lf + 1);
    }
    buf->WriteString(data);
    buf->WriteByte('\n');
    // The size is checked after the message is added, so a body can exceed the limit by part of
    // its last message and a message is never split. A total exactly equal to the limit does not
    // cut. The second condition flushes whatever remains at the last message.
    if (static_cast<int64_t>(buf->Len()) > bulkSizeInByte_ || i + 1 == messages->size()) {
      std::vector<queue::ProduceRequest> requests{{outputQueue_->ID, "", buf->String()}};
      std::vector<queue::ProduceResponse> responses;
      if (lang::error err = producer_->Produce(requests, responses)) {
        throw lang::Panic(lang::Errorf("failed to push message to output queue: %v, %s, offset:%v, size:%v, err:%v",
                                       outputQueue_->Name, outputQueue_->ID, msg.Offset.String(), buf->Len(), err));
      }
      // The reset comes after the failure branch, which still reads the buffer's length for its
      // message.
      buf->Reset();
      if (lang::DebugMode()) LOG_TRACE("clean buffer");
    }
  }
  return nullptr;
}

// An unpacking failure is returned as an error, while missing names, missing metadata and a failed
// producer are thrown as panics.
lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg) {
  Config c;
  if (lang::error err = cfg.Unpack(&c)) {
    return lang::Fail(lang::Errorf("failed to unpack the configuration of merge_to_bulk processor: %w", err));
  }
  if (c.OutputQueue.Name.empty()) throw lang::Panic("name of output_queue can't be nil");
  if (c.IndexName.empty()) throw lang::Panic("index name can't be nil");
  // The type is resolved before the labels are built, so the queue label and the action lines
  // start from the same value.
  if (c.TypeName.empty()) c.TypeName = framework::modules::elastic::adapter::GetClusterDocType(c.Elasticsearch);

  // Extra labels affect only the queue's labels. The action lines are built from the index and
  // type names in the settings.
  util::MapStr labels = json_indexing::OutputQueueLabels("merge_to_bulk", c.IndexName, c.TypeName,
                                                         c.OutputQueue.Labels, c.Elasticsearch);
  if (!core_elastic::GetMetadata(c.Elasticsearch)) {
    throw lang::Panic(lang::Errorf("cluster metadata [%v] not ready", c.Elasticsearch));
  }
  queue::QueueConfigPtr output = queue::AdvancedGetOrInitConfig("", c.OutputQueue.Name, labels);
  // Setting the labels again also covers a queue that was already registered under this name.
  output->ReplaceLabels(labels);
  lang::Result<queue::ProducerAPIPtr> producer = queue::AcquireProducer(output);
  if (!producer) throw lang::Panic(producer.error());
  return std::make_shared<IndexingMergeToBulkProcessor>(std::move(c), std::move(output), std::move(*producer));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { pipeline::RegisterProcessorPlugin("merge_to_bulk", New); });
}

}  // namespace framework::plugins::elastic::merge_to_bulk
