/*
 * Describes the JSON form of events and implements their access by dotted key. Classify sorts a
 * key into the whole metadata map, a path in Meta or a path in Fields, and the read, write and
 * delete methods switch on that result; reads and writes handle "@timestamp" before it. Absent
 * maps are created by the first write that needs them, while a read leaves the event unchanged.
 */
#include "framework/core/event/event.h"

#include <chrono>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"

namespace framework::core::event {

// The two queue names are not listed, so they stay out of the JSON: a default agent encodes as {}.
DESCRIBE_RECORD(AgentMeta, NO_BASES,
  (AgentID,  R"(json:"id,omitempty")"),
  (HostID,   R"(json:"host_id,omitempty")"),
  (Hostname, R"(json:"hostname,omitempty")"),
  (MajorIP,  R"(json:"major_ip,omitempty")"),
  (IP,       R"(json:"ips,omitempty")"),
  (Tags,     R"(json:"tags,omitempty")"),
  (Labels,   R"(json:"labels,omitempty")"));

DESCRIBE_RECORD(EventMetadata, NO_BASES,
  (Labels,   R"(json:"labels,omitempty")"),
  (Category, R"(json:"category,omitempty")"),
  (Name,     R"(json:"name,omitempty")"),
  (Version,  R"(json:"version,omitempty")"),
  (Datatype, R"(json:"datatype,omitempty")"));

// QueueName, Meta, Private and TimeSeries are not listed, so they do not reach the queue. None of
// the listed fields has omitempty, so an event without an agent carries "agent":null.
DESCRIBE_RECORD(Event, NO_BASES,
  (Agent,     R"(json:"agent")"),
  (Timestamp, R"(json:"timestamp" elastic_mapping:"timestamp: { type: date }")"),
  (Metadata,  R"(json:"metadata")"),
  (Fields,    R"(json:"payload")"));

namespace {

constexpr std::string_view kTimestampKey = "@timestamp";
constexpr std::string_view kMetadataKey = "@metadata";

// How a dotted key is read: "@metadata" alone, "@metadata." and a sub-key,
// or an ordinary key of Fields ("@metadataX" included).
struct Key {
  enum Kind { kField, kWholeMeta, kMetaPath } kind = kField;
  std::string_view path;
};

// The prefix is 9 characters long, so the character at index 9 decides: "@metadata.m.n" gives the
// path "m.n", while "@metadataX" is a payload key in full. The path is a view into key and must
// not outlive it.
Key Classify(std::string_view key) {
  if (!key.starts_with(kMetadataKey)) return {Key::kField, key};
  if (key.size() == kMetadataKey.size()) return {Key::kWholeMeta, {}};
  if (key[kMetadataKey.size()] == '.') return {Key::kMetaPath, key.substr(kMetadataKey.size() + 1)};
  return {Key::kField, key};
}

}  // namespace

// The error is allocated once and never freed, so the reference stays valid during static
// destruction too.
const lang::error& ErrNoTimestamp() {
  static const lang::error& err = *new lang::error(errors::New("no timestamp found"));
  return err;
}

const lang::error& ErrNoData() {
  static const lang::error& err = *new lang::error(errors::New("no data found"));
  return err;
}

std::string Event::String() const {
  // floor rounds towards the past: half a second before the epoch prints -1, where a plain
  // duration_cast would give 0.
  const int64_t seconds = std::chrono::floor<std::chrono::seconds>(Timestamp.time_since_epoch()).count();
  return lang::Sprintf("%v %v %v", seconds, Metadata.Category, Metadata.Name);
}

void Event::SetID(std::string id) {
  if (Meta.IsNil()) Meta = util::MapStr();
  Meta["_id"] = lang::Value(std::move(id));
}

lang::Result<lang::Value> Event::GetValue(std::string_view key) const {
  if (key == kTimestampKey) return lang::Value(Timestamp);
  const Key k = Classify(key);
  switch (k.kind) {
    case Key::kWholeMeta:
      return Meta.IsNil() ? lang::Value(util::MapStr()) : Meta.ToValue();
    case Key::kMetaPath:
      if (Meta.IsNil()) return lang::Value(util::MapStr());
      return Meta.GetValue(k.path);
    case Key::kField:
      break;
  }
  return Fields.GetValue(k.path);
}

lang::Result<lang::Value> Event::PutValue(std::string_view key, lang::Value value) {
  if (key == kTimestampKey) {
    if (value.kind() != lang::Kind::Time) return lang::Fail(ErrNoTimestamp());
    Timestamp = value.AsTime();
    return lang::Value();
  }
  const Key k = Classify(key);
  switch (k.kind) {
    case Key::kWholeMeta: {
      if (!value.IsMapLike()) return lang::Fail(ErrNoData());
      auto m = util::ToMapStr(value);
      if (!m) return lang::Fail(m.error());
      // Meta is replaced after the conversion has succeeded, so a failure keeps the old map.
      Meta = *m;
      return lang::Value();
    }
    case Key::kMetaPath:
      if (Meta.IsNil()) Meta = util::MapStr();
      return Meta.Put(k.path, std::move(value));
    case Key::kField:
      break;
  }
  if (Fields.IsNil()) Fields = util::MapStr();
  return Fields.Put(k.path, std::move(value));
}

lang::error Event::Delete(std::string_view key) {
  const Key k = Classify(key);
  switch (k.kind) {
    case Key::kWholeMeta:
      Meta = nullptr;
      return nullptr;
    case Key::kMetaPath:
      if (Meta.IsNil()) return nullptr;
      return Meta.Delete(k.path);
    case Key::kField:
      break;
  }
  return Fields.Delete(k.path);
}

// An earlier "error" entry is overwritten; with add false it stays, as nothing is touched.
void Event::SetErrorWithOption(util::MapStr errorMap, bool add) {
  if (!add) return;
  if (Fields.IsNil()) Fields = util::MapStr();
  Fields["error"] = errorMap.ToValue();
}

}  // namespace framework::core::event
