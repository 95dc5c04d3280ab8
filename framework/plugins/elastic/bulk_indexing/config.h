// File: config.h
// The settings of the processor "bulk_indexing", as a pipeline entry gives
// them, with the defaults a new entry starts from:
//
//   - bulk_indexing:
//       num_of_slices: 2
//       document_level_slicing: true
//       queue_selector: {labels: {type: bulk_reshuffle}}
//       bulk: {batch_size_in_docs: 500}
//
// The `consumer` record starts from group "group-001", name "consumer-001"
// and the fetch settings of consumers made on demand; `bulk` from the bulk
// processor's own defaults.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/core/elastic/bulk_processor.h"
#include "framework/core/elastic/config.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/queue/consumer.h"
#include "framework/core/queue/queue_config.h"

namespace framework::plugins::elastic::bulk_indexing {

namespace lang = framework::core::lang;
namespace queue = framework::core::queue;

struct Config {
  Config();

  int NumOfSlices = 1;
  // Slice numbers this processor runs; empty: all of them.
  std::vector<int> Slices;
  bool DocumentLevelSlicing = false;
  int IdleTimeoutInSecond = 5;
  // Labels merged into QueueSelector.Labels at creation.
  lang::Map Queues;
  queue::QueueSelector QueueSelector;
  queue::ConsumerConfig Consumer;
  int MaxWorkers = 10;
  bool DoubleCheckOffsetBeforeBulk = false;
  bool DetectActiveQueue = true;
  bool VerboseBulkResult = false;
  int DetectIntervalInMs = 5000;
  bool ValidateRequest = false;
  bool SkipEmptyQueue = true;
  bool SkipOnMissingInfo = false;
  bool LogBulkError = true;
  framework::core::elastic::BulkProcessorConfig BulkConfig;
  std::string Elasticsearch;
  // Used when the cluster identifier is not a registered cluster.
  std::shared_ptr<framework::core::elastic::ElasticsearchConfig> ElasticsearchConfig;
  // Queues that must have no lag before a worker fetches.
  std::vector<std::string> WaitingAfter;
  int RetryDelayIntervalInMs = 5000;
};
DECLARE_RECORD(Config);

}  // namespace framework::plugins::elastic::bulk_indexing
