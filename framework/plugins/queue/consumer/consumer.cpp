/*
 * Reads queues in batches and runs a chain of processors on each batch, storing the read offset
 * only after the chain succeeded. Process selects the queues, once or again and again from a
 * detector thread, and HandleQueueConfig submits one pool task per slice, each running
 * NewSlicedWorker. The count wg_ covers the detector and every submitted worker; Process and the
 * destructor wait for it to reach zero, since those threads use this object and the caller's
 * context. The map inFlight_ names the worker active on each queue slice and keeps a second one
 * from being started for it.
 */
#include "framework/plugins/queue/consumer/consumer.h"

#include <chrono>
#include <optional>

#include "framework/core/env/env.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/locker/locker.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/pool.h"
#include "framework/core/util/uuid.h"

namespace framework::plugins::queue::consumer {

namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace locker = framework::core::locker;
namespace util = framework::core::util;

// These keys are the spelling users have in their pipeline files, "quite_detect_after_idle_in_ms"
// included, so they must not change. The value of detect_interval is in milliseconds.
DESCRIBE_RECORD(Config, NO_BASES,
  (NumOfSlices,             R"(config:"num_of_slices")"),
  (Slices,                  R"(config:"slices")"),
  (IdleTimeoutInSeconds,    R"(config:"idle_timeout_in_seconds")"),
  (Queues,                  R"(config:"queues")"),
  (Selector,                R"(config:"queue_selector")"),
  (Consumer,                R"(config:"consumer")"),
  (MaxWorkers,              R"(config:"max_worker_size")"),
  (DetectActiveQueue,       R"(config:"detect_active_queue")"),
  (DetectIntervalInMs,      R"(config:"detect_interval")"),
  (QuitDetectAfterIdleInMs, R"(config:"quite_detect_after_idle_in_ms")"),
  (Processor,               R"(config:"processor")"),
  (SkipEmptyQueue,          R"(config:"skip_empty_queue")"),
  (QuitOnEOFQueue,          R"(config:"quit_on_eof_queue")"),
  (QuitNeedTag,             R"(config:"quit_need_tag")"),
  (QuitNeedTagName,         R"(config:"quit_need_tag_name")"),
  (QueueNameField,          R"(config:"queue_name_field")"),
  (MessageField,            R"(config:"message_field")"),
  (WaitingAfter,            R"(config:"waiting_after")"),
  (AutoCommitOffset,        R"(config:"auto_commit_offset")"));

namespace {

using Clock = std::chrono::steady_clock;

// A value is recognised by the address of these objects, not by their text. The casts in the
// getters at the end of the file are valid only because a value carrying the address was built
// with the matching type.
const lang::NativeType kMessagesType{"[]queue.Message"};
const lang::NativeType kQueueConfigType{"*queue.QueueConfig"};
const lang::NativeType kConsumerConfigType{"*queue.ConsumerConfig"};

std::string NodeID() {
  auto env = global::Env();
  auto cfg = env ? env->GetSystemConfig() : nullptr;
  return cfg ? cfg->NodeConfig.ID : std::string();
}

// Compares the whole text, so an end-of-data error wrapped in further words does not match and is
// raised as a real failure.
bool EndOfData(const lang::error& err) {
  const std::string text = err.Error();
  return text == "EOF" || text == "unexpected EOF";
}

// The text of a raised failure as the logs show it.
std::string FailureText(const lang::Panic& p) { return pipeline::PanicText(p); }

// Whether a pipeline context says its run should end.
bool Ended(pipeline::Context* ctx) { return ctx && (ctx->IsFailed() || ctx->IsCanceled()); }

// Sleeps `d`, less when the run of `ctx` is canceled first.
void Pause(pipeline::Context* ctx, lang::Duration d) {
  if (ctx) {
    (void)ctx->CancelContext().WaitFor(d);
  } else {
    std::this_thread::sleep_for(std::chrono::nanoseconds(d.Nanoseconds()));
  }
}

}  // namespace

// Defaults for an entry that leaves these keys out; New unpacks the entry over them. The largest
// fetch is 20 * 1024 * 1024 bytes, and up to 500 messages are read at a time.
Config::Config() {
  Consumer.Group = "group-001";
  Consumer.Name = "consumer-001";
  Consumer.FetchMinBytes = 1;
  Consumer.FetchMaxBytes = 20971520;
  Consumer.FetchMaxMessages = 500;
  Consumer.FetchMaxWaitMs = 10000;
  Consumer.ConsumeTimeoutInSeconds = 60;
  Consumer.EOFRetryDelayInMs = 500;
}

QueueConsumerProcessor::QueueConsumerProcessor(std::unique_ptr<Config> cfg, pipeline::Processors chain,
                                               std::shared_ptr<pipeline::Pool> pool)
    : cfg_(std::move(cfg)), chain_(std::move(chain)), pool_(std::move(pool)), id_(util::GetUUID()) {
  // An empty set means no restriction: HandleQueueConfig then starts every slice.
  enabledSlices_.insert(cfg_->Slices.begin(), cfg_->Slices.end());
}

QueueConsumerProcessor::~QueueConsumerProcessor() {
  // Workers and the detector use this object: outlive them.
  std::unique_lock lock(wgMu_);
  wgCv_.wait(lock, [this] { return wg_ == 0; });
  lock.unlock();
  if (detector_.joinable()) detector_.join();
}

// Each slice needs a group of its own, because offsets are stored per consumer and the slices
// advance independently. For group g, queue id q and slice 2 the name is g without slicing, g-2
// with the simple form, and g-q-2 otherwise.
std::string QueueConsumerProcessor::GroupOf(const core_queue::QueueConfig& q, int slice) const {
  if (cfg_->NumOfSlices < 2) return cfg_->Consumer.Group;
  if (cfg_->Consumer.SimpleSlicedGroup) return lang::Sprintf("%v-%v", cfg_->Consumer.Group, slice);
  return lang::Sprintf("%v-%v-%v", cfg_->Consumer.Group, q.ID, slice);
}

// Returns a copy of the keys, each the queue id and the slice joined by a dash, so the caller can
// go through them without the lock.
std::vector<std::string> QueueConsumerProcessor::InFlight() const {
  std::lock_guard lock(inFlightMu_);
  std::vector<std::string> keys;
  for (const auto& [key, worker] : inFlight_) keys.push_back(key);
  return keys;
}

size_t QueueConsumerProcessor::inFlightCount() const {
  std::lock_guard lock(inFlightMu_);
  return inFlight_.size();
}

// Has to run before the thread or task is started; counted later, a waiting Process could see zero
// while work is about to begin.
void QueueConsumerProcessor::addWorker() {
  std::lock_guard lock(wgMu_);
  ++wg_;
}

// Notifies while holding the lock, so a waiter cannot see zero and let the object be destroyed
// before the notification is finished.
void QueueConsumerProcessor::workerDone() {
  std::lock_guard lock(wgMu_);
  if (--wg_ == 0) wgCv_.notify_all();
}

// Failures of the queue selection are logged rather than returned, except in debug mode, where
// they are raised. Outside debug mode the result is therefore none even if queues could not be
// handled.
lang::error QueueConsumerProcessor::Process(pipeline::Context* ctx) {
  auto body = [&] {
    if (cfg_->DetectActiveQueue) {
      LOG_TRACEF("detector running [%v]", detectorRunning_.load());
      // The exchange lets only one caller start a detector; a call that finds the flag set goes
      // straight to the wait below.
      if (!detectorRunning_.exchange(true)) {
        addWorker();
        try {
          // The previous detector has cleared its flag and is ending.
          if (detector_.joinable()) detector_.join();
          detector_ = std::jthread([this, ctx] { detect(ctx); });
        } catch (...) {
          // The detector may not have started. Leaving the count raised would make the wait for
          // zero endless, and leaving the flag set would keep later calls from starting a
          // detector.
          detectorRunning_ = false;
          workerDone();
          throw;
        }
      }
    } else {
      std::vector<core_queue::QueueConfigPtr> queues = core_queue::GetConfigBySelector(&cfg_->Selector);
      LOG_DEBUGF("filter queue by:%v, num of queues:%v", cfg_->Selector.ToString(), queues.size());
      for (const core_queue::QueueConfigPtr& q : queues) {
        LOG_TRACEF("checking queue: %v", q->Name);
        // An error here ends the pass, so the queues after this one are not handled in this run.
        if (lang::error err = HandleQueueConfig(q, ctx)) throw lang::Panic(err);
      }
    }
  };
  try {
    body();
  } catch (...) {
    lang::Panic p = lang::CurrentPanic();
    if (lang::DebugMode()) throw;
    LOG_ERROR("error in consumer processor,", FailureText(p));
  }
  // The workers run on this processor (and on the context the pipeline
  // hands in): return only once every one of them has ended.
  {
    std::unique_lock lock(wgMu_);
    wgCv_.wait(lock, [this] { return wg_ == 0; });
  }
  // The detector lowers the count shortly before its thread function returns, so a count of zero
  // does not yet mean that the thread has ended.
  if (detector_.joinable()) detector_.join();
  LOG_DEBUG("exit consumer processor");
  return nullptr;
}

// Goes over the selected queues until the run is canceled or nothing has been handed on for the
// configured time. Queues are selected anew on each pass, which is how queues created later are
// found.
void QueueConsumerProcessor::detect(pipeline::Context* ctx) {
  auto body = [&] {
    LOG_TRACEF("init detector for active queue [%v] ", id_);
    Clock::time_point lastHandOn = Clock::now();
    while (!ctx->IsCanceled()) {
      LOG_TRACEF("inflight queues: %v", inFlightCount());
      if (lang::DebugMode()) {
        for (const std::string& key : InFlight()) LOG_TRACEF("inflight queue:%v", key);
      }
      for (const core_queue::QueueConfigPtr& q : core_queue::GetConfigBySelector(&cfg_->Selector)) {
        if (ctx->IsCanceled()) return;
        if (cfg_->SkipEmptyQueue && !core_queue::HasLag(q)) continue;
        LOG_TRACEF("detecting new queue: %v", q->Name);
        if (lang::error err = HandleQueueConfig(q, ctx)) throw lang::Panic(err);
        // Renewed for every queue handed on, even if HandleQueueConfig starts no new worker for
        // it. Idle time therefore builds up only while the selector finds nothing or every queue
        // is skipped as empty.
        lastHandOn = Clock::now();
      }
      if (cfg_->DetectIntervalInMs > 0) Pause(ctx, lang::Duration::Milliseconds(cfg_->DetectIntervalInMs));
      // The pause above counts as idle time: with an interval of 5000 and a limit of 3000, a
      // single pause already exceeds the limit. The detector still stays until no worker is in
      // flight.
      if (Clock::now() - lastHandOn > std::chrono::milliseconds(cfg_->QuitDetectAfterIdleInMs)) {
        LOG_TRACEF("quite detect after idle for %v ms", cfg_->QuitDetectAfterIdleInMs);
        if (inFlightCount() == 0) {
          LOG_DEBUGF("quite detect after idle for %v ms, inflight: %v", cfg_->QuitDetectAfterIdleInMs, 0);
          return;
        }
      }
    }
  };
  try {
    body();
  } catch (...) {
    lang::Panic p = lang::CurrentPanic();
    LOG_ERROR("error in queue processor,", FailureText(p));
    if (lang::DebugMode()) {
      detectorRunning_ = false;
      workerDone();
      throw;
    }
  }
  // Cleared before the count is lowered. In the other order Process could return and be called
  // again while the flag is still set, and that run would have no detector.
  detectorRunning_ = false;
  LOG_DEBUG("exit detector for active queue");
  workerDone();
}

// Starts the missing workers of one queue and returns without waiting for them. A queue whose lock
// cannot be had is left alone without an error, since another node may be serving it.
lang::error QueueConsumerProcessor::HandleQueueConfig(const core_queue::QueueConfigPtr& q, pipeline::Context* ctx) {
  LOG_TRACEF("handle queue config:%v ", q->Name);
  auto held = locker::Hold(kLockBucket, q->ID, NodeID(), lang::Duration::Seconds(60), true);
  if (!held || !*held) {
    LOG_DEBUGF("failed to hold lock for queue:[%v], already hold by somewhere", q->ID);
    return nullptr;
  }
  const std::string failedKey = q->ID + "FAILED_SLICES";
  const int64_t failed = ctx->Stats(failedKey);
  // Failed workers of this queue add to the counter kept in the caller's context. With one slice,
  // a single failure is enough to refuse the queue, and both callers raise the returned error.
  if (failed >= cfg_->NumOfSlices) {
    LOG_DEBUGF("all slices failed for queue [%v], skip", q->Name);
    return errors::Errorf("all slices failed for queue [%v], skip", q->Name);
  }
  for (int i = 0; i < cfg_->NumOfSlices; ++i) {
    if (lang::DebugMode()) LOG_TRACEF("checking slice_id: %v", i);
    if (!enabledSlices_.empty() && !enabledSlices_.contains(i)) {
      LOG_DEBUGF("skipping slice_id: %v", i);
      continue;
    }
    const std::string key = lang::Sprintf("%v-%v", q->ID, i);
    // A limit of 0 means none here. The count covers all queues, and a worker enters the map
    // itself once it has passed its lag test, so tasks still waiting in the pool are not in it.
    if (cfg_->MaxWorkers > 0 && inFlightCount() >= static_cast<size_t>(cfg_->MaxWorkers)) {
      LOG_DEBUGF("reached max num of workers, skip init [%v], slice_id:%v", q->Name, i);
      break;
    }
    std::lock_guard lock(handleMu_);
    {
      std::lock_guard inFlightLock(inFlightMu_);
      // The slice already has a worker, which is normal when the detector comes by again; the
      // other slices are still checked.
      if (auto it = inFlight_.find(key); it != inFlight_.end()) {
        LOG_DEBUGF("queue [%v], slice_id:%v has more then one consumer, key:%v,v:%v", q->ID, i, key, it->second);
        continue;
      }
    }
    const std::string workerID = util::GetUUID();
    LOG_DEBUGF("starting worker:[%v], queue:[%v], slice_id:%v", workerID, q->ID, i);
    addWorker();
    // A context per worker: failing or canceling one slice is marked here and not on the context
    // shared by all of them.
    auto workerCtx = std::make_shared<pipeline::Context>();
    workerCtx->ResetContext();
    pipeline::Task task;
    task.Context = workerCtx;
    const int slices = cfg_->NumOfSlices;
    task.Handler = [this, q, workerID, i, slices, ctx, failedKey](pipeline::Context* wctx,
                                                                  const std::vector<lang::Value>&) {
      // Declared first so that it runs last, also when the worker raises. The counter below is
      // written to the caller's context, which has to stay alive until the count drops.
      lang::Cleanup done([this] { workerDone(); });
      NewSlicedWorker(wctx, q, workerID, i, slices, ctx);
      if (wctx->IsFailed() || wctx->HasError()) ctx->Increment(failedKey, 1);
    };
    // The task will not run, so its cleanup cannot lower the count; it is done here before
    // raising.
    if (lang::error err = pool_->Submit(std::move(task))) {
      workerDone();
      throw lang::Panic(err);
    }
  }
  return nullptr;
}

// The whole life of one slice's worker: prepare the consumer, read and process in cycles that each
// end in a commit, then take the exit steps whatever the outcome. A raise inside the run is caught
// and kept, so the consumer is released and the map entry removed on the normal paths and after
// failures alike.
void QueueConsumerProcessor::NewSlicedWorker(pipeline::Context* workerCtx, const core_queue::QueueConfigPtr& q,
                                             const std::string& workerID, int slice, int numOfSlices,
                                             pipeline::Context* parent) {
  const std::string key = lang::Sprintf("%v-%v", q->ID, slice);
  if (lang::DebugMode()) LOG_DEBUGF("new slice_worker: %v, %v, %v, %v", key, workerID, slice, q->ID);
  const Config& cfg = *cfg_;
  bool placed = false;   // past the lag test: the exit steps apply
  core_queue::ConsumerConfigPtr c;
  core_queue::ConsumerAPIPtr consumer;
  bool acquireTried = false;
  core_queue::Offset committed, current;

  auto releaseConsumer = [&] {
    // A worker turned away by another owner holds no consumer and releases nothing.
    if (acquireTried && consumer) (void)core_queue::ReleaseConsumer(q, c, consumer);
    acquireTried = false;
  };

  auto run = [&] {
    c = core_queue::GetOrInitConsumerConfig(q->ID, GroupOf(*q, slice), cfg.Consumer.Name);
    // Only positive settings are carried over, so a 0 in the entry leaves the value the consumer
    // configuration already has.
    if (cfg.Consumer.EOFRetryDelayInMs > 0) c->EOFRetryDelayInMs = cfg.Consumer.EOFRetryDelayInMs;
    if (cfg.Consumer.FetchMaxMessages > 0) c->FetchMaxMessages = cfg.Consumer.FetchMaxMessages;
    if (cfg.Consumer.FetchMaxWaitMs > 0) c->FetchMaxWaitMs = cfg.Consumer.FetchMaxWaitMs;
    if (cfg.Consumer.ConsumeTimeoutInSeconds > 0) c->ConsumeTimeoutInSeconds = cfg.Consumer.ConsumeTimeoutInSeconds;
    if (cfg.Consumer.FetchMinBytes > 0) c->FetchMinBytes = cfg.Consumer.FetchMinBytes;
    if (cfg.Consumer.FetchMaxBytes > 0) c->FetchMaxBytes = cfg.Consumer.FetchMaxBytes;

    // Leaves before anything is placed or acquired, so an empty queue costs neither a map entry
    // nor a consumer.
    if (cfg.SkipEmptyQueue && !core_queue::ConsumerHasLag(q, c)) {
      if (lang::DebugMode()) LOG_TRACEF("skip empty queue:[%v]", q->Name);
      return;
    }
    placed = true;
    {
      std::lock_guard lock(inFlightMu_);
      inFlight_[key] = workerID;
    }
    LOG_TRACEF("place slice_worker lock, queue [%v], slice_id:%v, key:%v,v:%v", q->Name, slice, key, workerID);

    const auto idle = std::chrono::seconds(cfg.IdleTimeoutInSeconds);
    Clock::time_point lastCommit = Clock::now();
    // The stored offset and the offset processed so far start out equal. Commits happen only when
    // they differ, so a worker that moved nowhere writes nothing.
    committed = core_queue::GetOffset(q, c).value_or(core_queue::Offset{});
    current = committed;
    if (lang::DebugMode()) LOG_DEBUGF("slice_worker, get init offset: %v for consumer:%v,%v", &current, q->ID, c->Key());

    acquireTried = true;
    auto acquired = core_queue::AcquireConsumer(q, c, workerID);
    if (!acquired) {
      // Another owner is a normal state and not a failure: the worker ends quietly and does not
      // add to the failed slices.
      if (lang::Is(acquired.error(), core_queue::ErrConsumerContended())) {
        if (lang::DebugMode()) {
          LOG_INFOF("other consumer already owning this topic, queue:%v-%v, slice_id:%v, skipping...", q->Name, q->ID,
                    slice);
        }
        return;
      }
      throw lang::Panic(acquired.error());
    }
    consumer = *acquired;
    if (!consumer) throw lang::Panic(errors::Errorf("no consumer for queue [%v]", q->Name));
    core_queue::Context readCtx;

    for (;;) {  // a read cycle
      bool empty = false;
      bool newCycle = false;
      for (;;) {
        // Leaves the reading loop but not the worker, so batches already processed still get their
        // commit below before it returns.
        if (global::ShuttingDown() || Ended(workerCtx) || Ended(parent)) break;
        // The named queues must be drained before this one is read. One with messages left causes
        // a wait of up to 5 seconds and a fresh start, which checks all of them again.
        for (const std::string& name : cfg.WaitingAfter) {
          core_queue::QueueConfigPtr other = core_queue::GetOrInitConfig(name);
          const bool lag = core_queue::HasLag(other);
          if (lang::DebugMode()) LOG_DEBUGF("slice_worker, check queue lag: [%v] for [%v], %v", name, q->Name, lag);
          if (lag) {
            LOG_WARNF("slice_worker, %v has pending messages to consume, cleanup it first", name);
            Pause(parent, lang::Duration::Seconds(5));
            newCycle = true;
            break;
          }
        }
        if (newCycle) break;
        if (lang::DebugMode()) {
          LOG_TRACEF("slice_worker, worker:[%v] start consume queue:[%v][%v] offset:%v", workerID, q->ID, slice,
                     &current);
        }
        c->KeepActive();
        core_queue::ConsumerAPI::FetchResult fetched =
            consumer->FetchMessages(readCtx, static_cast<int>(c->FetchMaxMessages));
        if (lang::DebugMode()) {
          LOG_DEBUGF("[%v] slice_worker, [%v][%v] consume message:%v,ctx:%v,timeout:%v,err:%v", workerID, q->Name,
                     slice, fetched.Messages.size(), readCtx.String(), fetched.TimedOut, fetched.Err);
        }
        if (fetched.Err) {
          if (!EndOfData(fetched.Err)) {
            lang::log::Flush();
            throw lang::Panic(fetched.Err);
          }
          // An end-of-data error that comes with messages is passed over, so those messages are
          // still processed.
          if (fetched.Messages.empty()) break;
        }
        std::shared_ptr<const std::vector<core_queue::Message>> batch;
        // Every slice reads the whole queue and keeps its share by position. With 3 slices,
        // position 7 belongs to slice 1, since 7 % 3 is 1.
        if (numOfSlices > 1) {
          auto mine = std::make_shared<std::vector<core_queue::Message>>();
          for (core_queue::Message& m : fetched.Messages) {
            // Moving messages out leaves their emptied places in the list, so its size still tells
            // below whether the fetch brought nothing or just nothing for this slice.
            if (m.Offset.Position % numOfSlices == slice) mine->push_back(std::move(m));
          }
          if (!mine->empty()) batch = std::move(mine);
        } else if (!fetched.Messages.empty()) {
          batch = std::make_shared<const std::vector<core_queue::Message>>(std::move(fetched.Messages));
          fetched.Messages.clear();
        }
        if (batch) {
          auto child = std::make_shared<pipeline::Context>();
          child->ResetContext();
          child->ParentContext = workerCtx->shared_from_this();
          // The chain works on a copy of the worker's data, so what it sets while handling one
          // batch does not show up in the next.
          child->Data = workerCtx->CloneData();
          // Processors in the chain find the queue name under this field; a path variable of the
          // http processor with the same name takes its value from here.
          child->Set(cfg.QueueNameField, q->Name);
          child->Set(kQueueConfigKey, lang::Value::NativeOf(q, &kQueueConfigType));
          child->Set(kConsumerConfigKey, lang::Value::NativeOf(c, &kConsumerConfigType));
          child->Set(cfg.MessageField, MessagesValue(std::move(batch)));
          // A failure can arrive as a raise, a returned error or a failed context, and all three
          // have to stop the worker. Only past both checks does the offset move beyond this batch.
          if (lang::error err = chain_.Process(child.get())) throw lang::Panic(err);
          if (child->IsFailed()) throw lang::Panic(child->ExitError());
          current = readCtx.NextOffset;
        } else if (fetched.Messages.empty()) {
          empty = true;
          // Drained at the end of a finished segment, the reader stands at
          // the next segment's start, past the last message's next offset.
          if (readCtx.NextOffset.LatestThan(current)) current = readCtx.NextOffset;
        } else {
          // None of the batch is this slice's: move past it all the same,
          // or the slice would read the same range for ever and hold back
          // the clean-up of the segments every other consumer has left.
          current = readCtx.NextOffset;
        }
        // The time runs from the last commit step, not from the last message. On a queue that
        // never runs dry, a setting of 5 means a commit after the first batch that ends more than
        // 5 seconds after the previous one.
        if (Clock::now() - lastCommit > idle || empty) {
          if (lang::DebugMode()) LOG_TRACEF("slice_worker, hit idle timeout or empty message %v", cfg.IdleTimeoutInSeconds);
          break;
        }
      }
      // Goes back to reading without a commit; progress made so far stays in the current offset
      // and is stored by a later commit step.
      if (newCycle) continue;

      // The commit step.
      lastCommit = Clock::now();
      if (lang::DebugMode()) LOG_DEBUG("commit offset: ", current.String(), ",", q->Name);
      if (cfg.AutoCommitOffset && !current.Equals(committed)) {
        auto done = core_queue::CommitOffset(q, c, current);
        if (!done) throw lang::Panic(done.error());
        // The commit can report failure without an error, and that must raise too; otherwise the
        // offset would be taken as stored.
        if (!*done) throw lang::Panic(errors::Errorf("failed to commit offset [%v] of queue [%v]", &current, q->Name));
        committed = current;
      }
      if (global::ShuttingDown()) return;
      if (cfg.QuitOnEOFQueue && empty) {
        // An empty queue alone does not end the worker when a tag is required. It looks again
        // every second until the tag is on its context.
        if (cfg.QuitNeedTag && !cfg.QuitNeedTagName.empty() && !workerCtx->HasTag(cfg.QuitNeedTagName)) {
          Pause(parent, lang::Duration::Seconds(1));
          LOG_DEBUG("EOF without quit tag, sleep 1s: ", q->Name);
          continue;
        }
        workerCtx->CancelTask();
        LOG_DEBUG("EOF, cancel task: ", q->Name);
        return;
      }
      LOG_TRACEF("slice_worker, goto READ_DOCS, return on queue:[%v], slice_id:%v", q->Name, slice);
      // Without a reason to stop, the next cycle begins, so a drained queue keeps its worker
      // waiting for new messages.
      if (workerCtx->IsCanceled() || Ended(parent)) return;
    }
  };

  std::optional<lang::Panic> failure;
  try {
    run();
  } catch (...) {
    failure = lang::CurrentPanic();
  }
  // Exit steps.
  releaseConsumer();
  try {
    if (placed) {
      if (failure) {
        if (lang::DebugMode()) throw *failure;
        const std::string text = FailureText(*failure);
        const lang::error wrapped = errors::Errorf("panic in slice worker: %+v", text);
        // This one text stands for a harmless end: the error is noted on the parent, but the
        // worker is not marked as failed and may still commit.
        if (text != "empty queue") {
          LOG_ERRORF("worker[%v], queue:[%v], slice:[%v], offset:[%v]->[%v],%v", workerID, q->ID, slice, &committed,
                     &current, text);
          // Marking the context has two effects: the commit below is skipped, and the task handler
          // adds to the failed slices of the queue.
          workerCtx->Failed(wrapped);
        }
        if (parent) parent->RecordError(wrapped);
      }
      // After a failure nothing more is stored, not even for batches that went well since the last
      // commit. With 0 stored, a first batch processed up to 500 and a second one failing, reading
      // resumes at 0 and the first batch is processed twice.
      if (!(parent && parent->IsFailed()) && !workerCtx->IsFailed() && cfg.AutoCommitOffset &&
          !current.Equals(committed)) {
        auto done = core_queue::CommitOffset(q, c, current);
        if (!done) throw lang::Panic(done.error());
        committed = current;
      }
      LOG_DEBUGF("exit worker[%v], queue:[%v], slice_id:%v", workerID, q->ID, slice);
    } else if (failure) {
      // Raised again only to reach the log line below; the worker had placed nothing, so there is
      // nothing to commit.
      throw *failure;
    }
  } catch (...) {
    lang::Panic p = lang::CurrentPanic();
    LOG_ERRORF("error in consumer processor, %v, queue:%v, slice_id:%v", FailureText(p), q->ID, slice);
    if (lang::DebugMode()) {
      std::lock_guard lock(inFlightMu_);
      // The raise skips the removal at the end, so the entry has to go here, or the slice would
      // count as busy from then on.
      if (auto it = inFlight_.find(key); it != inFlight_.end() && it->second == workerID) inFlight_.erase(it);
      throw;
    }
  }
  {
    std::lock_guard lock(inFlightMu_);
    // The id is compared because the entry may by now belong to another worker of the same slice,
    // and removing that would open the slice to yet another one.
    if (auto it = inFlight_.find(key); it != inFlight_.end() && it->second == workerID) inFlight_.erase(it);
  }
  LOG_TRACEF("exit slice_worker, queue:%v, slice_id:%v, key:%v", q->ID, slice, key);
}

// The pool goes first: its workers call into the chain, which must not be released under them.
lang::error QueueConsumerProcessor::Release() {
  // Process has waited for its workers; their threads end here.
  pool_->Shutdown();
  chain_.Release();
  return nullptr;
}

// Builds the processor with its own chain and pool. Callers meet two kinds of failure: an entry
// that cannot be unpacked comes back as an error, while a chain or pool that cannot be built is
// raised.
lang::Result<pipeline::ProcessorPtr> New(const config::Config& entry) {
  auto cfg = std::make_unique<Config>();
  if (entry) {
    if (lang::error err = entry.Unpack(cfg.get())) {
      LOG_ERROR(err);
      return lang::Fail(lang::Errorf("failed to unpack the configuration of consumer processor: %w", err));
    }
  }
  // Entries of "queues" become labels of the selector and win over a label of the same name given
  // in "queue_selector".
  for (const auto& [label, value] : cfg->Queues) cfg->Selector.Labels[label] = value;
  // At least one slice is needed: with 0, HandleQueueConfig would compare 0 failures with 0 slices
  // and refuse every queue as failed.
  if (cfg->NumOfSlices <= 0) cfg->NumOfSlices = 1;
  if (cfg->MaxWorkers < 0) cfg->MaxWorkers = 1;

  std::vector<config::Config> trees;
  for (const lang::Map& e : cfg->Processor) {
    auto tree = config::NewConfigFrom(lang::Value(e));
    if (!tree) throw lang::Panic(tree.error());
    trees.push_back(std::move(*tree));
  }
  auto chain = pipeline::NewPipeline(trees);
  if (!chain) throw lang::Panic(chain.error());
  chain->SkipCatchError = true;
  auto pool = pipeline::NewPoolWithTag("consumer", cfg->MaxWorkers);
  if (!pool) throw lang::Panic(pool.error());
  return std::make_shared<QueueConsumerProcessor>(std::move(cfg), std::move(*chain), std::move(*pool));
}

// The only way in this file to build a value that GetMessages accepts. The list is const, so
// processors that read the same batch cannot change it for each other.
lang::Value MessagesValue(std::shared_ptr<const std::vector<core_queue::Message>> messages) {
  return lang::Value::NativeOf(std::move(messages), &kMessagesType);
}

// Gives null both for an absent key and for a value of another type; a caller that must tell them
// apart has to look at the key itself, as the http processor does.
std::shared_ptr<const std::vector<core_queue::Message>> GetMessages(pipeline::Context* ctx, std::string_view key) {
  lang::Value v = ctx->Get(key);
  if (!v.IsNative() || v.native_type() != &kMessagesType) return nullptr;
  return std::static_pointer_cast<const std::vector<core_queue::Message>>(v.native_handle());
}

core_queue::QueueConfigPtr GetQueueConfig(pipeline::Context* ctx) {
  lang::Value v = ctx->Get(kQueueConfigKey);
  if (!v.IsNative() || v.native_type() != &kQueueConfigType) return nullptr;
  // The value hands its content out as const, while the processors expect the configuration type
  // used by the queue functions, so const is taken off again.
  return std::const_pointer_cast<core_queue::QueueConfig>(
      std::static_pointer_cast<const core_queue::QueueConfig>(v.native_handle()));
}

core_queue::ConsumerConfigPtr GetConsumerConfig(pipeline::Context* ctx) {
  lang::Value v = ctx->Get(kConsumerConfigKey);
  if (!v.IsNative() || v.native_type() != &kConsumerConfigType) return nullptr;
  return std::const_pointer_cast<core_queue::ConsumerConfig>(
      std::static_pointer_cast<const core_queue::ConsumerConfig>(v.native_handle()));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { pipeline::RegisterProcessorPlugin("consumer", New); });
}

}  // namespace framework::plugins::queue::consumer
