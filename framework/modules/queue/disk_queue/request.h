// File: request.h
// One request to a queue's I/O thread. The asking thread owns it (on its
// stack), queues it and waits on its condition until `done`; the I/O thread
// sets `accepted` when it takes the request and `done` with the answer, both
// under the queue's lock, and notifies while still holding that lock (the
// asker may return and destroy the request as soon as it sees `done`).
#pragma once

#include <condition_variable>
#include <string_view>

#include "framework/modules/queue/disk_queue/disk_queue.h"

namespace framework::modules::queue::disk_queue::internal {

struct Request {
  enum class Kind { kWrite, kEmpty, kSkip, kExit };
  explicit Request(Kind k) : kind(k) {}

  const Kind kind;
  // kWrite: the caller's bytes, valid until `done`.
  std::string_view payload;
  bool accepted = false;
  bool done = false;
  // kWrite: the record's answer; the others: Error only.
  WriteResponse response;
  std::condition_variable cv;
};

}  // namespace framework::modules::queue::disk_queue::internal
