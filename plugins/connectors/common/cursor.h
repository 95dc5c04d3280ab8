// File: cursor.h
// Watermarks of incremental syncs: the typed text form of a watermark value
// (normalise, decode), the order of two values and of two watermarks (a
// property value plus a tie-breaker value), and the manager that loads and
// saves a datasource's watermark.
//
//   CursorSerializer serializer = NewCursorSerializer(cfg.GetPropertyType());
//   CursorStateManager manager{connector_id, datasource_id, serializer, NewSyncStateStore()};
//   auto start = manager.LoadWithFallback(ctx, cfg);            // nullopt: full sync
//   for (record : page) {
//     auto mark = serializer.FromValue(record["updated"], record["id"]);
//     if (CompareCursors(&*mark, best ? &*best : nullptr, "") > 0) best = *mark;
//   }
//   manager.Save(ctx, cfg.Property, best ? &*best : nullptr);
//
// Normalised values are lang::Values of five kinds: Int64 (Uint64 for
// integers above the signed range), Float64, Bool, Time (UTC) and String.
// Everything here is a plain value; nothing is shared between runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "plugins/connectors/common/incremental_config.h"
#include "plugins/connectors/common/sync_state.h"

namespace plugins::connectors::common {

inline constexpr std::string_view kCursorTypeInt = "int";
inline constexpr std::string_view kCursorTypeFloat = "float";
inline constexpr std::string_view kCursorTypeBool = "bool";
inline constexpr std::string_view kCursorTypeDatetime = "datetime";
inline constexpr std::string_view kCursorTypeString = "string";

// One of the five type names for a configured type text (aliases such as
// "long", "double", "timestamp"; blanks and case ignored; "string" otherwise).
std::string NormalizePropertyType(std::string_view type);

// The time in a text of the usual forms (RFC 3339 with or without fraction,
// Go's default time text, RFC 1123, "2006-01-02 15:04:05", a date alone);
// no zone means UTC. Error "unable to parse time value %q".
lang::Result<lang::Time> ParseTimeString(std::string_view text);

struct NormalizedCursorValue {
  StoredCursorValue Stored;
  lang::Value Value;
};
// The stored form and the normalised value of a value read from a source.
// Errors: "cursor value is nil"; "unable to convert value %v to datetime: %w";
// "invalid cursor value %q for type %s" for text that is no number of the type.
lang::Result<NormalizedCursorValue> NormalizeCursorValue(const lang::Value& value, std::string_view propertyType);

// The normalised value of a stored one (null for none); the type is the given
// one when not empty, else the stored value's own.
lang::Result<lang::Value> DecodeCursorValue(const StoredCursorValue* stored, std::string_view propertyType);

// -1, 0 or 1: the order of two normalised values under the type.
int CompareValues(const lang::Value& left, const lang::Value& right, std::string_view propertyType);

struct CursorWatermark {
  std::optional<StoredCursor> Stored;
  lang::Value Property;
  lang::Value Tie;  // null: no tie-breaker value
};

// -1, 0 or 1; a missing watermark is smaller than any; an empty type is the
// left watermark's stored property type. Equal properties are ordered by the ties.
int CompareCursors(const CursorWatermark* left, const CursorWatermark* right, std::string_view propertyType);

class CursorSerializer {
 public:
  std::string PropertyType;  // normalised

  // From values read from the source; the tie (when not null) is
  // normalised by its own kind.
  lang::Result<CursorWatermark> FromValue(const lang::Value& property, const lang::Value& tie) const;
  lang::Result<std::optional<CursorWatermark>> FromStored(const StoredCursor* stored) const;
  // From a configured start value; nullopt for a blank text.
  lang::Result<std::optional<CursorWatermark>> FromResume(std::string_view text) const;
};

CursorSerializer NewCursorSerializer(std::string_view propertyType);

struct CursorStateManager {
  std::string ConnectorID;
  std::string DatasourceID;
  CursorSerializer Serializer;
  SyncStateStore StateStore;

  // The stored watermark of this property; nullopt when none is stored or it
  // belongs to another property (so changing the property starts over).
  lang::Result<std::optional<CursorWatermark>> Load(const lang::Context& ctx, std::string_view property) const;
  // Nothing for a null watermark or one without stored form.
  lang::error Save(const lang::Context& ctx, std::string_view property, const CursorWatermark* watermark) const;
  // Load, else the configured resume_from, else nullopt (a full sync).
  lang::Result<std::optional<CursorWatermark>> LoadWithFallback(const lang::Context& ctx,
                                                                const IncrementalConfig& cfg) const;
};

}  // namespace plugins::connectors::common
