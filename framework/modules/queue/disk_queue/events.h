// File: events.h
// Segment events: a queue's writer announces "WriteComplete" when it leaves a
// segment, a consumer "ReadComplete" when it has read one to its end. The
// disk-queue module listens to archive, restore ahead and clean up.
//
//   disk_queue::RegisterEventListener(handler);   // module set-up
//   disk_queue::DeliverHeldEvents();              // module start
//   disk_queue::Notify("q1", disk_queue::WriteComplete, 3);
//
// Queues open before the module starts, so Notify keeps the events raised
// until DeliverHeldEvents, in order and without limit (their raisers never
// wait for a listener that is not there yet), and then hands them over.
// From then on Notify calls every listener on the caller's thread, in
// registration order, and ignores their errors. Any thread may call these.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"

namespace framework::modules::queue::disk_queue {

namespace lang = framework::core::lang;

using EventType = std::string;
inline const EventType WriteComplete = "WriteComplete";
inline const EventType ReadComplete = "ReadComplete";

struct Event {
  std::string Queue;
  EventType Type;
  int64_t FileNum = 0;
};
DECLARE_RECORD(Event);

using EventHandler = std::function<lang::error(const std::string& queue, const EventType& type, int64_t segment)>;

// Appends a listener.
void RegisterEventListener(EventHandler handler);
// Announces an event on a queue's segment (see above for when listeners run).
void Notify(const std::string& queue, const EventType& type, int64_t segment);
// Hands the events held so far to the listeners, oldest first, on the
// caller's thread; events raised meanwhile follow them. Later events reach
// the listeners directly. Calling it again does nothing.
void DeliverHeldEvents();

namespace internal {
// The events held and not yet delivered (tests).
size_t HeldEventsForTest();
// Forgets listeners and held events and holds events again (tests only).
void ResetEventsForTest();
}  // namespace internal

}  // namespace framework::modules::queue::disk_queue
