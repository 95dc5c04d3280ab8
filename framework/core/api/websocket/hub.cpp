/*
 * Passes events through one queue guarded by mu_ to a single thread, which handles them in order
 * with the lock released; the session containers belong to that thread and need no lock. A
 * broadcast is queued and forgotten, while a hand-off points to a flag on its caller's stack that
 * the thread sets when it takes the event. Stopping is final: a stopped hub cannot be started
 * again.
 */
#include "framework/core/api/websocket/hub.h"

#include <algorithm>
#include <condition_variable>

#include "framework/core/global/global.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/logging/logger/setup.h"
#include "framework/core/util/json.h"

namespace framework::core::api::websocket::internal {

namespace {

namespace logger = framework::core::logging::logger;
namespace util = framework::core::util;

constexpr auto kTestBroadcastPeriod = std::chrono::seconds(30);

std::string LoggingConfigJSON() {
  std::shared_ptr<logger::LoggingConfig> cfg = logger::GetLoggingConfig();
  return cfg ? util::MustToJSON(*cfg) : "null";
}

}  // namespace

void Hub::Start(Greeting greeting, bool testBroadcast) {
  {
    std::lock_guard lock(mu_);
    // Events queued before the start are kept and handled first. After a Stop no thread is
    // created.
    if (started_ || stopped_) return;
    started_ = true;
    greeting_ = greeting;
  }
  thread_ = std::jthread([this](std::stop_token stop) {
    lang::RunGuarded([this, &stop] { Run(stop); },
                     [](const lang::Panic& p) { LOG_ERRORF("websocket hub: %v", p.Text()); });
  });
  if (testBroadcast) tester_ = std::jthread([this](std::stop_token stop) { TestBroadcasts(stop); });
}

// Blocks until the hub thread takes the event or the hub stops, so a call before Start waits, and
// the hub thread itself must not call it.
bool Hub::HandOff(Kind kind, const std::shared_ptr<WebsocketConnection>& c) {
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  bool taken = false;
  events_.push_back(Event{kind, {}, c, &taken});
  cv_.notify_one();
  takenCv_.wait(lock, [&] { return taken || stopped_; });
  // The queued event points at `taken` on this stack, so it has to leave the queue before the
  // function returns.
  if (!taken) {
    std::erase_if(events_, [&](const Event& e) { return e.taken == &taken; });
  }
  return taken;
}

bool Hub::Register(const std::shared_ptr<WebsocketConnection>& c) { return HandOff(Kind::kRegister, c); }

void Hub::Unregister(const std::shared_ptr<WebsocketConnection>& c) {
  // A stopped hub closed the queues it knew; this one may not have been among them.
  if (!HandOff(Kind::kUnregister, c)) c->signalChannel().Close();
}

bool Hub::Offer(std::string text) {
  std::lock_guard lock(mu_);
  // Counts broadcasts alone; waiting hand-offs use up no room.
  if (stopped_ || broadcasts_ >= kBroadcastRoom) return false;
  events_.push_back(Event{Kind::kBroadcast, std::move(text), nullptr, nullptr});
  broadcasts_++;
  cv_.notify_one();
  return true;
}

void Hub::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  takenCv_.notify_all();
  // Threads never started or already joined are skipped, so the destructor may call Stop again.
  // The stop request is what wakes the tester from its sleep.
  for (std::jthread* t : {&tester_, &thread_}) {
    if (!t->joinable()) continue;
    t->request_stop();
    t->join();
  }
}

void Hub::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, stop, [&] { return stopped_ || !events_.empty(); });
    // Stopping goes before queued events: broadcasts still waiting are not sent, and waiting
    // hand-offs return false.
    if (stopped_ || stop.stop_requested()) break;
    Event e = std::move(events_.front());
    events_.pop_front();
    if (e.kind == Kind::kBroadcast) {
      broadcasts_--;
      takenCv_.notify_all();  // room for a waiting test broadcast
    }
    // Set before the lock is released, because the caller may return afterwards and the flag with
    // it. The caller can therefore resume before Handle has run.
    if (e.taken != nullptr) {
      *e.taken = true;
      takenCv_.notify_all();
    }
    // Handling without the lock lets other threads queue events meanwhile.
    lock.unlock();
    Handle(e);
    lock.lock();
  }
  // Stopped through its token alone, the hub still refuses what comes later.
  stopped_ = true;
  takenCv_.notify_all();
  lock.unlock();
  for (const auto& c : connections_) c->signalChannel().Close();
  connections_.clear();
  sessions_.clear();
}

void Hub::Handle(Event& e) {
  switch (e.kind) {
    case Kind::kBroadcast:
      if (e.text.empty()) return;
      for (const auto& c : connections_) c->Broadcast(e.text);
      return;
    case Kind::kUnregister:
      // A session that was already removed is ignored.
      if (connections_.erase(e.conn) == 0) return;
      sessions_.erase(e.conn->ID());
      e.conn->signalChannel().Close();
      return;
    case Kind::kRegister:
      connections_.insert(e.conn);
      sessions_[e.conn->ID()] = e.conn;
      // Start sets greeting_ before this thread exists and never changes it, so it is read without
      // the lock. A failed write is ignored, which costs the session that frame but does not hold
      // up the hub.
      if (greeting_.welcome) (void)e.conn->WriteMessage("SYSTEM", global::Env()->GetWelcomeMessage());
      if (greeting_.loggingConfig) (void)e.conn->WriteMessage("CONFIG", LoggingConfigJSON());
      (void)e.conn->WriteMessage("CONFIG", "websocket-session-id: " + e.conn->ID());
      return;
  }
}

void Hub::TestBroadcasts(std::stop_token stop) {
  std::mutex sleepMu;
  std::condition_variable_any sleeper;
  for (;;) {
    {
      std::unique_lock sleepLock(sleepMu);
      // The predicate is constantly false, so this returns false on timeout and on stop alike; the
      // check below tells them apart.
      if (sleeper.wait_for(sleepLock, stop, kTestBroadcastPeriod, [] { return false; })) return;
    }
    if (stop.stop_requested()) return;
    // Waits for room, as a blocking send would.
    std::unique_lock lock(mu_);
    // This wait does not watch the stop token, so it ends on a stop only because stopped_ is set
    // and takenCv_ notified.
    takenCv_.wait(lock, [&] { return stopped_ || broadcasts_ < kBroadcastRoom; });
    if (stopped_) return;
    events_.push_back(Event{Kind::kBroadcast, "testing websocket broadcast", nullptr, nullptr});
    broadcasts_++;
    cv_.notify_one();
  }
}

Hub& ProcessHub() {
  static auto* hub = new Hub();  // lives until the process ends; StopHub ends its thread
  return *hub;
}

}  // namespace framework::core::api::websocket::internal
