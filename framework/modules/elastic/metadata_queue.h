// File: metadata_queue.h
// The change records of the cluster module: activities and the messages of
// the metadata change queue "elasticsearch##metadata##index_state_change_v1".
//
//   event::Activity a = NewActivity("metadata", "index_state_change", "create", labels, nullptr, payload);
//   if (lang::error err = PushActivity(a)) LOG_ERROR(err);
//
// Any thread. A queue without a backend makes the push panic, as every
// queue push does.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/event/audit.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/core/util/mapstr.h"
#include "framework/core/util/object_diff.h"

namespace framework::modules::elastic {

namespace lang = ::framework::core::lang;
namespace util = ::framework::core::util;
namespace event = ::framework::core::event;

inline constexpr const char* kMetadataQueueName = "elasticsearch##metadata##index_state_change_v1";

// An activity of category "elasticsearch" with a new identifier, stamped now.
// A non-empty `changelog` becomes its "changelog".
event::Activity NewActivity(const std::string& group, const std::string& name, const std::string& type,
                            util::MapStr labels, const std::vector<util::Change>* changelog, util::MapStr payload);

// Pushes one event of category "elasticsearch" named `name` onto the
// metadata change queue, after fetching (or creating) and labelling the
// queue's configuration.
lang::error PushMetadataEvent(const std::string& name, util::MapStr labels, util::MapStr payload);
// PushMetadataEvent("activity", none, {"activity": the activity}).
lang::error PushActivity(const event::Activity& activity);

// The JSON form of a described record as a dynamic map (null on failure).
template <class T>
lang::Value RecordToMap(const T& record);

// The value at a path of map keys; null where a step is missing.
lang::Value ValueAt(const lang::Value& v, std::initializer_list<std::string_view> path);

// A change list as the "changelog" value of an activity.
lang::Value ChangelogValue(const std::vector<util::Change>& changes);

namespace internal {
lang::Value ParseOrNull(const std::string& text);
}  // namespace internal

}  // namespace framework::modules::elastic

#include "framework/core/lang/json.h"

namespace framework::modules::elastic {
template <class T>
lang::Value RecordToMap(const T& record) {
  lang::Result<std::string> text = lang::json::Encode(record);
  if (!text) return nullptr;
  return internal::ParseOrNull(*text);
}
}  // namespace framework::modules::elastic
