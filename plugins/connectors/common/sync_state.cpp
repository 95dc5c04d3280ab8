#include "plugins/connectors/common/sync_state.h"

#include <mutex>

#include "framework/core/lang/format.h"
#include "framework/core/orm/facade.h"
#include "modules/common/common.h"

namespace plugins::connectors::common {

DESCRIBE_RECORD(StoredCursorValue, NO_BASES,
  (Type,    R"(json:"type")"),
  (Value,   R"(json:"value")"),
  (RawType, R"(json:"raw_type,omitempty")"));

DESCRIBE_RECORD(StoredCursor, NO_BASES,
  (Property, R"(json:"property")"),
  (Tie,      R"(json:"tie,omitempty")"));

DESCRIBE_RECORD(SyncState, BASES(orm::ORMObjectBase),
  (ConnectorID,  R"(json:"connector_id" elastic_mapping:"connector_id: { type: keyword }")"),
  (DatasourceID, R"(json:"datasource_id" elastic_mapping:"datasource_id: { type: keyword }")"),
  (Mode,         R"(json:"mode,omitempty" elastic_mapping:"mode: { type: keyword }")"),
  (Property,     R"(json:"property,omitempty" elastic_mapping:"property: { type: keyword }")"),
  (Cursor,       R"(json:"cursor,omitempty" elastic_mapping:"cursor: { type: object, enabled: false }")"));

std::string SyncStateID(std::string_view connectorID, std::string_view datasourceID) {
  return lang::Sprintf("%s:%s", connectorID, datasourceID);
}

void RegisterSyncStateSchema() {
  // The schema list keeps every entry it is given; a second registration
  // would prepare the index twice.
  static std::once_flag once;
  std::call_once(once, [] {
    orm::MustRegisterSchemaWithIndexName(SyncState{}, "connector_sync_state" + ::modules::common::GetSchemaSuffix());
  });
}

lang::Result<std::optional<SyncState>> SyncStateStore::Load(const lang::Context& ctx, std::string_view connectorID,
                                                            std::string_view datasourceID) const {
  auto octx = orm::NewContextWithParent(ctx);
  octx->DirectAccess();
  SyncState state;
  state.ID = SyncStateID(connectorID, datasourceID);
  auto found = orm::GetV2(octx, &state);
  if (!found) return lang::Fail(found.error());
  if (!*found) return std::optional<SyncState>();
  return std::optional<SyncState>(std::move(state));
}

lang::error SyncStateStore::Save(const lang::Context& ctx, SyncState* state) const {
  if (state == nullptr) return nullptr;
  if (state->ID.empty()) state->ID = SyncStateID(state->ConnectorID, state->DatasourceID);
  auto octx = orm::NewContextWithParent(ctx);
  octx->DirectAccess();
  octx->Refresh = orm::kWaitForRefresh;
  return orm::Save(octx, state);
}

SyncStateStore NewSyncStateStore() { return SyncStateStore{}; }

}  // namespace plugins::connectors::common
