// File: sync_state.h
// The stored incremental-sync position of one datasource of one connector
// (SyncState, index "connector_sync_state" plus the schema suffix) and the
// store that loads and saves it with direct access.
//
//   SyncStateStore store = NewSyncStateStore();
//   auto state = store.Load(ctx, connector_id, datasource_id);   // nullopt: none stored
//   SyncState s{...};
//   if (lang::error err = store.Save(ctx, &s)) ...
//
// Records are plain values; the store keeps no state and may be used from
// any thread.
#pragma once

#include <optional>
#include <string>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/orm/object_base.h"

namespace plugins::connectors::common {

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;

// "property_watermark": the one incremental mode.
inline constexpr std::string_view kModePropertyWatermark = "property_watermark";

// One watermark value in its typed text form.
struct StoredCursorValue {
  std::string Type;   // "int", "float", "bool", "datetime" or "string"
  std::string Value;  // the value as text
  std::string RawType;  // the source's own type name, kept for connectors that need it
};
DECLARE_RECORD(StoredCursorValue);

struct StoredCursor {
  StoredCursorValue Property;
  std::optional<StoredCursorValue> Tie;
};
DECLARE_RECORD(StoredCursor);

struct SyncState : orm::ORMObjectBase {
  std::string ConnectorID;
  std::string DatasourceID;
  std::string Mode;
  std::string Property;
  std::optional<StoredCursor> Cursor;
};
DECLARE_RECORD(SyncState);

// The record identifier of a connector's datasource: "%s:%s".
std::string SyncStateID(std::string_view connectorID, std::string_view datasourceID);

// Adds the schema (index "connector_sync_state" + suffix) to the ORM's list
// once per process; the module registration calls it before the schemas
// are created.
void RegisterSyncStateSchema();

class SyncStateStore {
 public:
  // The stored state, nullopt when none is stored; storage errors as they come.
  lang::Result<std::optional<SyncState>> Load(const lang::Context& ctx, std::string_view connectorID,
                                              std::string_view datasourceID) const;
  // Nothing for a null state. A state without identifier gets SyncStateID of
  // its connector and datasource. Saved with refresh "wait_for" so that a
  // following read sees it.
  lang::error Save(const lang::Context& ctx, SyncState* state) const;
};

SyncStateStore NewSyncStateStore();

}  // namespace plugins::connectors::common
