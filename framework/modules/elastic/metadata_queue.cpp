/*
 * Builds activity records and puts them as JSON messages on the metadata change queue. An activity
 * is first turned into a dynamic map, then wrapped in an event, encoded and pushed. Conversions to
 * dynamic values pass through JSON text, so their keys follow the records' JSON form, and a
 * failure there gives null; failing to encode the event or to push it comes back as an error.
 */
#include "framework/modules/elastic/metadata_queue.h"

#include "framework/core/event/event.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/json.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/util/uuid.h"

namespace framework::modules::elastic {

namespace queue = ::framework::core::queue;

namespace internal {
// The parse error is dropped, so a caller cannot tell broken text from the text "null".
lang::Value ParseOrNull(const std::string& text) {
  lang::Result<lang::Value> v = lang::json::Parse(text);
  return v ? *v : lang::Value();
}
}  // namespace internal

// With {"a": {"b": 1}} the path a, b gives 1, while a, b, c gives null because 1 is not a map. An
// empty path gives the value itself.
lang::Value ValueAt(const lang::Value& v, std::initializer_list<std::string_view> path) {
  const lang::Value* cur = &v;
  for (std::string_view key : path) {
    if (!cur->IsMapLike()) return nullptr;
    cur = cur->Find(key);
    if (!cur) return nullptr;
  }
  return *cur;
}

lang::Value ChangelogValue(const std::vector<util::Change>& changes) {
  lang::Result<std::string> text = lang::json::Encode(changes);
  return text ? internal::ParseOrNull(*text) : lang::Value();
}

event::Activity NewActivity(const std::string& group, const std::string& name, const std::string& type,
                            util::MapStr labels, const std::vector<util::Change>* changelog, util::MapStr payload) {
  event::Activity a;
  a.ID = util::GetUUID();
  a.Timestamp = lang::Now();
  a.Metadata.Labels = std::move(labels);
  a.Metadata.Category = "elasticsearch";
  a.Metadata.Group = group;
  a.Metadata.Name = name;
  a.Metadata.Type = type;
  if (changelog && !changelog->empty()) a.Changelog = ChangelogValue(*changelog);
  a.Fields = std::move(payload);
  return a;
}

lang::error PushMetadataEvent(const std::string& name, util::MapStr labels, util::MapStr payload) {
  queue::QueueConfigPtr cfg = queue::GetOrInitConfig(kMetadataQueueName);
  // Labels are set just when the queue has none, so existing ones are kept.
  if (cfg->LabelsSnapshot().empty()) {
    cfg->ReplaceLabels(util::MapStr{{"type", lang::Value("metadata")},
                                    {"name", lang::Value("index_state_change")},
                                    {"category", lang::Value("elasticsearch")},
                                    {"activity", lang::Value(true)}});
  }
  event::Event ev;
  ev.Timestamp = lang::Now();
  ev.Metadata.Category = "elasticsearch";
  ev.Metadata.Name = name;
  ev.Metadata.Labels = std::move(labels);
  ev.Fields = std::move(payload);
  lang::Result<std::string> bytes = lang::json::Encode(ev);
  if (!bytes) return bytes.error();
  return queue::Push(cfg, *bytes);
}

lang::error PushActivity(const event::Activity& activity) {
  return PushMetadataEvent("activity", nullptr, util::MapStr{{"activity", RecordToMap(activity)}});
}

}  // namespace framework::modules::elastic
