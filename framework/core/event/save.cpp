/*
 * Stamps events, encodes them as JSON and pushes them to a queue, and holds the process-wide agent
 * description. The event is completed before Push, because the encoding is made there from the
 * event as it then stands. Current holds the one shared slot; RegisterMeta, GetMeta and the test
 * reset reach it through the shared_ptr atomic functions, and code added here has to do the same.
 */
#include "framework/core/event/save.h"

#include <atomic>

#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/stats/stats.h"
#include "framework/core/util/json.h"

namespace framework::core::event {

namespace {

// Read and replaced through the shared_ptr atomic functions, which take a
// lock: this toolchain's std::atomic<std::shared_ptr> unlocks a load with
// relaxed order, leaving the read unordered against the next store.
std::shared_ptr<AgentMeta>& Current() {
  static std::shared_ptr<AgentMeta> meta;
  return meta;
}

void CheckEvent(const Event* event) {
  if (event == nullptr) throw lang::Panic("event can't be nil");
}

bool Debug() { return global::Env()->IsDebug.load(); }

lang::error Push(const std::string& queueName, const Event& event) {
  return queue::Push(queue::GetOrInitConfig(queueName), util::MustToJSON(event));
}

}  // namespace

void RegisterMeta(std::shared_ptr<AgentMeta> meta) { std::atomic_store(&Current(), std::move(meta)); }

// When the slot is empty, a default agent is offered by compare-exchange. If another thread filled
// the slot first, the exchange fails and writes that thread's agent into meta, so both callers
// hold the same one.
std::shared_ptr<AgentMeta> GetMeta() {
  std::shared_ptr<AgentMeta> meta = std::atomic_load(&Current());
  if (meta) return meta;
  auto fresh = std::make_shared<AgentMeta>();
  // A RegisterMeta (or another first use) that came in between wins.
  if (std::atomic_compare_exchange_strong(&Current(), &meta, fresh)) return fresh;
  return meta;
}

lang::error Save(Event* event) { return SaveWithTimestamp(event, lang::Now()); }

lang::error SaveWithTimestamp(Event* event, lang::Time t) {
  CheckEvent(event);
  if (Debug()) {
    LOG_DEBUGF("%v-%v: %v", event->Metadata.Category, event->Metadata.Name, util::MustToJSON(event->Metadata));
  }
  event->Timestamp = t;
  // An event with a queue of its own leaves here, before the agent is filled in and the save is
  // counted.
  if (!event->QueueName.empty()) return Push(event->QueueName, *event);

  std::shared_ptr<AgentMeta> meta = GetMeta();
  if (meta->DefaultMetricQueueName.empty()) throw lang::Panic("queue can't be nil");
  // The name is kept in the event, so saving the same event again takes the early return above and
  // is not counted.
  event->QueueName = meta->DefaultMetricQueueName;
  if (!event->Agent) event->Agent = meta;
  stats::Increment("metrics.save", {event->Metadata.Category, event->Metadata.Name});
  return Push(event->QueueName, *event);
}

lang::error SaveLog(Event* event) {
  CheckEvent(event);
  std::shared_ptr<AgentMeta> meta = GetMeta();
  event->Timestamp = lang::Now();
  event->Agent = meta;
  if (meta->LoggingQueueName.empty()) throw lang::Panic("queue can't be nil");
  if (Debug()) {
    LOG_DEBUGF("%v-%v: %v, %v", event->Metadata.Category, event->Metadata.Name, util::MustToJSON(event->Metadata),
               util::MustToJSON(event->Fields));
  }
  stats::Increment("metrics.savelog", {event->Metadata.Category, event->Metadata.Name});
  // A failed push is thrown with the queue's error, so a normal return is always nullptr.
  if (lang::error err = Push(meta->LoggingQueueName, *event)) throw lang::Panic(err);
  return nullptr;
}

lang::error QueueEventSink::Save(Event* event) { return event::Save(event); }

lang::error QueueEventSink::SaveWithTimestamp(Event* event, lang::Time t) {
  return event::SaveWithTimestamp(event, t);
}

namespace internal {
void ResetMetaForTest() { std::atomic_store(&Current(), std::shared_ptr<AgentMeta>()); }
}  // namespace internal

}  // namespace framework::core::event
