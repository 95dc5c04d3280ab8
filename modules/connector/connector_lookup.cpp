#include "modules/connector/connector_lookup.h"

#include "framework/core/errors/errors.h"
#include "framework/core/orm/facade.h"
#include "framework/core/util/layered_lru.h"

namespace modules::connector {

namespace {

namespace errors = framework::core::errors;
namespace orm = framework::core::orm;

constexpr std::string_view kConnectorCachePrimary = "Datasource";
const lang::Duration kConnectorCacheLifetime = lang::Duration::Minutes(30);

framework::core::util::LayeredLRU<std::shared_ptr<const core::Connector>>& ConnectorCache() {
  static framework::core::util::LayeredLRU<std::shared_ptr<const core::Connector>> cache(10000, 100);
  return cache;
}

}  // namespace

lang::Result<core::Connector> GetConnectorByID(const std::string& id) {
  auto ctx = orm::NewContext();
  ctx->DirectReadAccess().PermissionScope(2);
  core::Connector connector;
  connector.ID = id;
  auto found = orm::GetV2(ctx, &connector);
  if (!found || !*found) return lang::Fail(errors::Errorf("fail to get connector: %v", id));
  return connector;
}

lang::Result<std::shared_ptr<const core::Connector>> GetConnectorConfig(const std::string& id) {
  if (auto cached = ConnectorCache().Get(kConnectorCachePrimary, id)) return *cached;
  auto connector = std::make_shared<core::Connector>();
  connector->ID = id;
  auto found = orm::Get(connector.get());
  if (!found || !*found) return lang::Fail(lang::NewError("not found"));
  std::shared_ptr<const core::Connector> out = std::move(connector);
  ConnectorCache().Set(kConnectorCachePrimary, id, out, kConnectorCacheLifetime);
  return out;
}

namespace internal {
void ClearConnectorCacheForTest() { ConnectorCache().Clear(); }
}  // namespace internal

}  // namespace modules::connector
