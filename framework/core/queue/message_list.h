// File: message_list.h
// A batch of queue messages as it travels through a pipeline context: a list
// value of Message records ([]queue.Message), which later processors of the
// chain read back and may change in place.
//
//   ctx->Set("messages", queue::MessageListValue(std::move(fetched)));
//   auto batch = queue::BatchOf(ctx->GetValue("messages"));   // in another processor
//   if (!batch) return nullptr;                                // nothing there
//   for (queue::Message* m : *batch) ...
#pragma once

#include <optional>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/core/queue/consumer.h"

namespace framework::core::queue {

// The list value holding the messages, each a record shared by every copy
// of the value.
lang::Value MessageListValue(std::vector<Message> messages);

// The messages held by `v`, in order; they stay owned by the value (and its
// copies), so a change made through a pointer is seen by every reader. An
// error names the value's type when it is not a list of Message records.
lang::Result<std::vector<Message*>> MessagesOf(const lang::Value& v);

// The batch a processor finds under its key (`found`: the result of the
// context lookup): none when the key is absent or null; throws lang::Panic
// with MessagesOf's error for a value of another type.
std::optional<std::vector<Message*>> BatchOf(const lang::Result<lang::Value>& found);

}  // namespace framework::core::queue
