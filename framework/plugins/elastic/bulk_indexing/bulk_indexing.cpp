/*
 * Turns selected queues into slice workers on a bounded pool and sums what they report. Process
 * walks the queues once, or starts a detector thread that repeats the walk until the run is
 * canceled; both hand a queue to HandleQueueConfig, which takes the cross-node lock, resolves
 * cluster and host and calls NewBulkWorker. The wait group counts the detector and the submitted
 * tasks, and Process does not return before it is back at zero, because tasks carry a bare pointer
 * to the run context. updateContext adds results under the stats lock, and Process clears those
 * totals before it starts anything.
 */
#include "framework/plugins/elastic/bulk_indexing/bulk_indexing.h"

#include <algorithm>
#include <chrono>

#include "framework/core/elastic/metadata.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/locker/locker.h"
#include "framework/core/pipeline/processors.h"
#include "framework/core/rate/rate.h"
#include "framework/core/util/uuid.h"

namespace framework::plugins::elastic::bulk_indexing {

namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace locker = framework::core::locker;
namespace rate = framework::core::rate;
namespace util = framework::core::util;

namespace {

// The queue's ID is the key inside this bucket, so nodes compete per queue. The test takes the
// same bucket by its text to play another node; both must change together.
constexpr const char* kLockBucket = "queue_handler_singleton";
// Applies to each list on its own and to the whole Process call, not to one result: six messages
// from one worker leave room for four from the next.
constexpr int kContextListLimit = 10;
// Task parameters keep the address of this object, so it has to live at namespace scope rather
// than inside NewBulkWorker.
const lang::NativeType kRunContextType{"*pipeline.Context"};

// The label's text: a text as it is, anything else in its %v form.
std::optional<std::string> LabelText(const lang::Map& labels, std::string_view key) {
  // No value means the label is missing; a label holding an empty text still counts as present. A
  // number goes through %v, so a shard label 0 becomes "0" and can match a routing table key.
  auto it = labels.find(key);
  if (it == labels.end()) return std::nullopt;
  if (it->second.IsString()) return it->second.AsString();
  return lang::Sprintf("%v", it->second);
}

// %v of a queue configuration, read under its lock.
std::string QueueText(const queue::QueueConfigPtr& q) {
  // The borrowed record refers to the local copy, which therefore has to live until Sprintf has
  // returned.
  queue::QueueConfig copy(*q);
  return lang::Sprintf("%v", lang::BorrowRecord(copy));
}

}  // namespace

// ---- wait group ----------------------------------------------------------------

void WaitGroup::Add(int n) {
  // Call this before the thread or task is started. Counted afterwards, a Wait in between could
  // see zero and return while the work is about to begin.
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  // The count is held at 0 because Wait tests for exactly 0: one Done too many would otherwise
  // leave -1 and block a later Wait.
  if (--count_ <= 0) {
    count_ = 0;
    zero_.notify_all();
  }
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

// ---- construction ---------------------------------------------------------------

BulkIndexingProcessor::BulkIndexingProcessor(Config cfg) : config_(std::move(cfg)), id_(util::GetUUID()) {
  // Entries of Queues become selector labels and replace a selector label of the same name.
  for (const auto& [k, v] : config_.Queues) config_.QueueSelector.Labels[k] = v;
  // With 0 slices the loop in NewBulkWorker would never run and no queue would be drained.
  if (config_.NumOfSlices <= 0) config_.NumOfSlices = 1;
  slices_.insert(config_.Slices.begin(), config_.Slices.end());
  // Only a negative value gets the default of 10. A 0 stays, and NewBulkWorker then applies no
  // limit of its own.
  if (config_.MaxWorkers < 0) config_.MaxWorkers = 10;
  if (config_.ElasticsearchConfig) {
    // Set once here rather than at every look-up: workers look it up at once.
    config_.ElasticsearchConfig->Source = "bulk_indexing";
    if (config_.ElasticsearchConfig->ID.empty()) config_.ElasticsearchConfig->ID = config_.ElasticsearchConfig->Name;
  }
  // Computed once here: the record caches it, and workers copy the record.
  bulkSizeInByte_ = config_.BulkConfig.GetBulkSizeInBytes();
  auto pool = pipeline::NewPoolWithTag("bulk_indexing", config_.MaxWorkers);
  if (!pool) throw lang::Panic(pool.error());
  pool_ = *pool;
  bulkBufferPool_ = elastic::NewBulkBufferPool("bulk_indexing_main", 1073741824, 100000);
}

BulkIndexingProcessor::~BulkIndexingProcessor() {
  // The join must come first: members declared after detector_, such as pool_ and bulkStats_, are
  // destroyed before it, so leaving the join to the jthread's own destructor would let the
  // detector use dead members. Nothing is canceled here, so this waits until the detector ends by
  // itself.
  if (detector_.joinable()) detector_.join();
}

lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg) {
  Config c;
  if (cfg) {
    // A null `cfg` skips this and gives a processor with the default settings.
    if (lang::error err = cfg.Unpack(&c)) {
      LOG_ERROR(err);
      return lang::Fail(lang::Errorf("failed to unpack the configuration of bulk_indexing processor: %w", err));
    }
  }
  return pipeline::ProcessorPtr(std::make_shared<BulkIndexingProcessor>(std::move(c)));
}

void RegisterBulkIndexingProcessor() {
  static std::once_flag once;
  std::call_once(once, [] { pipeline::RegisterProcessorPlugin("bulk_indexing", New); });
}

lang::error BulkIndexingProcessor::Release() {
  // The exclusive lock keeps Release out of NewBulkWorker's stretch from the in-flight test to
  // Submit. Once pool_ is null, a later NewBulkWorker gets "this pool has been closed" and throws.
  std::unique_lock lock(lock_);
  if (pool_) {
    // Process has waited for its workers; their threads end here.
    pool_->Shutdown();
    pool_.reset();
  }
  return nullptr;
}

void BulkIndexingProcessor::SetBulkSender(BulkSender sender) {
  std::lock_guard lock(senderMu_);
  sender_ = std::move(sender);
}

std::vector<std::string> BulkIndexingProcessor::InFlightKeys() const {
  std::lock_guard lock(inFlightMu_);
  std::vector<std::string> keys;
  for (const auto& [k, v] : inFlightQueueConfigs_) keys.push_back(k);
  return keys;
}

size_t BulkIndexingProcessor::inFlightCount() const {
  std::lock_guard lock(inFlightMu_);
  return inFlightQueueConfigs_.size();
}

// For 1200 ms the waits are 500, 500 and 200 ms. A shutdown also answers true, and `ms` of 0 or
// less returns at once.
bool BulkIndexingProcessor::pause(pipeline::Context* ctx, int64_t ms) {
  // In steps, so that a shutdown is seen within half a second.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (global::ShuttingDown()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    // The remaining time and the 500 ms differ in type, so std::min needs the common type named.
    const auto step = std::min<std::chrono::nanoseconds>(until - now, std::chrono::milliseconds(500));
    if (ctx->CancelContext().WaitFor(lang::Duration::Nanoseconds(step.count()))) return true;
  }
}

// ---- Process and the detector -----------------------------------------------------

lang::error BulkIndexingProcessor::Process(pipeline::Context* ctx) {
  {
    // Cleared before the first worker starts, so the totals published into `ctx` belong to this
    // call alone.
    std::lock_guard lock(statsLock_);
    bulkStats_ = elastic::BulkResult{};
  }
  const bool debug = lang::DebugMode();
  // Workers already started hold `ctx`: the call waits for them on every
  // way out, also after a failure.
  auto waitAll = [this] {
    // The detector holds a count of its own while it adds workers, so the count cannot touch zero
    // between two of them. The join then collects the thread itself, which has already called
    // Done.
    wg_.Wait();
    if (detector_.joinable()) detector_.join();
  };
  try {
    if (config_.DetectActiveQueue) {
      if (debug) LOG_TRACEF("detector running [%v]", detectorRunning_.load());
      if (!detectorRunning_.load()) {
        if (detector_.joinable()) detector_.join();
        // The flag and the count are set before the thread exists; set by the thread itself,
        // waitAll could run first and find nothing to wait for.
        detectorRunning_ = true;
        wg_.Add(1);
        detector_ = std::jthread([this, ctx] { runDetector(ctx); });
      }
    } else {
      // One pass over the queues known now; a queue registered later waits for the next Process
      // call.
      auto cfgs = queue::GetConfigBySelector(&config_.QueueSelector);
      LOG_DEBUGF("filter queue by:%v, num of queues:%v", config_.QueueSelector.ToString(), cfgs.size());
      for (const auto& v : cfgs) {
        if (debug) LOG_TRACEF("checking queue: %v", QueueText(v));
        HandleQueueConfig(v, ctx);
      }
    }
  } catch (...) {
    // In debug mode the panic goes on to the caller, but only after the workers that use `ctx`
    // have ended. Otherwise it is logged and Process still answers no error. Either way the queues
    // after the one that raised are not handled in this call.
    if (lang::DebugMode()) {
      waitAll();
      throw;
    }
    LOG_ERROR("error in bulk indexing processor,", pipeline::PanicText(lang::CurrentPanic()));
  }
  waitAll();
  LOG_DEBUG("exit bulk indexing processor");
  return nullptr;
}

void BulkIndexingProcessor::runDetector(pipeline::Context* ctx) {
  const bool debug = lang::DebugMode();
  // Declared first so that it runs on each way out, cancellation and panic included. The flag is
  // cleared before Done, so whoever Done releases finds the detector marked as stopped.
  lang::Cleanup exit([this] {
    detectorRunning_ = false;
    LOG_DEBUG("exit detector for active queue");
    wg_.Done();
  });
  // An exception leaving a thread's function would end the program. The guard logs it instead, and
  // the detector then stops rather than going on with the next queue.
  lang::RunGuarded(
      [&] {
        if (debug) LOG_TRACEF("init detector for active queue [%v] ", id_);
        // Drained queues do not end this loop; cancellation, shutdown or a panic does.
        while (!global::ShuttingDown()) {
          if (ctx->IsCanceled()) return;
          if (debug) {
            auto keys = InFlightKeys();
            LOG_TRACEF("inflight queues: %v", keys.size());
            for (const auto& k : keys) LOG_TRACEF("inflight queue:%v", k);
          }
          auto cfgs = queue::GetConfigBySelector(&config_.QueueSelector);
          if (debug) LOG_TRACEF("get %v queues", cfgs.size());
          for (const auto& v : cfgs) {
            if (ctx->IsCanceled()) return;
            // Tested before HandleQueueConfig so that an empty queue does not cost a lock request.
            // HandleQueueConfig tests again under the lock, because the lag may have changed
            // meanwhile.
            if (config_.SkipEmptyQueue && !queue::HasLag(v)) {
              if (debug) LOG_TRACEF("skipping empty queue: %v", v->Name);
              continue;
            }
            if (debug) LOG_TRACEF("detecting new queue: %v", v->Name);
            HandleQueueConfig(v, ctx);
          }
          // An interval of 0 or less starts the next round without a wait.
          if (config_.DetectIntervalInMs > 0 && pause(ctx, config_.DetectIntervalInMs)) return;
        }
      },
      [&](const lang::Panic& p) {
        LOG_ERRORF("pipeline: %v, error in bulk indexing processor, %v", ctx->Config.Name, pipeline::PanicText(p));
      });
}

// ---- one queue -----------------------------------------------------------------------

void BulkIndexingProcessor::HandleQueueConfig(const queue::QueueConfigPtr& v, pipeline::Context* ctx) {
  const bool debug = lang::DebugMode();
  // A failing locker and a lock held elsewhere are treated alike: the queue is left for a later
  // call. This method does not release the lock, also where it returns early below.
  auto held = locker::Hold(kLockBucket, v->ID, global::Env()->GetInstanceID(), lang::Duration::Seconds(60), true);
  if (!held || !*held) {
    LOG_DEBUGF("failed to hold lock for queue:[%v], already hold by somewhere", v->ID);
    return;
  }
  if (config_.SkipEmptyQueue && !queue::HasLag(v)) {
    if (debug) LOG_TRACEF("skip empty queue:[%v]", v->Name);
    return;
  }
  MetadataLookup found = getElasticsearchMetadata(v);
  if (!found.meta) {
    LOG_DEBUGF("metadata for [%v] is nil", found.esClusterID);
    return;
  }
  elastic::ElasticsearchMetadata& meta = *found.meta;
  // One snapshot serves all look-ups below, so a label change on another thread cannot mix the old
  // level with a new node or shard.
  const lang::Map labels = v->LabelsSnapshot();

  // A level that is not a string stays empty here and leads to the active host at the end.
  std::string level;
  if (auto it = labels.find("level"); it != labels.end() && it->second.IsString()) level = it->second.AsString();

  if (level == "node") {
    if (auto nodeID = LabelText(labels, "node_id")) {
      if (auto info = meta.GetNodeInfo(*nodeID)) {
        NewBulkWorker(ctx, v, info->GetHttpPublishHost());
        return;
      }
      LOG_DEBUGF("node info not found: %v", *nodeID);
    } else {
      LOG_DEBUGF("node_id not found: %v", QueueText(v));
    }
    if (config_.SkipOnMissingInfo) return;
  } else if (level == "shard" || level == "partition") {
    if (auto index = LabelText(labels, "index")) {
      elastic::Answer<elastic::RoutingTable> table = meta.GetIndexRoutingTable(*index);
      // A failed routing table ends the attempt even when SkipOnMissingInfo is off; there is no
      // fallback to the active host. The limiter is keyed by the error text, so a repeated failure
      // does not fill the log.
      if (table.err) {
        const std::string text = table.err.Error();
        if (rate::GetRateLimiter("error", text, 1, 1, lang::Duration::Seconds(3))->Allow()) LOG_WARN(table.err);
        return;
      }
      if (auto shard = LabelText(labels, "shard")) {
        if (auto entry = table.value.find(*shard); entry != table.value.end()) {
          for (const elastic::IndexShardRouting& copy : entry->second) {
            // Replicas are passed over, so the worker sends to the node that holds the primary. A
            // primary without a known node ends in a skip, or in the active host when skipping is
            // off.
            if (!copy.Primary) continue;
            if (!copy.Node.empty()) {
              if (auto info = meta.GetNodeInfo(copy.Node)) {
                NewBulkWorker(ctx, v, info->GetHttpPublishHost());
                return;
              }
              LOG_DEBUGF("nodeInfo not found: %v", QueueText(v));
            } else {
              LOG_DEBUGF("nodeID not found: %v", QueueText(v));
            }
            if (config_.SkipOnMissingInfo) return;
          }
        } else {
          LOG_DEBUGF("routing table not found: %v", QueueText(v));
        }
      } else {
        LOG_DEBUGF("shard not found: %v", QueueText(v));
      }
    } else {
      LOG_DEBUGF("index not found: %v", QueueText(v));
    }
    if (config_.SkipOnMissingInfo) return;
  }

  // Reached without a known level, or when the node could not be found and SkipOnMissingInfo is
  // off.
  const std::string host = meta.GetActiveHost();
  if (debug) LOG_TRACEF("random choose node [%v] to consume queue [%v]", host, v->ID);
  NewBulkWorker(ctx, v, host);
}

// The name comes from the queue's label, else from the processor's setting. The metadata is then
// looked up by that name, next built from the registered configuration, and last from the
// processor's own record. When all three fail `meta` stays null, and HandleQueueConfig skips the
// queue.
MetadataLookup BulkIndexingProcessor::getElasticsearchMetadata(const queue::QueueConfigPtr& q) {
  MetadataLookup out;
  if (auto label = LabelText(q->LabelsSnapshot(), "elasticsearch")) {
    out.esClusterID = *label;
  } else {
    out.esClusterID = config_.Elasticsearch;
    if (out.esClusterID.empty()) {
      throw lang::Panic(
          errors::Errorf("get elasticsearch meta data, label [elasticsearch] was not found in: %v", QueueText(q)));
    }
  }
  out.meta = elastic::GetMetadata(out.esClusterID);
  if (!out.meta) {
    std::shared_ptr<elastic::ElasticsearchConfig> cfg = elastic::GetConfigNoPanic(out.esClusterID);
    if (!cfg) cfg = config_.ElasticsearchConfig;
    if (!cfg) return out;
    out.meta = elastic::GetOrInitMetadata(cfg);
  }
  return out;
}

void BulkIndexingProcessor::NewBulkWorker(pipeline::Context* ctx, const queue::QueueConfigPtr& qConfig,
                                          const std::string& host) {
  const bool debug = lang::DebugMode();
  const int64_t bulkSizeInByte = bulkSizeInByte_;
  for (int i = 0; i < config_.NumOfSlices; i++) {
    if (global::ShuttingDown()) break;
    if (debug) LOG_TRACEF("checking slice_id: %v", i);
    // Configured slices outside 0 to NumOfSlices - 1 never match: [1, 3, 4] with four slices
    // starts 1 and 3.
    if (!sliceEnabled(i)) {
      LOG_DEBUGF("skipping slice_id: %v", i);
      continue;
    }
    const std::string key = lang::Sprintf("%v-%v", qConfig->ID, i);
    // The count spans all queues of this processor. It ends the loop instead of skipping one
    // slice, since the remaining slices face the same limit.
    if (config_.MaxWorkers > 0 && inFlightCount() >= static_cast<size_t>(config_.MaxWorkers)) {
      LOG_DEBUGF("reached max num of workers, skip init [%v], slice_id:%v", qConfig->Name, i);
      break;
    }
    // Taken before inFlightMu_, and held until Submit has returned so that Release cannot take the
    // pool away in between. Keep this order of the two locks.
    std::unique_lock lock(lock_);
    {
      std::lock_guard guard(inFlightMu_);
      if (auto it = inFlightQueueConfigs_.find(key); it != inFlightQueueConfigs_.end()) {
        if (debug) {
          LOG_TRACEF("[%v], queue [%v], slice_id:%v has more then one consumer, key:%v,v:%v", host, qConfig->ID, i,
                     key, it->second);
        }
        continue;
      }
    }
    const std::string workerID = util::GetUUID();
    LOG_DEBUGF("starting worker:[%v], queue:[%v], slice_id:%v, host:[%v]", workerID, qConfig->Name, i, host);

    // The handler reads these values back by name and falls back to defaults such as slice 0 of 1,
    // so a renamed key would go unnoticed.
    auto taskCtx = std::make_shared<pipeline::Context>();
    taskCtx->Set("key", key);
    taskCtx->Set("workerID", workerID);
    taskCtx->Set("sliceID", i);
    taskCtx->Set("numOfSlices", config_.NumOfSlices);
    taskCtx->Set("tag", host);
    taskCtx->Set("qConfig", lang::BorrowRecord(*qConfig));
    taskCtx->Set("host", host);
    taskCtx->Set("bulkSizeInByte", bulkSizeInByte);

    pipeline::Task task;
    task.Context = taskCtx;
    // The run context outlives every worker: Process waits for them.
    task.Params = {lang::Value::NativeOf(std::shared_ptr<const void>(std::shared_ptr<void>(), ctx), &kRunContextType)};
    // Runs on a pool thread, where `c` is the task's context and params[0] the run's. Capturing
    // qConfig by value keeps the queue record alive for as long as the task exists.
    task.Handler = [this, qConfig](pipeline::Context* c, const std::vector<lang::Value>& params) {
      auto* runCtx = static_cast<pipeline::Context*>(const_cast<void*>(params.at(0).native_object()));
      NewSlicedBulkWorker(runCtx, c->GetStringOrDefault("key", ""), c->GetStringOrDefault("workerID", ""),
                          static_cast<int>(c->GetIntOrDefault("sliceID", 0)),
                          static_cast<int>(c->GetIntOrDefault("numOfSlices", 1)),
                          c->GetInt64OrDefault("bulkSizeInByte", 0), c->GetStringOrDefault("tag", ""), qConfig,
                          c->GetStringOrDefault("host", ""));
    };
    // Counted before Submit because the task may finish before Submit returns. If Submit fails,
    // the Done below takes the count back; without it Process would wait forever.
    wg_.Add(1);
    lang::error err = pool_ ? pool_->Submit(std::move(task)) : lang::error(errors::New("this pool has been closed"));
    lock.unlock();
    if (err) {
      wg_.Done();
      // The remaining slices are not started; the panic ends in Process's catch or in the
      // detector's handler.
      throw lang::Panic(err);
    }
  }
}

queue::ConsumerConfigPtr BulkIndexingProcessor::getConsumerConfig(const std::string& queueID,
                                                                  const std::string& consumerName, int sliceID,
                                                                  int maxSlices) {
  std::string group = config_.Consumer.Group;
  // Each slice reads the whole queue and needs an offset of its own, hence a group of its own.
  // Group "g", queue "q", slice 2 of 3 gives "g-q-2", or "g-2" in the simple form; a single slice
  // keeps "g". Another pattern would name new consumers, which do not have the offsets committed
  // so far.
  if (maxSlices > 1) {
    group = config_.Consumer.SimpleSlicedGroup ? lang::Sprintf("%v-%v", config_.Consumer.Group, sliceID)
                                               : lang::Sprintf("%v-%v-%v", config_.Consumer.Group, queueID, sliceID);
  }
  // The registry decodes a copy for every caller, so these writes touch an
  // object no other thread sees.
  queue::ConsumerConfigPtr c = queue::GetOrInitConsumerConfig(queueID, group, consumerName);
  // A setting of 0 or less leaves the registered value as it is, so 0 cannot be forced from the
  // configuration.
  const queue::ConsumerConfig& mine = config_.Consumer;
  if (mine.EOFRetryDelayInMs > 0) c->EOFRetryDelayInMs = mine.EOFRetryDelayInMs;
  if (mine.FetchMaxMessages > 0) c->FetchMaxMessages = mine.FetchMaxMessages;
  if (mine.FetchMaxWaitMs > 0) c->FetchMaxWaitMs = mine.FetchMaxWaitMs;
  if (mine.ConsumeTimeoutInSeconds > 0) c->ConsumeTimeoutInSeconds = mine.ConsumeTimeoutInSeconds;
  if (mine.FetchMinBytes > 0) c->FetchMinBytes = mine.FetchMinBytes;
  if (mine.FetchMaxBytes > 0) c->FetchMaxBytes = mine.FetchMaxBytes;
  return c;
}

// ---- results ---------------------------------------------------------------------------

std::vector<std::string> appendStrArr(std::vector<std::string> arr, int limit, const std::vector<std::string>& more) {
  // A limit of 0 or less adds nothing. A list already at or over the limit comes back unchanged,
  // not shortened. One entry, limit 3 and three more give room 2, so the first two are added.
  const size_t cap = limit > 0 ? static_cast<size_t>(limit) : 0;
  if (arr.size() >= cap) return arr;
  const size_t room = cap - arr.size();
  const size_t n = std::min(room, more.size());
  arr.insert(arr.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(n));
  return arr;
}

void BulkIndexingProcessor::updateContext(pipeline::Context* ctx, const elastic::BulkResult* bulkResult) {
  if (bulkResult == nullptr) return;
  // Held through the Set calls as well, so that a worker with older totals cannot overwrite newer
  // ones in `ctx`.
  std::lock_guard lock(statsLock_);
  elastic::BulkSummary& sum = bulkStats_.Summary;
  sum.Failure.Count += bulkResult->Summary.Failure.Count;
  sum.Failure.Size += bulkResult->Summary.Failure.Size;
  sum.Invalid.Count += bulkResult->Summary.Invalid.Count;
  sum.Invalid.Size += bulkResult->Summary.Invalid.Size;
  sum.Success.Count += bulkResult->Summary.Success.Count;
  sum.Success.Size += bulkResult->Summary.Success.Size;
  ctx->Set("bulk_indexing.failure", lang::FromRecord(sum.Failure));
  ctx->Set("bulk_indexing.success", lang::FromRecord(sum.Success));
  ctx->Set("bulk_indexing.invalid", lang::FromRecord(sum.Invalid));

  elastic::BulkDetail& detail = bulkStats_.Detail;
  const elastic::BulkDetail& more = bulkResult->Detail;
  // The list is moved out and the extended one assigned back, which avoids a copy. What came first
  // stays; entries beyond the limit are dropped while the counts above still include them.
  detail.Invalid.Documents = appendStrArr(std::move(detail.Invalid.Documents), kContextListLimit, more.Invalid.Documents);
  detail.Invalid.Reasons = appendStrArr(std::move(detail.Invalid.Reasons), kContextListLimit, more.Invalid.Reasons);
  detail.Failure.Documents = appendStrArr(std::move(detail.Failure.Documents), kContextListLimit, more.Failure.Documents);
  detail.Failure.Reasons = appendStrArr(std::move(detail.Failure.Reasons), kContextListLimit, more.Failure.Reasons);
  bulkStats_.ErrorMsgs = appendStrArr(std::move(bulkStats_.ErrorMsgs), kContextListLimit, bulkResult->ErrorMsgs);

  lang::List msgs;
  for (const auto& m : bulkStats_.ErrorMsgs) msgs.emplace_back(m);
  ctx->Set("bulk_indexing.error_msgs", lang::Value::TypedList(std::move(msgs), lang::Kind::String));
  ctx->Set("bulk_indexing.detail.failure", lang::FromRecord(detail.Failure));
  ctx->Set("bulk_indexing.detail.invalid", lang::FromRecord(detail.Invalid));
}

}  // namespace framework::plugins::elastic::bulk_indexing
