/*
 * Looks up one enabled integration by identifier and reduces its search datasource list to either
 * explicit identifiers or an "all" flag.
 */
#include "modules/common/integration_datasources.h"

#include <algorithm>

#include "core/integration.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/legacy_query.h"

namespace modules::common {

namespace orm = framework::core::orm;

lang::Result<IntegrationDatasources> GetDatasourceByIntegration(const std::string& id) {
  orm::Query q;
  q.Size = 1;
  q.Conds = orm::And(orm::Eq("id", lang::Value(id)), orm::Eq("enabled", lang::Value(true)));
  std::vector<core::Integration> found;
  auto result = orm::SearchWithJSONMapper(&found, q);
  if (!result) return lang::Fail(result.error());
  IntegrationDatasources out;
  if (found.empty()) return out;
  const std::vector<std::string>& listed = found.front().EnabledModule.Search.Datasource;
  // A "*" at any position wins: {"d1", "*"} gives All true with IDs left empty, so callers must
  // test All before they read an empty IDs as no access.
  if (std::find(listed.begin(), listed.end(), "*") != listed.end()) {
    out.All = true;
    return out;
  }
  out.IDs = listed;
  return out;
}

}  // namespace modules::common
