// File: request.h
// One request to a queue. The asking thread owns it (on its stack), queues
// it and waits until it is done: first writing it itself when it is a
// record and the I/O lock is free, or spinning briefly on `state` (another
// writer usually answers within microseconds), then asleep on `cv` after
// setting `sleeping` under the queue's lock. The handling thread moves
// `state` on under that lock and notifies only a sleeping asker, while still
// holding the lock; it touches the request no more once it saw the asker
// awake and stored kDone (the asker may return and destroy it then).
#pragma once

#include <atomic>
#include <condition_variable>
#include <optional>
#include <string_view>

#include "framework/modules/queue/disk_queue/disk_queue.h"

namespace framework::modules::queue::disk_queue::internal {

struct Request {
  enum class Kind { kWrite, kEmpty, kSkip, kExit };
  // kAccepted: the I/O thread took it; kDone: `response` holds the answer.
  enum State : int { kQueued, kAccepted, kDone };
  explicit Request(Kind k) : kind(k) {}

  const Kind kind;
  // kWrite: the caller's bytes, valid until done.
  std::string_view payload;
  std::atomic<int> state{kQueued};
  // The asker waits on `cv`, made when it goes to sleep (both set and read
  // under the queue's lock): most requests are answered before.
  bool sleeping = false;
  // Out of the FIFO, taken by the thread handling it (under the queue's lock).
  bool taken = false;
  // kWrite: the record's answer; the others: Error only.
  WriteResponse response;
  std::optional<std::condition_variable> cv;
};

}  // namespace framework::modules::queue::disk_queue::internal
