/*
 * Connects the store to the server: it registers the index schemas, then the permission keys, and
 * then the HTTP routes with their handlers. Searches and extension reads are open to anonymous
 * callers from any origin, while index rebuilds and installations demand a permission.
 */
#include "framework/core/api/options.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/handler.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/permission.h"
#include "plugins/enterprise/store/records.h"
#include "plugins/enterprise/store/store.h"

namespace plugins::enterprise::store {

namespace api = ::framework::core::api;
namespace orm = ::framework::core::orm;
namespace security = ::framework::core::security;

void Register() {
  // The empty instances only convey the record type; the index name is given explicitly instead of
  // following from it.
  orm::MustRegisterSchemaWithIndexName(AppExtension{}, "extension");
  orm::MustRegisterSchemaWithIndexName(ServerExtension{}, "server-extension");
  orm::MustRegisterSchemaWithIndexName(Developer{}, "developer");

  std::vector<security::PermissionKey> keys;
  for (std::string_view action : {"reindex", "install", "create", "update", "read", "delete", "search"}) {
    keys.push_back(security::GetSimplePermission("ruvo", "store:extensions", action));
  }
  security::GetOrInitPermissionKeys(keys);

  auto cors = [] { return api::Feature("feature_cors"); };
  auto anyOrigin = [] { return api::Feature("feature_bypass_cors_check"); };
  // Captures cors and anyOrigin by reference, which holds because it is called only while Register
  // runs. Both are functions, so each route gets newly made options.
  auto open = [&](const api::Method& method, std::string_view path, router::Handle handle) {
    api::HandleUIMethod(method, path, std::move(handle), api::AllowPublicAccess(), cors(), anyOrigin());
  };

  api::HandleUIMethod(api::GET, "/store/developer/:id", getDeveloperInfo, cors(), anyOrigin());
  // Browsers send OPTIONS as a preflight before some cross-origin requests, so the path is bound
  // for that verb too.
  api::HandleUIMethod(api::OPTIONS, "/store/developer/:id", getDeveloperInfo, cors(), anyOrigin());
  open(api::GET, "/store/extension/:id", getExtensionInfo);
  open(api::GET, "/store/extension/:id/_download", downloadExtension);
  api::HandleUIMethod(api::POST, "/store/extension/_reindex", rebuildExtensionIndex,
                      api::RequirePermission(kReindexPermission));
  open(api::POST, "/store/extension/_search", searchExtension);
  // This path also fits /store/extension/:id for GET, so it relies on the router telling the
  // literal segment from the parameter.
  open(api::GET, "/store/extension/_search", searchExtension);

  api::HandleUIMethod(api::POST, "/store/server/_reindex", rebuildServerExtensionIndex,
                      api::RequirePermission(kReindexPermission));
  open(api::GET, "/store/server/_search", searchServerExtension);
  open(api::POST, "/store/server/_search", searchServerExtension);
  open(api::OPTIONS, "/store/server/_search", searchServerExtension);
  open(api::GET, "/store/server/:id", getServerExtensionInfo);
  // Installing writes records, so the route needs a permission and, unlike the open ones, does not
  // pass the feature that bypasses the origin check.
  api::HandleUIMethod(api::POST, "/store/server/:id/_install", installServerExtension, cors(),
                      api::RequirePermission(kInstallPermission));
  api::HandleUIMethod(api::OPTIONS, "/store/server/:id/_install", installServerExtension, cors(),
                      api::RequirePermission(kInstallPermission));
}

}  // namespace plugins::enterprise::store
