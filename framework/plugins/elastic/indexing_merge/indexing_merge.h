// File: indexing_merge.h
// The processor "indexing_merge": `worker_size` threads pop raw JSON
// documents off `input_queue`, merge them into bulk request bodies (action
// `write_op_type`, optional "_id" from the dotted `key_field`) and push each
// body as one message to the labelled `output_queue`, from which the bulk
// indexing processor delivers it. A body that cannot be pushed goes to
// `failure_queue`.
//
//   processor:
//     - indexing_merge:
//         input_queue: docs
//         index_name: idx
//         elasticsearch: prod
//         key_field: user.id
//         output_queue: {name: bulk_requests, label: {tag: a}}
//
// Process runs until the pipeline run is canceled.
#pragma once

#include <string>

#include "framework/core/config/config.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/queue/queue_config.h"
#include "framework/plugins/elastic/json_indexing/batch_worker.h"
#include "framework/plugins/elastic/json_indexing/output_queue.h"

namespace framework::plugins::elastic::indexing_merge {

namespace lang = framework::core::lang;
namespace config = framework::core::config;
namespace pipeline = framework::core::pipeline;
namespace json_indexing = framework::plugins::elastic::json_indexing;

struct Config : json_indexing::MergeConfig {
  std::string WriteOpType;
  std::string KeyField;
  json_indexing::OutputQueueConfig OutputQueue;
};
DECLARE_RECORD(Config);

class IndexingMergeProcessor final : public json_indexing::MergeProcessorBase {
 public:
  IndexingMergeProcessor(Config cfg, framework::core::queue::QueueConfigPtr outputQueue);
  std::string Name() const override { return "indexing_merge"; }

 private:
  void Ready(pipeline::Context* ctx) override;
  std::string MetaLine(std::string_view document) override;
  void Send(std::string_view batch) override;

  Config config_;
  framework::core::queue::QueueConfigPtr outputQueue_;
};

// The constructor registered as "indexing_merge". Panics "input_queue can't
// be nil", "name of output_queue can't be nil", "index name can't be nil".
// Labels and registers the output queue.
lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg);

// Registers "indexing_merge" (once per process).
void Register();

}  // namespace framework::plugins::elastic::indexing_merge
