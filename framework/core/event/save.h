// File: save.h
// Saving events to queues, and the process-wide agent description that
// saved metrics events carry.
//
//   event::RegisterMeta(std::make_shared<event::AgentMeta>(agent));   // the metrics module, once
//   lang::error err = event::Save(&e);      // to e.QueueName, else the agent's metrics queue
//   event::SaveLog(&runLog);                // to the agent's logging queue
//
// Saves run on any thread. The current agent is one atomically replaced
// shared pointer; an event must not be saved from two threads at once.
#pragma once

#include <memory>

#include "framework/core/event/event.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"

namespace framework::core::event {

// Makes `meta` the current agent (not changed afterwards).
void RegisterMeta(std::shared_ptr<AgentMeta> meta);
// The current agent; the first call before any RegisterMeta makes the
// default (only the queue names "metrics" and "logging") and keeps it.
std::shared_ptr<AgentMeta> GetMeta();

// SaveWithTimestamp with the current time.
lang::error Save(Event* event);
// Sets the event's timestamp and pushes its JSON. An event that names a
// queue goes there as it is. Otherwise it goes to the agent's default
// metrics queue (recorded as its QueueName), takes the current agent when
// it has none, and counts "metrics.save" under category.name. Answers the
// push's error. Panics: "event can't be nil", "queue can't be nil" (no
// metrics queue name), and a JSON encoding failure.
lang::error SaveWithTimestamp(Event* event, lang::Time t);
// Sets the timestamp to now and the agent to the current one, counts
// "metrics.savelog" under category.name and pushes the JSON to the agent's
// logging queue (the event's own queue name is not used). Panics: "event
// can't be nil", "queue can't be nil", a push failure, a JSON failure.
lang::error SaveLog(Event* event);

// Whatever saves events.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual lang::error Save(Event* event) = 0;
  virtual lang::error SaveWithTimestamp(Event* event, lang::Time t) = 0;
};

// Saves through the queues (Save and SaveWithTimestamp above).
class QueueEventSink final : public EventSink {
 public:
  lang::error Save(Event* event) override;
  lang::error SaveWithTimestamp(Event* event, lang::Time t) override;
};

namespace internal {
// Forgets the current agent (tests only).
void ResetMetaForTest();
}  // namespace internal

}  // namespace framework::core::event
