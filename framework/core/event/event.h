// File: event.h
// Event: a small time-stamped record (a metrics sample, a routing-table
// snapshot, a pipeline's run log) that its producer hands to a queue as
// JSON (save.h), with access by dotted keys: "@timestamp" is the time,
// "@metadata" and "@metadata.<path>" address the free metadata map `Meta`,
// every other key a path in the payload `Fields`.
//
//   event::Event e;
//   e.Metadata.Category = "elasticsearch", e.Metadata.Name = "index_routing_table";
//   e.PutValue("index.shards", lang::Value(3));
//   e.PutValue("@metadata.source", lang::Value("probe"));
//   event::Save(&e);                                  // to the "metrics" queue
//
// An event belongs to one thread at a time: saving writes into it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::event {

namespace lang = framework::core::lang;
namespace util = framework::core::util;

// "no timestamp found": a value put at "@timestamp" that is no time.
const lang::error& ErrNoTimestamp();
// "no data found": a value put at "@metadata" that is no string-keyed map.
const lang::error& ErrNoData();

// Who produced an event: the process-wide description of this instance
// (save.h keeps the current one). Not changed once registered.
struct AgentMeta {
  std::string DefaultMetricQueueName = "metrics";
  std::string LoggingQueueName = "logging";
  std::string AgentID;
  std::string HostID;
  std::string Hostname;
  std::string MajorIP;
  std::vector<std::string> IP;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Labels;
};
DECLARE_RECORD(AgentMeta);

// What kind of event it is (for example "elasticsearch" /
// "index_routing_table" with the data type "snapshot").
struct EventMetadata {
  util::MapStr Labels = nullptr;
  std::string Category;
  std::string Name;
  std::string Version;
  std::string Datatype;
};
DECLARE_RECORD(EventMetadata);

struct Event {
  std::shared_ptr<AgentMeta> Agent;
  // The queue to push to; empty: the agent's default metrics queue.
  std::string QueueName;
  lang::Time Timestamp{};
  EventMetadata Metadata;
  util::MapStr Fields;
  // Free metadata, addressed by the "@metadata" keys; absent until set.
  util::MapStr Meta = nullptr;
  // Kept with the event by its producer; never serialised.
  lang::Value Private;
  bool TimeSeries = false;

  // "%v %v %v": whole seconds since the Unix epoch, category, name.
  std::string String() const;
  // Stores the identifier under the plain key "_id" of Meta (made when absent).
  void SetID(std::string id);

  // "@timestamp": the time. "@metadata": the whole Meta map; "@metadata."
  // and a path: the value there (an empty map and no error when Meta is
  // absent). Any other key (also "@metadataX"): the path in Fields. A
  // missing key is the MapStr error ("key=<path>: key not found").
  lang::Result<lang::Value> GetValue(std::string_view key) const;
  // Answers the value it replaced. "@timestamp" takes a time value
  // (ErrNoTimestamp otherwise; the time is unchanged) and answers none;
  // "@metadata" takes a MapStr or plain map, which replaces Meta (ErrNoData
  // otherwise) and answers none; "@metadata.<path>" makes Meta when absent.
  lang::Result<lang::Value> PutValue(std::string_view key, lang::Value value);
  // "@metadata" drops Meta; "@metadata.<path>" deletes there (nothing when
  // Meta is absent); any other key ("@timestamp" too) deletes in Fields.
  lang::error Delete(std::string_view key);
  // With `add`, stores the map under the plain key "error" of Fields.
  void SetErrorWithOption(util::MapStr errorMap, bool add);
};
DECLARE_RECORD(Event);

}  // namespace framework::core::event
