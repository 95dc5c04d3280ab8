// File: hub.h
// The hub: the one thread that tracks the open sessions and hands every
// broadcast and every greeting to the sessions' queues, never waiting on a
// session. Registration and unregistration are hand-offs (the caller waits
// until the hub took the session); broadcasts wait in a queue with room for
// 5 and are dropped beyond that.
//
// The process has one hub (ProcessHub); tests make their own. All methods
// may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "framework/core/api/websocket/websocket.h"

namespace framework::core::api::websocket::internal {

inline constexpr size_t kBroadcastRoom = 5;

// What a session gets on connect besides its identifier.
struct Greeting {
  bool welcome = false;        // "SYSTEM" + the environment's welcome text
  bool loggingConfig = false;  // "CONFIG" + the logging settings as JSON
};

class Hub {
 public:
  Hub() = default;
  ~Hub() { Stop(); }
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Starts the hub thread (and, with `testBroadcast`, a thread offering
  // "testing websocket broadcast" every 30 s). Later calls do nothing.
  void Start(Greeting greeting, bool testBroadcast);
  // Adds the session and queues its greeting; false when the hub stopped.
  bool Register(const std::shared_ptr<WebsocketConnection>& c);
  // Removes the session and closes its queue (also when the hub stopped).
  void Unregister(const std::shared_ptr<WebsocketConnection>& c);
  // Queues a broadcast without waiting; false when 5 wait or the hub stopped.
  bool Offer(std::string text);
  // Ends the hub thread and closes the queue of every open session.
  void Stop();

 private:
  enum class Kind { kBroadcast, kRegister, kUnregister };
  struct Event {
    Kind kind;
    std::string text;
    std::shared_ptr<WebsocketConnection> conn;
    bool* taken = nullptr;  // a hand-off's sender waits on it
  };

  bool HandOff(Kind kind, const std::shared_ptr<WebsocketConnection>& c);
  void Run(std::stop_token stop);
  void Handle(Event& e);
  void TestBroadcasts(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;   // events or stop, for the hub thread
  std::condition_variable takenCv_;  // hand-offs taken, room, or stop
  std::deque<Event> events_;
  size_t broadcasts_ = 0;  // broadcasts among events_
  bool started_ = false;
  bool stopped_ = false;
  Greeting greeting_;

  // The hub thread's own.
  std::set<std::shared_ptr<WebsocketConnection>> connections_;
  std::map<std::string, std::shared_ptr<WebsocketConnection>> sessions_;

  std::jthread thread_;
  std::jthread tester_;
};

Hub& ProcessHub();

}  // namespace framework::core::api::websocket::internal
