// File: consumer.h
// The processor "consumer": drains the queues its selector picks. For each
// queue it runs one slice worker per slice on the pool tagged "consumer";
// each worker fetches batches through its own queue consumer, hands every
// batch to the processor chain configured under `processor`, and commits the
// consumer's offset only after the chain succeeded, so delivery is at least
// once. A detector thread re-selects the queues and restarts workers that
// ended, until the pipeline run is canceled or nothing was handed on for a
// while.
//
//   processor:
//     - consumer:
//         queue_selector: {labels: {type: docs}}
//         num_of_slices: 2
//         processor:
//           - echo: {message: batch}
//
// Processors of the inner chain find their batch on their context (see
// GetMessages and the other getters below): the messages under
// `message_field` ("messages"), the queue name under `queue_name_field`
// ("queue_name"), the queue and consumer definitions under "QUEUE_CONFIG"
// and "CONSUMER_CONFIG". A processor of the chain reports a failure by
// raising it or returning it; the batch is then not committed and is read
// again by the slice's next worker.
//
// Threads: Process runs on the pipeline's thread and returns only after its
// detector and every worker it started have ended, also after a failure;
// the detector has its own thread; the workers run on the pool's threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/pipeline/processors.h"
#include "framework/core/queue/consumer.h"
#include "framework/core/queue/queue_config.h"

namespace framework::core::pipeline {
class Context;
class Pool;
}  // namespace framework::core::pipeline

namespace framework::plugins::queue::consumer {

namespace lang = framework::core::lang;
namespace config = framework::core::config;
namespace pipeline = framework::core::pipeline;
namespace core_queue = framework::core::queue;

inline constexpr const char* kLockBucket = "queue_consumer_handler_singleton";
inline constexpr const char* kQueueConfigKey = "QUEUE_CONFIG";
inline constexpr const char* kConsumerConfigKey = "CONSUMER_CONFIG";

struct Config {
  int NumOfSlices = 1;
  std::vector<int> Slices;
  int IdleTimeoutInSeconds = 5;
  lang::Map Queues;
  core_queue::QueueSelector Selector;
  core_queue::ConsumerConfig Consumer;
  int MaxWorkers = 10;
  bool DetectActiveQueue = true;
  int DetectIntervalInMs = 5000;
  int QuitDetectAfterIdleInMs = 30000;
  std::vector<lang::Map> Processor;
  bool SkipEmptyQueue = false;
  bool QuitOnEOFQueue = true;
  bool QuitNeedTag = false;
  std::string QuitNeedTagName;
  std::string QueueNameField = "queue_name";
  std::string MessageField = "messages";
  std::vector<std::string> WaitingAfter;
  bool AutoCommitOffset = true;

  Config();
};
DECLARE_RECORD(Config);

class QueueConsumerProcessor final : public pipeline::Processor, public pipeline::Releaser {
 public:
  // Use New.
  QueueConsumerProcessor(std::unique_ptr<Config> cfg, pipeline::Processors chain, std::shared_ptr<pipeline::Pool> pool);
  ~QueueConsumerProcessor() override;
  QueueConsumerProcessor(const QueueConsumerProcessor&) = delete;
  QueueConsumerProcessor& operator=(const QueueConsumerProcessor&) = delete;

  std::string Name() const override { return "consumer"; }
  // Consumes the selected queues until the detector (if any) and every
  // worker have ended. Failures are logged; returns no error.
  lang::error Process(pipeline::Context* ctx) override;
  // Starts the missing slice workers of one queue. "all slices failed for
  // queue [%v], skip" once `ctx` counts as many failed workers of the queue
  // as it has slices. Submission failures are raised.
  lang::error HandleQueueConfig(const core_queue::QueueConfigPtr& q, pipeline::Context* ctx);
  // The body of one slice worker, on a pool thread, with its own context.
  void NewSlicedWorker(pipeline::Context* workerCtx, const core_queue::QueueConfigPtr& q, const std::string& workerID,
                       int slice, int numOfSlices, pipeline::Context* parent);
  // Closes the worker pool (later submissions fail) and releases the chain.
  lang::error Release() override;

  const Config& config() const { return *cfg_; }
  // Worker keys ("<queue id>-<slice>") of the workers running now.
  std::vector<std::string> InFlight() const;
  // The consumer group of a slice's worker.
  std::string GroupOf(const core_queue::QueueConfig& q, int slice) const;

 private:
  void detect(pipeline::Context* ctx);
  void addWorker();
  void workerDone();
  size_t inFlightCount() const;

  std::unique_ptr<Config> cfg_;
  std::set<int> enabledSlices_;
  pipeline::Processors chain_;
  std::shared_ptr<pipeline::Pool> pool_;
  const std::string id_;

  // Counts the detector and every submitted worker.
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int64_t wg_ = 0;

  mutable std::mutex inFlightMu_;
  std::map<std::string, std::string> inFlight_;
  std::mutex handleMu_;
  std::atomic<bool> detectorRunning_{false};
  std::jthread detector_;
};

// Builds the processor from its entry. An entry that does not unpack fails
// with "failed to unpack the configuration of consumer processor: %w"; a
// missing or empty `processor` list, or a chain or pool that cannot be made,
// is raised (throws lang::Panic).
lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg);

// The batch under `key` of a chain's context, in fetch order; null when the
// context holds none.
std::shared_ptr<const std::vector<core_queue::Message>> GetMessages(pipeline::Context* ctx,
                                                                    std::string_view key = "messages");
// The definitions handed on with the batch; null when absent.
core_queue::QueueConfigPtr GetQueueConfig(pipeline::Context* ctx);
core_queue::ConsumerConfigPtr GetConsumerConfig(pipeline::Context* ctx);
// The value a chain receives for a batch (what GetMessages reads back).
lang::Value MessagesValue(std::shared_ptr<const std::vector<core_queue::Message>> messages);

// Registers the processor "consumer".
void Register();

}  // namespace framework::plugins::queue::consumer
