// File: json_indexing.h
// The processor "json_indexing": `worker_size` threads pop raw JSON
// documents off `input_queue`, merge them into bulk requests (one meta line
// per document) and send each batch to the cluster `elasticsearch` with its
// client's Bulk; a batch whose request fails goes to `failure_queue`.
//
//   processor:
//     - json_indexing:
//         input_queue: docs
//         index_name: idx
//         elasticsearch: prod
//         bulk_size_in_kb: 512
//
// Process runs until the pipeline run is canceled.
#pragma once

#include <string>

#include "framework/core/config/config.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/processor.h"
#include "framework/plugins/elastic/json_indexing/batch_worker.h"

namespace framework::plugins::elastic::json_indexing {

namespace config = framework::core::config;
namespace pipeline = framework::core::pipeline;

struct Config : MergeConfig {
  bool CheckAvailable = false;
};
DECLARE_RECORD(Config);

class IndexingMergeProcessor final : public MergeProcessorBase {
 public:
  explicit IndexingMergeProcessor(Config cfg);
  std::string Name() const override { return "json_indexing"; }

 private:
  void Ready(pipeline::Context* ctx) override;
  std::string MetaLine(std::string_view document) override;
  void Send(std::string_view batch) override;

  Config config_;
};

// The constructor registered as "json_indexing". Panics "input_queue can't be nil".
lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg);

// Registers "json_indexing" (once per process).
void Register();

}  // namespace framework::plugins::elastic::json_indexing
