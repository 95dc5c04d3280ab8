// The sliced bulk worker: one slice of one queue, from acquiring the
// consumer to the last commit. Offsets: `current` is the next offset of the
// last handled message (of any slice), `committed` what the consumer last
// committed; a commit happens only after a submission the bulk processor
// lets the worker continue from, so a failure leaves the queue to be read
// again from the last commit.
#include <chrono>
#include <optional>

#include "framework/core/elastic/availability.h"
#include "framework/core/elastic/bulk_parser.h"
#include "framework/core/elastic/metadata.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/stack.h"
#include "framework/core/pipeline/processors.h"
#include "framework/core/rate/rate.h"
#include "framework/core/stats/stats.h"
#include "framework/core/util/byte_size.h"
#include "framework/plugins/elastic/bulk_indexing/bulk_indexing.h"
#include "framework/plugins/elastic/bulk_indexing/slicing.h"

namespace framework::plugins::elastic::bulk_indexing {

namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace rate = framework::core::rate;
namespace stats = framework::core::stats;
namespace util = framework::core::util;

namespace {

// Upper bound, in bytes, of the stack text that goes into one log line; anything past it is cut
// from the end.
constexpr size_t kMaxStackBytes = 65536;

// "segment,position", or "<nil>" for an offset not known (any more).
lang::Value OffsetText(const std::optional<queue::Offset>& o) {
  return o ? lang::Value(o->String()) : lang::Value("<nil>");
}

// True only when both offsets are known and unequal, so an unknown offset never triggers a commit.
// With "3,100" and "3,120" it is true; with equal offsets, or one side empty, it is false.
bool Differ(const std::optional<queue::Offset>& a, const std::optional<queue::Offset>& b) {
  return a && b && !a->Equals(*b);
}

// Joins the errors with single spaces inside brackets: two errors a and b give "[a b]", an empty
// list gives "[]".
std::string ErrorsText(const std::vector<lang::error>& errs) {
  std::string out = "[";
  for (size_t i = 0; i < errs.size(); i++) out += (i ? " " : "") + errs[i].Error();
  return out + "]";
}

std::string CurrentStack() {
  std::string stack = lang::FormatStack(lang::CaptureStack(0, 128));
  if (stack.size() > kMaxStackBytes) stack.resize(kMaxStackBytes);
  return stack;
}

}  // namespace

// State of a single run, used once and then dropped. Run borrows the buffer, hasher and consumer
// and gives them back; Work prepares the host, metadata and offsets and then alternates ReadCycle
// and CleanupPass; submissions go through submitBulkRequest of the processor. The object holds
// references to the processor and its config, so both must outlive it.
class SlicedWorker {
 public:
  SlicedWorker(BulkIndexingProcessor& p, pipeline::Context* ctx, std::string key, std::string workerID, int sliceID,
               int maxSlices, int64_t bulkSizeInByte, std::string tag, queue::QueueConfigPtr qConfig, std::string host)
      : p_(p),
        cfg_(p.config_),
        ctx_(ctx),
        key_(std::move(key)),
        workerID_(std::move(workerID)),
        sliceID_(sliceID),
        maxSlices_(maxSlices),
        bulkSizeInByte_(bulkSizeInByte),
        tag_(std::move(tag)),
        q_(std::move(qConfig)),
        host_(std::move(host)),
        debug_(lang::DebugMode()) {}

  void Run();

 private:
  // What the loop in Work does next: kRead starts another ReadCycle, kCleanup runs CleanupPass,
  // whose own answer then decides, and kEnd leaves the loop.
  enum class Next { kRead, kCleanup, kEnd };

  // Everything from the acquired consumer on; raised failures leave it.
  void Work();
  Next ReadCycle();
  Next CleanupPass();
  void LimitSubmission();
  // E1's final submission and commit when the worker ends without failure.
  void FinalSubmission();
  // Sends what the buffer holds and leaves it filled. The caller has to take the message count
  // before, if it wants to log it, and call ResetData afterwards, or the same documents go out
  // again with the next batch.
  BulkIndexingProcessor::SubmitResult Submit() {
    return p_.submitBulkRequest(ctx_, q_, tag_, esClusterID_, meta_.get(), buffer_.get(), host_, bulkProcessor_.get());
  }
  // With double_check_offset_before_bulk a submission needs a read position
  // past the last commit; otherwise the error line, and false.
  bool MaySubmit(const lang::error& shown) {
    // With the option off, submission is allowed whatever the offsets are. With it on, an unknown
    // offset counts as no progress, because Differ is then false.
    if (!cfg_.DoubleCheckOffsetBeforeBulk || Differ(current_, committed_)) return true;
    LOG_ERRORF("should not submit this bulk request, worker[%v], queue:[%v], slice:[%v], offset:[%v]->[%v],%v, msg:%v",
               workerID_, q_->ID, sliceID_, OffsetText(committed_), OffsetText(current_), shown,
               buffer_->GetMessageCount());
    return false;
  }
  // Commits `current_`, which becomes the committed offset; raises a failure.
  void CommitCurrent();
  bool OverLimit() const {
    const int count = buffer_->GetMessageCount();
    // Both limits are exceeded only by a strictly greater value, and a limit of 0 or less switches
    // that test off. With batch_size_in_docs 500, a count of 500 stays in the buffer and 501
    // triggers a submission. The test runs after a whole message was handled, so a batch can end
    // up well above the limit.
    return (bulkSizeInByte_ > 0 && buffer_->GetMessageSize() > bulkSizeInByte_) ||
           (count > 0 && cfg_.BulkConfig.BatchSizeInDocs > 0 && count > cfg_.BulkConfig.BatchSizeInDocs);
  }

  BulkIndexingProcessor& p_;
  const Config& cfg_;
  pipeline::Context* const ctx_;
  const std::string key_;
  const std::string workerID_;
  const int sliceID_;
  const int maxSlices_;
  const int64_t bulkSizeInByte_;
  const std::string tag_;
  const queue::QueueConfigPtr q_;
  std::string host_;
  const bool debug_;

  // Held from the pool only while Run is active; it is moved back on the way out, so nothing may
  // touch it after that.
  std::shared_ptr<elastic::BulkBuffer> buffer_;
  // Points into the lease that is local to Run and is valid only as long as that lease.
  Hasher* hasher_ = nullptr;
  queue::ConsumerConfigPtr consumerConfig_;
  queue::ConsumerAPIPtr consumer_;
  std::string esClusterID_;
  // Shared ownership keeps the metadata alive for the whole run, since submitBulkRequest gets it
  // as a raw pointer.
  std::shared_ptr<elastic::ElasticsearchMetadata> meta_;
  std::unique_ptr<elastic::BulkProcessor> bulkProcessor_;
  std::optional<queue::Offset> committed_;
  std::optional<queue::Offset> current_;
  // Start of the current idle period. CleanupPass moves it forward; a submission caused by the
  // buffer limit does not.
  std::chrono::steady_clock::time_point lastCleanup_;
  std::chrono::seconds idle_{0};
  // Result of the latest submission made by CleanupPass or FinalSubmission. It is only shown in
  // log lines; no decision depends on it.
  lang::error lastErr_;
  // Read position handed to each fetch. Its NextOffset is consulted at the end of the data, where
  // it may be ahead of the last message.
  queue::Context readCtx_;
};

void BulkIndexingProcessor::NewSlicedBulkWorker(pipeline::Context* ctx, const std::string& key,
                                                const std::string& workerID, int sliceID, int maxSlices,
                                                int64_t bulkSizeInByte, const std::string& tag,
                                                const queue::QueueConfigPtr& qConfig, std::string host) {
  // The worker is a temporary and Run is called directly, so this returns only when the slice is
  // finished. The caller's thread is occupied for that whole time.
  SlicedWorker(*this, ctx, key, workerID, sliceID, maxSlices, bulkSizeInByte, tag, qConfig, std::move(host)).Run();
}

// Works in two layers of handlers. The inner one covers Work and reports a failure to the pipeline
// context; the outer one covers the setup and FinalSubmission and only logs. In debug mode both
// rethrow, so the failure leaves this method after the cleanups have run.
void SlicedWorker::Run() {
  {
    // The lock covers just the map update. Holding it longer would block the other users of the
    // map for the worker's whole life.
    std::lock_guard lock(p_.inFlightMu_);
    p_.inFlightQueueConfigs_[key_] = workerID_;
  }
  // E3, the part that runs on every way out.
  lang::Cleanup leave([this] {
    {
      // The key is erased before Done is called, so code that waits on wg_ no longer finds this
      // worker among the in-flight entries.
      std::lock_guard lock(p_.inFlightMu_);
      p_.inFlightQueueConfigs_.erase(key_);
    }
    if (debug_) {
      LOG_TRACEF("exit slice worker, worker:[%v], queue:%v, slice_id:%v, key:%v", workerID_, q_->ID, sliceID_, key_);
    }
    p_.wg_.Done();
  });
  try {
    if (debug_) {
      LOG_DEBUGF("new slice worker, worker:[%v], %v, %v, %v, %v", workerID_, key_, sliceID_, tag_, q_->ID);
    }
    // E2: the buffer and the hasher go back on every way out.
    lang::Cleanup bufferBack([&pool = *p_.bulkBufferPool_, this] { pool.ReturnBulkBuffer(std::move(buffer_)); });
    // The cleanup is declared before the buffer is acquired, and destruction runs in reverse
    // order: first the consumer is released, then the hasher lease ends, and the buffer goes back
    // last.
    buffer_ = p_.bulkBufferPool_->AcquireBulkBuffer();
    buffer_->Queue = q_->ID;
    HasherLease hasher;
    hasher_ = &*hasher;

    consumerConfig_ = p_.getConsumerConfig(q_->ID, cfg_.Consumer.Name, sliceID_, maxSlices_);
    auto acquired = queue::AcquireConsumer(q_, consumerConfig_, workerID_);
    if (!acquired) {
      // Another owner of this slice is an expected case, not a failure: the worker leaves quietly,
      // without an error on the context. No consumer is held yet, so only the buffer and the
      // hasher are given back.
      if (lang::Is(acquired.error(), queue::ErrConsumerContended())) {
        if (debug_) {
          LOG_WARNF("other consumer already owning this topic, queue:%v-%v, slice_id:%v", q_->Name, q_->ID, sliceID_);
        }
        return;
      }
      throw lang::Panic(acquired.error());
    }
    // A successful acquisition may still carry a null consumer; stopping here keeps the release
    // cleanup and Work from ever seeing one.
    if (!*acquired) throw lang::Panic(errors::Errorf("no consumer for queue [%v]", q_->ID));
    consumer_ = *acquired;
    // E2: the consumer is released first.
    lang::Cleanup consumerBack([this] { (void)queue::ReleaseConsumer(q_, consumerConfig_, consumer_); });

    // E1.
    bool caught = false;
    try {
      Work();
    } catch (...) {
      // Outside debug mode the failure is turned into a record on the context plus a cancelled
      // task, and the worker ends normally. The buffered messages are not submitted; they lie past
      // the last commit and are read again later.
      if (lang::DebugMode()) throw;
      lang::Panic failure = lang::CurrentPanic();
      LOG_ERRORF("worker[%v], queue:[%v], slice:[%v], offset:[%v]->[%v],%v", workerID_, q_->ID, sliceID_,
                 OffsetText(committed_), OffsetText(current_), pipeline::PanicText(failure));
      ctx_->RecordError(lang::Errorf("NewSlicedBulkWorker panic: %+v", failure.Recovered()));
      caught = true;
    }
    if (caught) {
      ctx_->CancelTask();
    } else {
      // Runs outside the inner handler. A failure raised here reaches the outer one, which logs it
      // with a stack but neither records an error on the context nor cancels the task.
      FinalSubmission();
    }
    LOG_DEBUGF("exit worker[%v], message count[%d], queue:[%v], slice_id:%v", workerID_, buffer_->GetMessageCount(),
               q_->ID, sliceID_);
  } catch (...) {
    if (lang::DebugMode()) throw;
    lang::Panic failure = lang::CurrentPanic();
    LOG_ERRORF("error in bulk indexing processor, %v, queue:%v, slice_id:%v, stack_trace: %s",
               pipeline::PanicText(failure), q_->ID, sliceID_, CurrentStack());
  }
}

// Prepares everything a submission needs before the first fetch, so a missing cluster or offset
// stops the worker while no message has been taken. The loop then runs until one of the two passes
// answers kEnd.
void SlicedWorker::Work() {
  if (debug_) {
    LOG_TRACEF("place slice worker, worker:[%v] lock: [%v], queue [%v], slice_id:%v, key:%v,v:%v", workerID_, tag_,
               q_->ID, sliceID_, key_, workerID_);
  }
  MetadataLookup found = p_.getElasticsearchMetadata(q_);
  esClusterID_ = found.esClusterID;
  meta_ = found.meta;
  if (!meta_) {
    throw lang::Panic(
        errors::Errorf("slice worker, worker:[%v], cluster metadata [%v] not ready", workerID_, esClusterID_));
  }
  // A host given by the caller wins over the preferred seed host. Either one is replaced by an
  // active host when it is dead or not available; ReadCycle repeats the check, because the state
  // can change during the run.
  if (host_.empty()) host_ = meta_->GetActivePreferredSeedHost();
  const bool dead = elastic::IsHostDead(host_);
  const bool available = elastic::IsHostAvailable(host_);
  if (debug_) LOG_TRACEF("slice worker, worker:[%v], host: %v, dead: %v, available: %v", workerID_, host_, dead, available);
  if (dead || !available) host_ = meta_->GetActiveHost();
  if (debug_) LOG_TRACEF("slice worker, worker:[%v], final host: %v", workerID_, host_);

  elastic::BulkProcessorConfig bulkCfg = cfg_.BulkConfig;
  bulkProcessor_ = elastic::NewBulkProcessor("bulk_indexing", esClusterID_, bulkCfg);

  lastCleanup_ = std::chrono::steady_clock::now();
  idle_ = std::chrono::seconds(cfg_.IdleTimeoutInSecond);
  auto offset = queue::GetOffset(q_, consumerConfig_);
  if (!offset) throw lang::Panic(offset.error());
  // Both offsets start equal, so Differ is false and nothing is committed until a message, or the
  // read position at the end of the data, has moved current_.
  committed_ = *offset;
  current_ = *offset;
  if (debug_) {
    LOG_DEBUGF("slice worker, worker:[%v], get init offset: %v for consumer:%v", workerID_, OffsetText(committed_),
               consumerConfig_->Key());
  }
  readCtx_ = queue::Context{};

  Next next = Next::kRead;
  while (next != Next::kEnd) {
    next = ReadCycle();
    if (next == Next::kCleanup) next = CleanupPass();
  }
}

// One fetch and its handling. The checks before the fetch return early, and each return to kRead
// starts again from the top, so shutdown, cancellation and host state are tested anew before more
// messages are taken.
SlicedWorker::Next SlicedWorker::ReadCycle() {
  // Goes through CleanupPass rather than straight to the end, so messages already in the buffer
  // get a submission first. CleanupPass then answers kEnd for the same condition.
  if (global::ShuttingDown() || ctx_->IsCanceled()) return Next::kCleanup;

  if (!elastic::IsHostAvailable(host_)) {
    if (elastic::IsHostDead(host_)) {
      const std::string newHost = meta_->GetActiveHost();
      // The limiter restrains only the log lines, keyed by the new host. The choice of host below
      // happens whether or not a line was written.
      if (rate::GetRateLimiter("host_dead", newHost, 1, 1, lang::Duration::Seconds(3))->Allow()) {
        if (newHost == host_) {
          LOG_INFOF("slice worker, worker:[%v], host [%v] is dead, no other host available", workerID_, host_);
        } else {
          LOG_INFOF("slice worker, worker:[%v], host [%v] is dead, choose: [%v]", workerID_, host_, newHost);
        }
      }
      // No other host to turn to. The cleanup pass still tries to submit the buffer to the old
      // host, and its result decides whether the worker goes on or raises.
      if (newHost == host_) {
        LOG_DEBUGF("slice worker, worker:[%v], host [%v] is dead, but still use [%v], skip and clean_buffer", workerID_,
                   host_, newHost);
        return Next::kCleanup;
      }
      // The new host is not used unchecked: the next cycle tests it before fetching.
      host_ = newHost;
      return Next::kRead;
    }
    // Not available but not dead is treated as temporary: the host and the buffer are kept, and
    // the check repeats after one second.
    LOG_DEBUGF("slice worker, worker:[%v], host [%v] is not available", workerID_, host_);
    BulkIndexingProcessor::pause(ctx_, 1000);
    return Next::kRead;
  }

  for (const std::string& name : cfg_.WaitingAfter) {
    queue::QueueConfigPtr other = queue::GetOrInitConfig(name);
    const bool lag = queue::HasLag(other);
    if (debug_) {
      LOG_DEBUGF("slice worker, worker:[%v], check queue lag: [%v] for [%v], %v", workerID_, other->Name, q_->Name, lag);
    }
    if (lag) {
      LOG_WARNF("slice worker, worker:[%v], %v has pending messages to consume, cleanup it first", workerID_, name);
      // Waits 5 seconds and restarts the cycle. A single lagging queue is enough to hold back the
      // fetch, and the list is then checked from its first entry again.
      BulkIndexingProcessor::pause(ctx_, 5000);
      return Next::kRead;
    }
  }

  if (debug_) {
    LOG_TRACEF("slice worker, worker:[%v] start consume queue:[%v][%v] offset:%v", workerID_, q_->ID, sliceID_,
               OffsetText(current_));
  }
  consumerConfig_->KeepActive();
  queue::ConsumerAPI::FetchResult fetched =
      consumer_->FetchMessages(readCtx_, static_cast<int>(consumerConfig_->FetchMaxMessages));
  stats::IncrementBy("queue", q_->ID + ".msg_fetched_from_queue", static_cast<int64_t>(fetched.Messages.size()));
  LOG_DEBUGF("slice worker, worker:[%v], [%v][%v][%v][%v] fetched message:%v,ctx:%v,timeout:%v,err:%v", workerID_,
             q_->Name, consumerConfig_->Group, consumerConfig_->Name, sliceID_, fetched.Messages.size(),
             readCtx_.String(), fetched.TimedOut, fetched.Err);

  if (fetched.Err) {
    const std::string text = fetched.Err.Error();
    // These errors end the task without raising a failure. Messages that came along with the error
    // are still handled below; since the task is now cancelled, the next cycle goes to
    // CleanupPass, which submits them and ends the worker. With nothing fetched and an empty
    // buffer it goes there directly.
    if (text.find("dirty_read") != std::string::npos || text == "EOF" || text == "unexpected EOF") {
      ctx_->CancelTask();
      LOG_DEBUGF("slice worker, worker:[%v], error on queue:[%v], slice_id:%v, %v, cancel task", workerID_, q_->Name,
                 sliceID_, fetched.Err);
      if (fetched.Messages.empty() && buffer_->GetMessageCount() == 0) {
        if (debug_) {
          LOG_ERRORF("slice worker, worker:[%v], error on consume queue:[%v], slice_id:%v, no data fetched, offset: "
                     "%v, err: %v",
                     workerID_, q_->Name, sliceID_, readCtx_.String(), fetched.Err);
        }
        return Next::kCleanup;
      }
    } else {
      LOG_ERRORF("slice worker, worker:[%v], error on queue:[%v], slice_id:%v, %v", workerID_, q_->Name, sliceID_,
                 fetched.Err);
      lang::log::Flush();
      // Other fetch errors abandon the run. Messages in the buffer are dropped without a commit,
      // so they stay in the queue past the committed offset.
      throw lang::Panic(fetched.Err);
    }
  }

  const SliceSpec spec{sliceID_, maxSlices_, cfg_.DocumentLevelSlicing};
  for (size_t i = 0; i < fetched.Messages.size(); i++) {
    const queue::Message& msg = fetched.Messages[i];
    if (cfg_.ValidateRequest) elastic::ValidateBulkRequest("write_pop", msg.Data);
    // A message, or parts of it, may belong to other slices and leave the buffer unchanged. The
    // offset still advances past it, since each slice keeps its own consumer position.
    KeepForSlice(msg, static_cast<int>(i), spec, *hasher_, buffer_.get());
    if (debug_) {
      LOG_TRACEF("slice worker, worker:[%v], message count: %v, size: %v", workerID_, buffer_->GetMessageCount(),
                 util::ByteSize(static_cast<uint64_t>(buffer_->GetMessageSize())));
    }
    if (OverLimit()) LimitSubmission();
    // After the limit test: a commit made there covers the messages before
    // this one, which is still in the buffer.
    current_ = msg.NextOffset;
  }

  // Needs a filled buffer as well as an elapsed period. With the default of 5 seconds, a half-full
  // batch is sent by the first cycle that gets here more than 5 seconds after the last cleanup,
  // even if the limit was never reached.
  if (std::chrono::steady_clock::now() - lastCleanup_ > idle_ && buffer_->GetMessageCount() > 0) {
    if (debug_) {
      LOG_TRACEF("slice worker, worker:[%v], hit idle timeout, %s ", workerID_,
                 lang::Duration::Seconds(cfg_.IdleTimeoutInSecond).String());
    }
    return Next::kCleanup;
  }
  if (fetched.Messages.empty() && buffer_->GetMessageCount() == 0) {
    if (debug_) LOG_TRACEF("slice worker, worker:[%v], no message found in queue: %v", workerID_, q_->ID);
    // At the end of the data the read position may lie past the last
    // message's next offset (the start of the segment after a finished one).
    if (!fetched.Err && current_ && readCtx_.NextOffset.LatestThan(*current_)) current_ = readCtx_.NextOffset;
    // Everything up to `current_` is sent or belongs to other slices: a
    // slice that saw only others' messages would otherwise read them for ever.
    if (Differ(current_, committed_)) CommitCurrent();
    // Ends the worker only when the fetch brought nothing and the buffer is empty, so no unsent
    // message is left behind.
    return Next::kEnd;
  }
  // Also reached with an empty fetch while the buffer still holds messages: the worker keeps
  // reading until the limit or the idle period sends them.
  return Next::kRead;
}

// Needs a known current_, which the callers ensure by testing Differ first. If the commit fails,
// committed_ keeps its old value, so the failure message shows the true range.
void SlicedWorker::CommitCurrent() {
  if (lang::error err = consumer_->CommitOffset(*current_)) throw lang::Panic(err);
  committed_ = current_;
}

// Called between keeping a message and advancing current_. Say messages end at "0,100", "0,200"
// and "0,300" and the third exceeds the limit: all three are submitted, but "0,200" is committed.
// After a restart the third message is read and sent once more, which is preferred to losing it.
void SlicedWorker::LimitSubmission() {
  const int count = buffer_->GetMessageCount();
  if (debug_) {
    LOG_DEBUGF("slice worker, worker:[%v], consuming [%v], slice_id:%v, hit buffer limit, size:%v, count:%v, submit now",
               workerID_, q_->Name, sliceID_, buffer_->GetMessageSize(), count);
  }
  // Refusal keeps the buffer, and the next message tries again. This happens with the double check
  // on when the first message after a commit already exceeds the limit, because current_ has not
  // moved yet.
  if (!MaySubmit(lang::error())) return;
  BulkIndexingProcessor::SubmitResult r = Submit();
  // Emptied before the result is examined. On failure the batch can be dropped here, because no
  // commit follows and the queue still has the messages.
  buffer_->ResetData();
  if (!r.Continue && !r.Err) throw lang::Panic("unknown error, not to continue without error messages");
  if (debug_) {
    LOG_TRACEF("slice worker, worker:[%v], [%v][%v][%v][%v] submit request:%v,continue:%v,err:%v", workerID_, q_->Name,
               consumerConfig_->Group, consumerConfig_->Name, sliceID_, count, r.Continue, r.Err);
  }
  if (!r.Continue) {
    if (r.Status == 429) {
      LOG_ERRORF("error on submit bulk_requests, queue:[%v], slice_id:%v, offset [%v]-[%v], bulk failed (host: %v, err: %v)",
                 q_->ID, sliceID_, OffsetText(committed_), OffsetText(current_), host_, r.Err);
      // The wait takes place before the raise, while this worker still owns the consumer, so the
      // slice is not picked up again until the delay (5000 ms by default) is over.
      BulkIndexingProcessor::pause(ctx_, cfg_.RetryDelayIntervalInMs);
      throw lang::Panic(errors::Errorf(
          "error on submit bulk_requests, queue:[%v], slice_id:%v, offset [%v]-[%v], bulk failed (host: %v, err: %v)",
          q_->ID, sliceID_, OffsetText(committed_), OffsetText(current_), host_, r.Err));
    }
    throw lang::Panic(errors::Errorf("queue:[%v], slice_id:%v, offset [%v]-[%v], bulk failed (host:%v, err: %v)", q_->ID,
                                     sliceID_, OffsetText(committed_), OffsetText(current_), host_, r.Err));
  }
  // Happens when the batch consists of just the first message after a commit: current_ still
  // equals committed_. The batch is sent, and a later commit covers it.
  if (!Differ(current_, committed_)) {
    if (debug_) {
      LOG_DEBUGF("🔧 offset not changed, skip commit, worker:[%v], queue:[%v], slice:[%v], offset:[%v], committed:[%v]",
                 workerID_, q_->Name, sliceID_, OffsetText(current_), OffsetText(committed_));
    }
    return;
  }
  if (lang::error err = consumer_->CommitOffset(*current_)) {
    LOG_ERRORF("🔧 offset commit failed, worker:[%v], queue:[%v], slice:[%v], offset:[%v], err:%v", workerID_, q_->Name,
               sliceID_, OffsetText(current_), err);
    throw lang::Panic(err);
  }
  committed_ = current_;
  LOG_DEBUGF("🔧 offset committed successfully, worker:[%v], queue:[%v], slice:[%v], offset:[%v]", workerID_, q_->Name,
             sliceID_, OffsetText(committed_));
  if (debug_) {
    LOG_TRACEF("slice worker, worker:[%v], committed offset:[%v], ctx:%v", workerID_, OffsetText(committed_),
               readCtx_.String());
  }
}

// Empties the buffer, commits, and decides whether reading goes on. It serves the idle timeout, a
// dead host without replacement, a fetch that ended the task, and shutdown or cancellation. A
// submission the worker cannot continue from leaves by a raise, so the checks at the end are
// reached only without one.
SlicedWorker::Next SlicedWorker::CleanupPass() {
  if (debug_) {
    LOG_TRACEF("slice worker, worker:[%v], [%v][%v][%v][%v] cleanup buffer:%v,ctx:%v,err:%v", workerID_, q_->Name,
               consumerConfig_->Group, consumerConfig_->Name, sliceID_, buffer_->GetMessageCount(), readCtx_.String(),
               lastErr_);
    LOG_DEBUGF("cleanup buffer, queue:[%v], slice_id:%v, offset [%v]-[%v], bulk failed (host: %v, err: %v)", q_->ID,
               sliceID_, OffsetText(committed_), OffsetText(current_), host_, lastErr_);
  }
  // Set even if nothing is submitted, so the idle period always counts from the latest pass.
  lastCleanup_ = std::chrono::steady_clock::now();
  if (buffer_->GetMessageCount() > 0) {
    if (MaySubmit(lastErr_)) {
      const int count = buffer_->GetMessageCount();
      BulkIndexingProcessor::SubmitResult r = Submit();
      lastErr_ = r.Err;
      buffer_->ResetData();
      if (debug_) {
        LOG_TRACEF("slice worker, worker:[%v], [%v][%v][%v][%v] submit request:%v,continue:%v,err:%v", workerID_,
                   q_->Name, consumerConfig_->Group, consumerConfig_->Name, sliceID_, count, r.Continue, r.Err);
      }
      if (!r.Continue) {
        LOG_ERRORF("queue:[%v], slice_id:%v, offset [%v]-[%v], bulk failed (host: %v, err: %v)", q_->ID, sliceID_,
                   OffsetText(committed_), OffsetText(current_), host_, r.Err);
      }
      if (debug_) {
        LOG_DEBUG(q_->ID, ",", q_->Name, ",", OffsetText(current_), ",", OffsetText(committed_), ",", r.Continue, ",",
                  r.Err);
      }
      // Each branch in here raises, so the commit below is reached only with Continue set. Status
      // 429 differs just by the delay before the raise.
      if (!r.Continue) {
        if (r.Status == 429) {
          if (debug_) {
            LOG_TRACEF("slice worker, worker:[%v], [%v][%v][%v][%v] skip continue:%v,ctx:%v,err:%v", workerID_,
                       q_->Name, consumerConfig_->Group, consumerConfig_->Name, sliceID_, r.Continue,
                       readCtx_.String(), r.Err);
          }
          LOG_ERRORF("queue:[%v], slice_id:%v, offset [%v]-[%v], bulk failed (host: %v, err: %v)", q_->ID, sliceID_,
                     OffsetText(committed_), OffsetText(current_), host_, r.Err);
          BulkIndexingProcessor::pause(ctx_, cfg_.RetryDelayIntervalInMs);
          throw lang::Panic(errors::Errorf("queue:[%v], slice_id:%v, offset [%v]-[%v], bulk can't continue (host: %v, err: %v)",
                                           q_->ID, sliceID_, OffsetText(committed_), OffsetText(current_), host_,
                                           r.Err));
        }
        if (r.Err) {
          throw lang::Panic(errors::Errorf("queue:[%v], slice_id:%v, offset [%v]-[%v], bulk failed (host: %v, err: %v)",
                                           q_->ID, sliceID_, OffsetText(committed_), OffsetText(current_), host_,
                                           r.Err));
        }
        throw lang::Panic("unknown error, not to continue without error messages");
      }
      // Continue decides, not Err: a result can carry an error and still allow the commit.
      if (Differ(current_, committed_)) {
        CommitCurrent();
        if (debug_) {
          LOG_TRACEF("slice worker, worker:[%v], [%v][%v][%v][%v] commit offset:%v,ctx:%v,err:%v", workerID_,
                     q_->Name, consumerConfig_->Group, consumerConfig_->Name, sliceID_, OffsetText(current_),
                     readCtx_.String(), lang::error());
        }
      }
    }
  } else if (Differ(current_, committed_)) {
    // Only other slices' messages since the last commit: move past them.
    CommitCurrent();
  }

  const bool canceled = ctx_->IsCanceled();
  // Errors recorded on the context count too, not only this worker's own, so a failure reported
  // elsewhere in the same context also ends this worker.
  if (canceled || ctx_->HasError()) {
    LOG_DEBUGF("slice worker, worker:[%v], [%v][%v][%v][%v] offset[%v], canceled[%v], errors[%v], return on queue:[%v], "
               "slice_id:%v",
               workerID_, q_->Name, consumerConfig_->Group, consumerConfig_->Name, sliceID_, OffsetText(current_),
               canceled, ErrorsText(ctx_->Errors()), q_->Name, sliceID_);
    return Next::kEnd;
  }
  if (debug_) {
    LOG_TRACEF("slice worker, worker:[%v], goto READ_DOCS, return on queue:[%v], slice_id:%v", workerID_, q_->Name,
               sliceID_);
  }
  // Shutdown is tested only here, and cancellation a second time, in case it arrived after the
  // value above was read.
  if (global::ShuttingDown() || ctx_->IsCanceled()) return Next::kEnd;
  return Next::kRead;
}

// Called only after Work returned normally. An empty buffer means CleanupPass or ReadCycle has
// already dealt with the offsets, so there is nothing left to send or commit.
void SlicedWorker::FinalSubmission() {
  if (buffer_->GetMessageCount() == 0) return;
  if (!MaySubmit(lastErr_)) return;
  const int count = buffer_->GetMessageCount();
  BulkIndexingProcessor::SubmitResult r = Submit();
  lastErr_ = r.Err;
  buffer_->ResetData();
  if (debug_) {
    LOG_DEBUGF("slice worker, worker:[%v], [%v][%v][%v][%v] submit request:%v,continue:%v,err:%v", workerID_, q_->Name,
               consumerConfig_->Group, consumerConfig_->Name, sliceID_, count, r.Continue, r.Err);
  }
  if (!r.Continue) {
    if (debug_) {
      LOG_ERRORF("queue:[%v], slice_id:%v, offset [%v]-[%v], err:%v", q_->ID, sliceID_, OffsetText(committed_),
                 OffsetText(current_), r.Err);
    }
    throw lang::Panic(errors::Errorf("queue:[%v], slice_id:%v, offset [%v]-[%v], bulk can't continue (host: %v, err: %v)",
                                     q_->ID, sliceID_, OffsetText(committed_), OffsetText(current_), host_, r.Err));
  }
  if (Differ(current_, committed_)) {
    LOG_DEBUGF("final commit, queue: %v, consumer: %v, commit offset: %v, init: %v", q_->ID, consumerConfig_->String(),
               OffsetText(current_), OffsetText(committed_));
    lang::error err = consumer_->CommitOffset(*current_);
    if (err && debug_) throw lang::Panic(err);
    LOG_DEBUGF("success commit, queue: %v, consumer: %v,offset to: %v, previous init: %v", q_->ID,
               consumerConfig_->String(), OffsetText(current_), OffsetText(committed_));
    // Both offsets become unknown, so from here Differ is false and the log lines show "<nil>".
    committed_.reset();
    current_.reset();
    LOG_DEBUGF("continueNext, queue:[%v], slice_id:%v, offset [%v]-[%v], err:%v", q_->ID, sliceID_,
               OffsetText(committed_), OffsetText(current_), r.Err);
  }
  LOG_DEBUGF("continueNext at same offset, queue:[%v], slice_id:%v, offset [%v]-[%v], err:%v", q_->ID, sliceID_,
             OffsetText(committed_), OffsetText(current_), r.Err);
}

// ---- one submission ------------------------------------------------------------------

BulkIndexingProcessor::SubmitResult BulkIndexingProcessor::submitBulkRequest(
    pipeline::Context* ctx, const queue::QueueConfigPtr& qConfig, const std::string& tag,
    const std::string& esClusterID, elastic::ElasticsearchMetadata* meta, elastic::BulkBuffer* buffer,
    const std::string& host, elastic::BulkProcessor* bulkProcessor) {
  // Sends one buffer and turns the outcome into statistics, log lines and context updates. It
  // neither empties the buffer nor commits; the calling worker does both, guided by the returned
  // Continue, Err and Status.
  const bool debug = lang::DebugMode();
  const int count = buffer ? buffer->GetMessageCount() : 0;
  stats::IncrementBy("queue", qConfig->ID + ".docs_submit_bulk", count);
  // Returns Continue together with an error: the caller goes on, and the error is only reported.
  if (buffer == nullptr || meta == nullptr) return {true, errors::New("invalid buffer or meta")};
  const int size = buffer->GetMessageSize();
  // Count and size must be both zero or both positive. A mismatch means the buffer is
  // inconsistent, and sending it would lose or garble documents, so it raises instead.
  if ((count > 0 && size == 0) || (count == 0 && size > 0)) {
    throw lang::Panic(errors::Errorf("invalid bulk message, count: %v, size:%v, msg: %v", count, size,
                                     std::string(buffer->GetMessageBytes())));
  }
  if (count <= 0 || size <= 0) return {true, nullptr};
  if (debug) LOG_INFOF("submit bulk request, count: %v, size:%v", count, util::ByteSize(static_cast<uint64_t>(size)));

  // Copied under the lock and called outside it, so a slow request does not block other workers or
  // a change of sender_.
  BulkSender sender;
  {
    std::lock_guard lock(senderMu_);
    sender = sender_;
  }
  const auto start = std::chrono::steady_clock::now();
  // A sender that is set replaces the bulk processor entirely. Both get the cancel context, so
  // cancelling the task can reach a running request.
  elastic::BulkOutcome out = sender ? sender(ctx->CancelContext(), tag, *meta, host, buffer)
                                    : bulkProcessor->Bulk(ctx->CancelContext(), tag, *meta, host, buffer);
  const lang::Duration elapsed(std::chrono::steady_clock::now() - start);
  if (debug) stats::Timing("elasticsearch." + esClusterID + ".bulk", "elapsed_ms", elapsed.Milliseconds());

  // Sums the per-status counts. With 480 documents at 200 and 20 at 429, the two status counters
  // grow by 480 and 20, and docs_fetched_from_queue by 500.
  int total = 0;
  for (const auto& [code, n] : out.StatusCount) {
    stats::IncrementBy("queue", qConfig->ID + ".docs_status_code." + std::to_string(code), n);
    total += n;
  }
  stats::IncrementBy("queue", qConfig->ID + ".docs_fetched_from_queue", total);

  const std::string counts = elastic::internal::StatusCountsText(out.StatusCount);
  // Falls back to the cluster identifier when the metadata has no config, so the log lines still
  // name the cluster.
  const std::string clusterName = meta->Config ? meta->Config->Name : esClusterID;
  if (out.Err && config_.LogBulkError) {
    const std::string detail = out.Result ? lang::Sprintf("%v", lang::BorrowRecord(out.Result->Detail)) : "";
    LOG_WARNF("elasticsearch [%v], stats:%v, detail: %v, err:%v", clusterName, counts, detail, out.Err);
  }
  if (debug) {
    LOG_DEBUG(tag, ", ", clusterName, ", ", host, ", stats: ", counts, ", count: ", count,
              ", size: ", util::ByteSize(static_cast<uint64_t>(size)), ", elapsed: ", elapsed,
              ", continue: ", out.Continue, ", bulkResult: ", out.Result ? lang::BorrowRecord(*out.Result) : lang::Value());
  } else if (config_.VerboseBulkResult) {
    LOG_INFO("queue:", qConfig->Name, ", ", clusterName, ", ", host, ", stats: ", counts, ", count: ", count,
             ", size: ", util::ByteSize(static_cast<uint64_t>(size)), ", elapsed: ", elapsed,
             ", continue: ", out.Continue);
  }
  // The result is optional, so null is passed when the outcome has none. The pointer refers to a
  // local and is valid only until this method returns.
  updateContext(ctx, out.Result ? &*out.Result : nullptr);
  return {out.Continue, out.Err, out.Status};
}

}  // namespace framework::plugins::elastic::bulk_indexing
