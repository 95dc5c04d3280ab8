/*
 * Wraps fetched messages as records in one list value and later hands out pointers to those same
 * records, with BatchOf adding the rules for a missing or foreign value on top of MessagesOf.
 */
#include "framework/core/queue/message_list.h"

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/record.h"

namespace framework::core::queue {

lang::Value MessageListValue(std::vector<Message> messages) {
  lang::List items;
  items.reserve(messages.size());
  for (Message& m : messages) items.push_back(lang::FromRecord(std::move(m)));
  return lang::Value::TypedList(std::move(items), lang::Kind::Record);
}

lang::Result<std::vector<Message*>> MessagesOf(const lang::Value& v) {
  auto notMessages = [&] {
    return lang::Fail(lang::Errorf("interface conversion: interface {} is %T, not []queue.Message", v));
  };
  if (!v.IsList()) return notMessages();
  // Record types are told apart by the address of their RecordInfo, not by name.
  const lang::RecordInfo* info = &lang::RecordOf<Message>();
  std::vector<Message*> out;
  const lang::List& items = v.AsList();
  out.reserve(items.size());
  for (const lang::Value& item : items) {
    // One foreign item rejects the whole list; an empty list has nothing to check and gives an
    // empty vector.
    if (!item.IsRecord() || item.record_info() != info) return notMessages();
    out.push_back(static_cast<Message*>(item.record_object()));
  }
  return out;
}

std::optional<std::vector<Message*>> BatchOf(const lang::Result<lang::Value>& found) {
  // Whatever error the lookup carries counts as "no batch" and is dropped here.
  if (!found || found->IsNull()) return std::nullopt;
  lang::Result<std::vector<Message*>> messages = MessagesOf(*found);
  if (!messages) throw lang::Panic(messages.error());
  return std::move(*messages);
}

}  // namespace framework::core::queue
