// File: bulk_indexing.h
// The processor "bulk_indexing": drains queues of bulk request lines into
// the search engine. It selects queues (queue_selector), picks for each the
// cluster (label "elasticsearch", else `elasticsearch`) and the host (labels
// "level", "node_id", "index", "shard"), and runs one sliced bulk worker per
// slice on its pool "bulk_indexing". A worker buffers its slice's messages
// (or documents), submits the buffer through a bulk processor when it grows
// beyond the byte or document limit or has idled, and commits its
// consumer's offset after each submission it may continue from, so
// delivery is at least once.
//
//   bulk_indexing::RegisterBulkIndexingProcessor();   // at start-up
//   // pipeline entry: - bulk_indexing: {num_of_slices: 2, ...}
//
// Threads: Process runs on the pipeline's thread and returns only once the
// detector thread and every worker it started have ended. Workers publish
// their bulk results into the pipeline context under the stats lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/elastic/bulk_buffer.h"
#include "framework/core/elastic/bulk_processor.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/pool.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/queue/consumer.h"
#include "framework/core/queue/queue_config.h"
#include "framework/plugins/elastic/bulk_indexing/config.h"

namespace framework::core::elastic {
class ElasticsearchMetadata;
}

namespace framework::plugins::elastic::bulk_indexing {

namespace elastic = framework::core::elastic;
namespace pipeline = framework::core::pipeline;
namespace config = framework::core::config;

// Sends one bulk request: the bulk processor's Bulk, unless a test puts
// another function in its place.
using BulkSender = std::function<elastic::BulkOutcome(const lang::Context& ctx, const std::string& tag,
                                                      elastic::ElasticsearchMetadata& meta, const std::string& host,
                                                      elastic::BulkBuffer* buffer)>;

// The cluster a queue goes to; `meta` is null when it is not known.
struct MetadataLookup {
  std::string esClusterID;
  std::shared_ptr<elastic::ElasticsearchMetadata> meta;
};

// Counts running threads; Wait returns once the count is back at zero.
class WaitGroup {
 public:
  void Add(int n);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

class BulkIndexingProcessor final : public pipeline::Processor, public pipeline::Releaser {
 public:
  // Throws lang::Panic when the worker pool cannot be made.
  explicit BulkIndexingProcessor(Config cfg);
  ~BulkIndexingProcessor() override;
  BulkIndexingProcessor(const BulkIndexingProcessor&) = delete;
  BulkIndexingProcessor& operator=(const BulkIndexingProcessor&) = delete;

  std::string Name() const override { return "bulk_indexing"; }
  // Drains the selected queues; returns when the detector (if any) and
  // every worker have ended, also after a failure it caught. Always none.
  lang::error Process(pipeline::Context* ctx) override;
  // Releases the worker pool; later submissions fail. Always none.
  lang::error Release() override;

  // Takes the queue's cross-node lock, picks the cluster and host and starts
  // the queue's missing slice workers.
  void HandleQueueConfig(const queue::QueueConfigPtr& qConfig, pipeline::Context* ctx);
  // Throws "get elasticsearch meta data, label [elasticsearch] was not
  // found in: %v" when neither the label nor `elasticsearch` names a cluster.
  MetadataLookup getElasticsearchMetadata(const queue::QueueConfigPtr& qConfig);
  // Starts the slices of the queue that have no worker, all sending to `host`.
  void NewBulkWorker(pipeline::Context* ctx, const queue::QueueConfigPtr& qConfig, const std::string& host);
  // The registered consumer of one slice, with this processor's fetch
  // settings (those above 0) written into it.
  queue::ConsumerConfigPtr getConsumerConfig(const std::string& queueID, const std::string& consumerName, int sliceID,
                                             int maxSlices);
  // Adds one result to the totals of the current Process call and publishes
  // them into `ctx`; nothing for a null result.
  void updateContext(pipeline::Context* ctx, const elastic::BulkResult* bulkResult);

  // One slice worker's whole life (on a pool thread); failures are handled
  // by its exit steps.
  void NewSlicedBulkWorker(pipeline::Context* ctx, const std::string& key, const std::string& workerID, int sliceID,
                           int maxSlices, int64_t bulkSizeInByte, const std::string& tag,
                           const queue::QueueConfigPtr& qConfig, std::string host);

  struct SubmitResult {
    bool Continue = false;
    lang::error Err;
    int Status = 0;  // the HTTP status of the engine's last answer, 0 for none
  };
  // Sends the buffer as one bulk request and publishes its result.
  SubmitResult submitBulkRequest(pipeline::Context* ctx, const queue::QueueConfigPtr& qConfig, const std::string& tag,
                                 const std::string& esClusterID, elastic::ElasticsearchMetadata* meta,
                                 elastic::BulkBuffer* buffer, const std::string& host,
                                 elastic::BulkProcessor* bulkProcessor);

  const Config& config() const { return config_; }
  // The worker keys ("<queue id>-<slice>") in flight.
  std::vector<std::string> InFlightKeys() const;
  // Replaces the engine for every later submission (tests).
  void SetBulkSender(BulkSender sender);

 private:
  friend class SlicedWorker;

  void runDetector(pipeline::Context* ctx);
  bool sliceEnabled(int slice) const { return slices_.empty() || slices_.contains(slice); }
  size_t inFlightCount() const;
  // Waits up to `ms` milliseconds; true when `ctx` was canceled meanwhile.
  static bool pause(pipeline::Context* ctx, int64_t ms);

  Config config_;
  std::set<int> slices_;
  const std::string id_;
  int64_t bulkSizeInByte_ = 0;

  WaitGroup wg_;
  mutable std::mutex inFlightMu_;
  std::map<std::string, std::string> inFlightQueueConfigs_;
  std::atomic<bool> detectorRunning_{false};
  std::jthread detector_;

  std::shared_mutex lock_;  // NewBulkWorker's in-flight test and submission
  std::shared_ptr<pipeline::Pool> pool_;

  std::mutex statsLock_;
  elastic::BulkResult bulkStats_;

  std::shared_ptr<elastic::BulkBufferPool> bulkBufferPool_;

  mutable std::mutex senderMu_;
  BulkSender sender_;
};

// Builds the processor from its pipeline entry; an entry that does not
// unpack gives an error wrapping the unpacking error.
lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg);

// The list extended by the first of `more`, never beyond `limit` entries.
std::vector<std::string> appendStrArr(std::vector<std::string> arr, int limit, const std::vector<std::string>& more);

// Registers "bulk_indexing" with the processor registry (once).
void RegisterBulkIndexingProcessor();

}  // namespace framework::plugins::elastic::bulk_indexing
