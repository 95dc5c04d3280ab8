// File: reply_admission.h
// How many chat replies stream at once. A reply holds a handler thread and
// a model connection for up to half an hour, so past `chat.max_concurrent_replies`
// (default 500) a new one is refused with 503 and "Retry-After" before
// anything is stored.
//
//   ReplySlot slot = ReplySlot::Take();
//   if (!slot) return RefuseBusy(w);
//
// Any thread; the count is one atomic.
#pragma once

#include "framework/lib/httpserver/response_writer.h"

namespace modules::assistant::api {

inline constexpr int kDefaultMaxConcurrentReplies = 500;

class ReplySlot {
 public:
  // A slot when fewer replies than the limit are streaming; else an empty one.
  static ReplySlot Take();
  ReplySlot(ReplySlot&& o) noexcept : held_(o.held_) { o.held_ = false; }
  ReplySlot& operator=(ReplySlot&&) = delete;
  ReplySlot(const ReplySlot&) = delete;
  ~ReplySlot();
  explicit operator bool() const { return held_; }

 private:
  explicit ReplySlot(bool held) : held_(held) {}
  bool held_;
};

// 503 "too many chat replies in progress" with "Retry-After".
void RefuseBusy(framework::lib::httpserver::ResponseWriter& w);

}  // namespace modules::assistant::api
