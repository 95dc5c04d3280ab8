/*
 * Counts running replies in one process-wide atomic: Take adds one while the count is below the
 * configured limit, and the slot's destructor takes it off again, so a slot must live as long as
 * its reply.
 */
#include "modules/assistant/api/reply_admission.h"

#include <atomic>

#include "framework/core/api/writers.h"
#include "framework/core/env/env.h"
#include "framework/core/lang/record.h"

namespace modules::assistant::api {

namespace {

std::atomic<int> running{0};

struct ChatLimits {
  int MaxConcurrentReplies = kDefaultMaxConcurrentReplies;
};
DESCRIBE_RECORD(ChatLimits, NO_BASES, (MaxConcurrentReplies, R"(config:"max_concurrent_replies")"));

int Limit() {
  ChatLimits limits;
  (void)framework::core::env::ParseConfig("chat", &limits);
  // Zero or a negative setting falls back to the default and does not switch the limit off.
  return limits.MaxConcurrentReplies > 0 ? limits.MaxConcurrentReplies : kDefaultMaxConcurrentReplies;
}

}  // namespace

ReplySlot ReplySlot::Take() {
  const int limit = Limit();
  int n = running.load();
  while (n < limit) {
    // A failed exchange reloads n, so the limit is tested again: at limit 500 and count 499, one
    // of two racing callers gets the slot.
    if (running.compare_exchange_weak(n, n + 1)) return ReplySlot(true);
  }
  return ReplySlot(false);
}

ReplySlot::~ReplySlot() {
  if (held_) running.fetch_sub(1);
}

void RefuseBusy(framework::lib::httpserver::ResponseWriter& w) {
  w.Header().Set("Retry-After", "5");
  framework::core::api::WriteError(w, "too many chat replies in progress, try again later", 503);
}

}  // namespace modules::assistant::api
