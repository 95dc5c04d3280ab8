/*
 * Passes segment events from the threads that raise them to the registered listeners, through one
 * process-wide state guarded by a mutex. Until delivery starts, and while it is draining the
 * backlog, events go to a queue; afterwards the raising thread calls the listeners itself.
 * Listeners run with the mutex released.
 */
#include "framework/modules/queue/disk_queue/events.h"

#include <deque>
#include <mutex>
#include <vector>

#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::modules::queue::disk_queue {

DESCRIBE_RECORD(Event, NO_BASES, (Queue, ""), (Type, ""), (FileNum, ""));

namespace {

struct Listeners {
  std::mutex mu;
  std::vector<EventHandler> handlers;
  // Events raised before DeliverHeldEvents, and while it hands them over.
  std::deque<Event> held;
  bool holding = true;
  // Keeps Notify queueing during the hand-over, so a new event can't overtake an older one still
  // waiting.
  bool delivering = false;
};
Listeners& State() {
  static Listeners state;
  return state;
}

void Call(const std::vector<EventHandler>& handlers, const Event& e) {
  for (const EventHandler& h : handlers) (void)h(e.Queue, e.Type, e.FileNum);
}

}  // namespace

void RegisterEventListener(EventHandler handler) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.handlers.push_back(std::move(handler));
}

void Notify(const std::string& queue, const EventType& type, int64_t segment) {
  if (lang::DebugMode()) LOG_TRACEF("notify on queue: %v, type: %v, segment: %v", queue, type, segment);
  auto& s = State();
  std::vector<EventHandler> handlers;
  {
    std::lock_guard lock(s.mu);
    if (s.holding || s.delivering) {
      s.held.push_back(Event{queue, type, segment});
      return;
    }
    // The copy lets listeners run without the lock; a listener that registers another or raises an
    // event would otherwise deadlock on this non-recursive mutex.
    handlers = s.handlers;
  }
  Call(handlers, Event{queue, type, segment});
}

void DeliverHeldEvents() {
  auto& s = State();
  std::unique_lock lock(s.mu);
  if (!s.holding) return;
  s.holding = false;
  s.delivering = true;
  while (!s.held.empty()) {
    Event e = std::move(s.held.front());
    s.held.pop_front();
    // Copied afresh for each event, so a listener registered during the hand-over receives the
    // events after it.
    std::vector<EventHandler> handlers = s.handlers;
    lock.unlock();
    try {
      Call(handlers, e);
    } catch (...) {
      lock.lock();
      s.delivering = false;  // later events must not stay held behind a failed listener
      throw;
    }
    lock.lock();
  }
  // Cleared under the same lock that found the queue empty, so no event can be queued in between
  // and left there.
  s.delivering = false;
}

namespace internal {
size_t HeldEventsForTest() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  return s.held.size();
}

void ResetEventsForTest() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.handlers.clear();
  s.held.clear();
  s.holding = true;
  s.delivering = false;
}
}  // namespace internal

}  // namespace framework::modules::queue::disk_queue
