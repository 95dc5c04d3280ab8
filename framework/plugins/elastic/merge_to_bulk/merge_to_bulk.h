// File: merge_to_bulk.h
// The processor "merge_to_bulk": turns the batch of queue messages that an
// earlier processor of the chain put into the context (the consumer puts it
// under "messages") into bulk request bodies, one index operation per
// message, and produces the bodies, cut by size, to the labelled
// `output_queue`, from which the bulk indexing processor delivers them.
//
//   processor:
//     - consumer:
//         queue_selector: {keys: [docs]}
//         processor:
//           - merge_to_bulk:
//               index_name: idx
//               elasticsearch: prod
//               output_queue: {name: bulk_requests}
//
// Process may run on several threads at once; the producer is shared.
#pragma once

#include <cstdint>
#include <string>

#include "framework/core/config/config.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/queue/consumer.h"
#include "framework/plugins/elastic/json_indexing/output_queue.h"

namespace framework::plugins::elastic::merge_to_bulk {

namespace lang = framework::core::lang;
namespace config = framework::core::config;
namespace pipeline = framework::core::pipeline;
namespace queue = framework::core::queue;

struct Config {
  std::string MessageField = "messages";
  int BulkSizeInKb = 0;
  int BulkSizeInMb = 10;
  std::string Elasticsearch;
  std::string IndexName;
  std::string TypeName;
  framework::plugins::elastic::json_indexing::OutputQueueConfig OutputQueue;
};
DECLARE_RECORD(Config);

class IndexingMergeToBulkProcessor final : public pipeline::Processor {
 public:
  IndexingMergeToBulkProcessor(Config cfg, queue::QueueConfigPtr outputQueue, queue::ProducerAPIPtr producer);
  std::string Name() const override { return "merge_to_bulk"; }
  // Produces the batch under `message_field`; a production failure is raised
  // ("failed to push message to output queue: ..."). Always returns none.
  lang::error Process(pipeline::Context* ctx) override;

 private:
  Config config_;
  queue::QueueConfigPtr outputQueue_;
  queue::ProducerAPIPtr producer_;
  int64_t bulkSizeInByte_ = 0;
};

// The constructor registered as "merge_to_bulk". Panics "name of
// output_queue can't be nil", "index name can't be nil", "cluster metadata
// [%v] not ready"; a failed producer acquisition is raised.
lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg);

// Registers "merge_to_bulk" (once per process).
void Register();

}  // namespace framework::plugins::elastic::merge_to_bulk
