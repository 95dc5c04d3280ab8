/*
 * Connects the sharing routes to SharingService. Both write routes end in setShares, which decodes
 * the body, finds the acting user and applies the changes; the read route searches the shares and
 * then merges in those of the caller's teams. Failures in decoding or in finding the user leave as
 * panics, while errors returned by the service are written to the response here.
 */
#include "framework/core/security/sharing_routes.h"

#include <mutex>

#include "framework/core/api/handler.h"
#include "framework/core/api/options.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/context.h"
#include "framework/core/security/json_body.h"
#include "framework/core/security/permission.h"
#include "framework/core/security/session_user.h"
#include "framework/core/security/sharing_service.h"

namespace framework::core::security {

namespace httpserver = framework::lib::httpserver;

namespace {

template <class T>
void mustDecodeBody(httpserver::Request& r, T& target) {
  if (lang::error err = internal::DecodeNonEmptyJSON(r, target)) throw lang::Panic(err);
}

// Decodes the request, runs the share updates and writes their outcome.
// With a type and id, every record of the request is rewritten to them.
void setShares(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string* type,
               const std::string* id) {
  ShareRequest request;
  mustDecodeBody(r, request);
  orm::ContextRef ctx = orm::NewContextWithParent(r.Context());
  // Set before the service runs, so that writes made with this context wait until a search can see
  // them; the service looks up existing shares by searching.
  ctx->Refresh = orm::kWaitForRefresh;
  // Resolved before any write: a missing user panics with 401 and an empty id with 400, and
  // nothing has changed by then. The id is copied, so it does not depend on the user object
  // staying alive.
  const std::string userID = MustGetUserFromContext(&ctx->RequestContext())->MustGetUserID();
  // On the single-resource route the path decides type and id for shares and revokes alike,
  // whatever the body says. The batch route passes null for both and keeps the body's values.
  if (type && id) {
    for (auto* list : {&request.Shares, &request.Revokes}) {
      for (auto& record : *list) {
        record.ResourceType = *type;
        record.ResourceID = *id;
      }
    }
  }
  auto outcome = NewSharingService().CreateOrUpdateShares(ctx, userID, request);
  if (outcome.err) {
    api::WriteError(w, outcome.err.Error(), 500);
    return;
  }
  api::WriteOKJSON(w, outcome.result);
}

void batchGetShares(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::vector<ResourceEntity> entities;
  mustDecodeBody(r, entities);
  orm::ContextRef ctx = orm::NewContextWithParent(r.Context());
  SharingService service = NewSharingService();
  // The null session leaves out the principal filter, so the shares of all principals on these
  // resources are found, not just the caller's.
  auto shares = service.BatchGetShares(ctx, nullptr, entities);
  if (!shares) {
    api::Error(w, shares.error());
    return;
  }
  // The caller matters from here on: MergeWithTeamRules adds user rows for shares that reach the
  // caller through a team.
  UserPtr user = MustGetUserFromContext(&r.Context());
  std::vector<SharingRecord> merged = service.MergeWithTeamRules(user.get(), std::move(*shares));
  api::WriteJSON(w, merged, 200);
}

}  // namespace

void RegisterSharingRoutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<PermissionKey> keys;
    for (const char* action : {"create", "update", "delete", "read", "search"})
      keys.push_back(GetSimplePermission("generic", "sharing", action));
    RegisterPermissionsToRole("admin", keys);
    // These positions follow the action list above: 0 is create and 3 is read. Reordering that
    // list would silently change which permission guards the routes.
    const PermissionKey& create = keys[0];
    const PermissionKey& read = keys[3];
    api::HandleUIMethod(
        api::POST, "/resources/:type/:id/share",
        [](httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params& ps) {
          const std::string type(ps.ByName("type"));
          const std::string id(ps.ByName("id"));
          setShares(w, r, &type, &id);
        },
        api::RequirePermission(create));
    api::HandleUIMethod(
        api::POST, "/resources/shares/_batch_set",
        [](httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params&) {
          setShares(w, r, nullptr, nullptr);
        },
        api::RequirePermission(create));
    api::HandleUIMethod(
        api::POST, "/resources/shares/_batch_get",
        [](httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params&) { batchGetShares(w, r); },
        api::RequirePermission(read));
  });
}

}  // namespace framework::core::security
