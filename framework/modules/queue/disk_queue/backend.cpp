// The queue-facade operations of DiskQueue and its producer.

#include <chrono>
#include <filesystem>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/files.h"
#include "framework/lib/status/status.h"
#include "framework/modules/queue/disk_queue/module.h"
#include "framework/modules/queue/disk_queue/offset_store.h"
#include "framework/modules/queue/disk_queue/paths.h"

namespace framework::modules::queue::disk_queue {

namespace errors = framework::core::errors;
namespace status = framework::lib::status;

namespace {

// Appends each request's data to the queue it was acquired for.
class Producer final : public queue::ProducerAPI {
 public:
  Producer(std::shared_ptr<DiskBasedQueue> q, queue::QueueConfigPtr cfg, DiskQueueConfigPtr diskQueueConfig)
      : q_(std::move(q)), cfg_(std::move(cfg)), diskQueueConfig_(std::move(diskQueueConfig)) {}

  lang::error Produce(std::vector<queue::ProduceRequest>& requests,
                      std::vector<queue::ProduceResponse>& responses) override {
    // Requests are written in order and the first error ends the loop. If the second of three is
    // too large, the first is already stored and has its response, and the third is not tried.
    for (const queue::ProduceRequest& r : requests) {
      if (lang::error err = CheckMessageSize(*diskQueueConfig_, cfg_->ID, r.Data.size())) return err;
      if (r.Topic.empty()) throw lang::Panic(errors::New("topic is required"));
      // The topic is compared with the queue's ID, not its name. A mismatch is raised, while size
      // and write errors are returned.
      if (r.Topic != cfg_->ID) throw lang::Panic(errors::Errorf("invalid topic: %v vs %v", r.Topic, cfg_->ID));
      WriteResponse w = q_->Put(r.Data);
      if (!w) return w.error();
      queue::ProduceResponse resp;
      resp.Topic = cfg_->ID;
      resp.Partition = 0;
      resp.Offset = queue::Offset{.Segment = w->Segment, .Position = w->Position, .Version = 0};
      resp.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                           lang::Now().time_since_epoch())
                           .count();
      responses.push_back(std::move(resp));
    }
    return nullptr;
  }
  // Leaves the queue open, since the registry and other producers share it; DiskQueue::Close is
  // what closes it.
  lang::error Close() override { return nullptr; }

 private:
  std::shared_ptr<DiskBasedQueue> q_;
  queue::QueueConfigPtr cfg_;
  DiskQueueConfigPtr diskQueueConfig_;
};

}  // namespace

// Both limits are inclusive: with 1 and 10, sizes 1 and 10 pass while 0 and 11 are refused. A
// negative limit counts as 0, because converting it straight to size_t would give a huge number.
lang::error CheckMessageSize(const DiskQueueConfig& cfg, const std::string& id, size_t n) {
  if (n < static_cast<size_t>(std::max(cfg.MinMsgSize, 0)) ||
      n > static_cast<size_t>(std::max(cfg.MaxMsgSize, 0))) {
    return errors::Errorf("queue:%v, invalid message size: %v, should between: %v TO %v", id, n, cfg.MinMsgSize,
                          cfg.MaxMsgSize);
  }
  return nullptr;
}

// Opens the queue and registers it; an id already registered is a success with nothing done. The
// lock is held from the check to the registration, so two threads using a new id at once do not
// open the same files twice. An error returns before the registration, so a later call tries
// again.
lang::error DiskQueue::Init(const std::string& id) {
  std::lock_guard lock(initLocker);
  if (queues.Get(id)) return nullptr;
  LOG_TRACEF("init queue: %s", id);
  // Has to come before GetDataPath, since the id becomes part of a directory path that is then
  // created.
  if (lang::error err = ValidateQueueID(id)) return err;
  const std::string dir = GetDataPath(id);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows when the queue opens
  auto q = NewDiskQueueByConfig(id, dir, cfg);
  if (!q) return q.error();
  queues.Put(id, *q);
  if (cfg->CompressAndCleanupDuringInit) {
    // Both cleanup steps are given the segment the queue is reading at this moment; compression
    // runs before deletion.
    const int64_t segment = (*q)->ReadContext().Segment;
    compressFiles(id, segment);
    deleteUnusedFiles(id, segment);
  }
  return nullptr;
}

// Opens the queue on first use. Get is repeated after Init because Init returns only an error, and
// the result is null when opening failed, with the reason in the log.
std::shared_ptr<DiskBasedQueue> DiskQueue::lookup(const std::string& id) {
  if (auto q = queues.Get(id)) return q;
  if (lang::error err = Init(id)) LOG_ERRORF("failed to init queue [%v], err: %v", id, err);
  return queues.Get(id);
}

// For callers that have no way to return an error: a queue that cannot be opened is raised instead
// of handed back as null.
std::shared_ptr<DiskBasedQueue> DiskQueue::mustLookup(const std::string& id) {
  auto q = lookup(id);
  if (!q) throw lang::Panic(errors::Errorf("queue [%v] not found", id));
  return q;
}

lang::error DiskQueue::Push(const std::string& id, std::string_view data) {
  auto q = lookup(id);
  if (!q) return errors::Errorf("queue [%v] not found", id);
  // Checked after the lookup, so even a refused message may have opened the queue.
  if (lang::error err = CheckMessageSize(*cfg, id, data.size())) return err;
  WriteResponse w = q->Put(data);
  return w ? lang::error() : w.error();
}

// The shared pointer from mustLookup is gone once this returns, so the reference counts on the
// registry to keep the queue alive. It should not be kept across Destroy.
lang::Channel<std::string>& DiskQueue::ReadChan(const std::string& id) { return mustLookup(id)->ReadChan(); }

queue::PopResult DiskQueue::Pop(const std::string& id, lang::Duration timeout) {
  auto q = mustLookup(id);
  queue::PopResult r;
  // A zero or negative timeout means waiting without a limit. If the receive ends without a
  // message, Data stays empty and TimedOut stays false.
  if (timeout.Nanoseconds() <= 0) {
    auto m = q->ReadChan().Receive();
    if (m) r.Data = std::move(*m);
    return r;
  }
  // Every outcome other than kOk is reported as a timeout, with Data cleared so that no partial
  // value is returned.
  if (q->ReadChan().ReceiveFor(timeout, r.Data) != lang::RecvStatus::kOk) {
    r.Data.clear();
    r.TimedOut = true;
  }
  return r;
}

int64_t DiskQueue::Depth(const std::string& id) { return mustLookup(id)->Depth(); }

queue::Offset DiskQueue::LatestOffset(const queue::QueueConfigPtr& q) { return mustLookup(q->ID)->LatestOffset(); }

uint64_t DiskQueue::GetStorageSize(const std::string& id) {
  auto q = mustLookup(id);
  // The directory is derived from the file being read, and a failure to measure it is reported as
  // size 0.
  const std::string dir = std::filesystem::path(q->ReadContext().FileName).parent_path().string();
  auto size = status::DirSize(dir);
  return size ? *size : 0;
}

std::vector<std::string> DiskQueue::GetQueues() { return queues.Names(); }

// Does not open a queue just to close it: an id that is not registered is raised. The entry stays
// in the registry afterwards; only Destroy removes it.
lang::error DiskQueue::Close(const std::string& id) {
  auto q = queues.Get(id);
  if (!q) throw lang::Panic(errors::Errorf("queue [%v] not found", id));
  return q->Close();
}

// Goes on after a failure so that the remaining queues are still closed. Each error is logged, and
// the first one is returned.
lang::error DiskQueue::Close() {
  lang::error first;
  for (const auto& q : queues.All()) {
    if (lang::error err = q->Close()) {
      LOG_ERROR(err);
      if (!first) first = err;
    }
  }
  return first;
}

lang::error DiskQueue::Destroy(const std::string& id) {
  auto q = queues.Get(id);
  if (!q) return nullptr;
  if (lang::error err = q->Destroy()) return err;
  // Removed only once the destruction succeeded, so after an error the queue is still registered
  // and the call can be repeated.
  queues.Remove(id);
  return nullptr;
}

lang::Result<queue::ConsumerAPIPtr> DiskQueue::AcquireConsumer(const queue::QueueConfigPtr& q,
                                                               const queue::ConsumerConfigPtr& c) {
  auto committed = queue::GetOffset(q, c);
  // Without a usable committed offset the consumer starts from a default-constructed one.
  const queue::Offset offset = committed ? *committed : queue::Offset{};
  auto dq = lookup(q->ID);
  if (!dq) throw lang::Panic(errors::Errorf("queue [%v] not found", q->Name));
  const queue::Offset latest = dq->LatestOffset();
  // Segment 0 with position 0 is taken to mean that nothing was ever written; segment 1 with
  // position 0 passes.
  if (latest.Segment == 0 && latest.Position == 0) return lang::Fail(errors::New("empty queue"));
  // A segment restored from its archive while positioning answers "not
  // found" first; positioning again opens the restored file.
  AcquireConsumerResult r = dq->AcquireConsumer(q, c, offset);
  if (r.Err && r.Consumer) r.Err = r.Consumer->ResetOffset(offset.Segment, offset.Position);
  if (r.Err) {
    // The consumer is closed here because the caller receives only the error. The result of Close
    // is dropped so that the positioning error is the one reported.
    if (r.Consumer) (void)r.Consumer->Close();
    return lang::Fail(r.Err);
  }
  return r.Consumer;
}

lang::error DiskQueue::ReleaseConsumer(const queue::QueueConfigPtr&, const queue::ConsumerConfigPtr&,
                                       const queue::ConsumerAPIPtr& consumer) {
  return consumer ? consumer->Close() : nullptr;
}

lang::Result<queue::ProducerAPIPtr> DiskQueue::AcquireProducer(const queue::QueueConfigPtr& q) {
  if (!q || q->ID.empty()) throw lang::Panic(errors::New("queue config is nil"));
  auto dq = queues.Get(q->ID);
  if (!dq) {
    // Unlike lookup, a failure to open is raised with its cause instead of being logged.
    if (lang::error err = Init(q->ID)) throw lang::Panic(err);
    dq = queues.Get(q->ID);
  }
  if (!dq) return lang::Fail(errors::Errorf("queue:%v not found", q->ID));
  return queue::ProducerAPIPtr(std::make_shared<Producer>(dq, q, cfg));
}

// Nothing to undo: a producer holds only shared pointers, which are released when its last owner
// drops it.
lang::error DiskQueue::ReleaseProducer(const queue::QueueConfigPtr&, const queue::ProducerAPIPtr&) { return nullptr; }

lang::Result<queue::Offset> DiskQueue::GetOffset(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c) {
  return loadOffset(q, c);
}

lang::Result<bool> DiskQueue::CommitOffset(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c,
                                           const queue::Offset& offset) {
  return saveOffset(q, c, offset);
}

lang::error DiskQueue::DeleteOffset(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c) {
  return deleteOffset(q, c);
}

}  // namespace framework::modules::queue::disk_queue
