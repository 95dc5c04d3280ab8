/*
 * Answers the HTTP calls that issue, list, change and revoke access tokens. Each handler first
 * takes the session user from the request context; change and revoke then load the token through
 * FindOwnToken, which also decides whether that user may touch it. Native token mode keeps the
 * record in the ORM, the other mode in the key-value store with an index by id, and a change
 * writes the key-value entry in both modes. Failures leave either as a thrown lang::Panic or as a
 * reply already written, after which the handler must return without writing again.
 */
#include "framework/modules/security/api_token_routes.h"

#include <chrono>

#include "framework/core/api/handler.h"
#include "framework/core/api/options.h"
#include "framework/core/api/readers.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/errors/errors.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/permission.h"
#include "framework/core/security/user_permissions.h"
#include "framework/modules/security/api_token.h"
#include "framework/modules/security/search.h"

namespace framework::modules::security {

// Fields absent from the JSON body stay empty, and the handlers give that a meaning: an issue
// fills in defaults, a change keeps the old description and permissions.
DESCRIBE_RECORD(AccessTokenRequest, NO_BASES,
  (Name,        R"(json:"name")"),
  (Description, R"(json:"description")"),
  (Permissions, R"(json:"permissions")"));

namespace {

namespace api = framework::core::api;
namespace errors = framework::core::errors;
namespace kv = framework::core::kv;

// Throws instead of returning null, so callers may dereference the result at once. The list
// handler does its own look-up because it answers a missing user with a plain 403.
core_security::UserPtr MustSessionUser(const httpserver::Request& r) {
  lang::Result<core_security::UserPtr> user = core_security::GetUserFromContext(&r.Context());
  if (!user) throw lang::Panic(user.error());
  return *user;
}

// Compares whole keys: holding "generic#t:a/read" does not cover "generic#t:b/read". An empty
// `wanted` yields true, so callers handle the empty list before they ask.
bool HoldsAll(const core_security::PermissionHashSet& held, const std::vector<std::string>& wanted) {
  for (const auto& k : wanted)
    if (!held.contains(k)) return false;
  return true;
}

// The stored token of a change or revoke, or null once an answer was written.
std::optional<AccessToken> FindOwnToken(httpserver::ResponseWriter& w, httpserver::Request& r,
                                        const core_security::UserSessionInfo& user, const std::string& id,
                                        int findFailureStatus) {
  AccessToken token;
  if (IsNativeTokenMode()) {
    // The look-up goes by the ID set on the record, which is then filled in place. A failed read
    // throws, while a missing record is an ordinary 404.
    token.ID = id;
    lang::Result<bool> found = orm::GetV2(orm::NewContextWithParent(r.Context()), &token);
    if (!found) throw lang::Panic(found.error());
    if (!*found) {
      api::WriteError(w, "access token not found", 404);
      return std::nullopt;
    }
  } else {
    lang::Result<AccessToken> found = FindTokenByID(id);
    // `findFailureStatus` matters only on this path: a change passes 404 and a revoke 500, so the
    // same missing id is answered differently by the two.
    if (!found) {
      api::WriteError(w, found.error().Error(), findFailureStatus);
      return std::nullopt;
    }
    token = std::move(*found);
  }
  // Checked after loading, since ownership is part of the stored token. In native mode the refusal
  // has the same status and text as a missing record, so the reply does not reveal that the id
  // exists.
  if (!canOperateToken(&user, &token)) {
    api::WriteError(w, "access token not found", 404);
    return std::nullopt;
  }
  return token;
}

// For writes only: asks the store to wait for a refresh, so that a list requested right after the
// reply reflects the change. Plain reads use a context without the wait.
orm::ContextRef WaitingContext(const httpserver::Request& r) {
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->Refresh = orm::kWaitForRefresh;
  return ctx;
}

}  // namespace

void RequestAccessToken(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  core_security::UserPtr user = MustSessionUser(r);
  AccessTokenRequest body;
  // DecodeJSON reports failure by a true value; whatever the cause, the caller sees the same 400.
  if (api::DecodeJSON(r, body)) throw lang::Panic(errors::NewWithHTTPCode(400, "invalid token"));
  if (body.Name.empty()) body.Name = GenerateApiTokenName("");
  std::vector<std::string> permissions = body.Permissions;
  if (!permissions.empty()) {
    // In both modes a token never carries a key its issuer lacks.
    if (!HoldsAll(GetPermissionHashSet(user.get()), permissions)) {
      throw lang::Panic(errors::NewWithHTTPCode(403, "invalid permissions"));
    }
  } else if (IsNativeTokenMode()) {
    // With no permissions named, the token takes over what the issuer holds now; the two modes
    // only differ in where that set is read from.
    permissions = core_security::GetAllPermissionsForUser(user.get());
  } else {
    permissions = user->GetPermissionKeys();
  }
  // The expiry is handed over as an absolute time in seconds, not as a duration. With a lifetime
  // of 31536000 seconds, an issue at 1700000000 expires at 1731536000.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(lang::Now().time_since_epoch()).count();
  lang::Result<util::MapStr> issued = CreateAPIToken(user.get(), body.Name, body.Description, "general",
                                                     now + kAPITokenLifetimeSeconds, std::move(permissions));
  if (!issued) throw lang::Panic(issued.error());
  api::WriteJSON(w, *issued, 200);
}

void SearchAccessToken(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  lang::Result<core_security::UserPtr> user = core_security::GetUserFromContext(&r.Context());
  if (!user) return api::WriteError(w, "permission denied", 403);
  if (IsNativeTokenMode()) {
    // Native mode lets the ORM run the request's own query; the other mode below returns the whole
    // list of the user and reads no query.
    lang::Result<orm::QueryBuilder> qb = QueryFromRequest(r, {"name"});
    if (!qb) throw lang::Panic(qb.error());
    lang::Result<orm::SearchResult> result =
        orm::SearchV2(orm::WithModel(orm::NewContextWithParent(r.Context()), AccessToken{}), &*qb);
    // Two separate failures: the search may not have run at all, or it ran and its result carries
    // an error.
    if (!result) throw lang::Panic(result.error());
    if (result->IsError()) throw lang::Panic(result->Error);
    return WriteSearchPayload(w, *result);
  }
  lang::Result<std::vector<util::MapStr>> listed = ListTokens((*user)->UserID);
  if (!listed) return api::Error(w, listed.error());
  std::vector<util::MapStr> tokens = std::move(*listed);
  const int64_t total = static_cast<int64_t>(tokens.size());
  // Builds the nested shape of an Elasticsearch reply by hand. Two tokens give hits.total.value 2
  // with relation "eq" and a hits.hits list of two entries; no tokens give 0 and an empty list.
  lang::List hits;
  for (auto& t : tokens) hits.push_back(lang::Value(std::move(t)));
  api::WriteJSON(w,
                 util::MapStr{{"hits", util::MapStr{{"total", util::MapStr{{"value", total}, {"relation", "eq"}}},
                                                    {"max_score", 0},
                                                    {"hits", lang::Value(std::move(hits))}}}},
                 200);
}

void UpdateAccessToken(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  core_security::UserPtr user = MustSessionUser(r);
  AccessTokenRequest body;
  api::MustDecodeJSON(r, body);
  // The name must be sent with each change, even when only another field is meant to change.
  if (body.Name.empty()) return api::WriteError(w, "name is required", 400);
  const std::string id(ps.ByName("token_id"));
  std::optional<AccessToken> token = FindOwnToken(w, r, *user, id, 404);
  if (!token) return;
  token->Name = body.Name;
  // An empty description or permission list means "leave as it is", so neither can be cleared
  // through this route.
  if (!body.Description.empty()) token->Description = body.Description;
  if (!body.Permissions.empty()) {
    // `token` is a local copy, so a refusal here leaves the stored token untouched, including the
    // name assigned above.
    if (!HoldsAll(GetPermissionHashSet(user.get()), body.Permissions)) {
      throw lang::Panic(lang::NewError("invalid permissions"));
    }
    token->Permissions = body.Permissions;
  }
  // The ORM record is saved first; if that fails, the panic comes before the key-value entry is
  // overwritten.
  if (IsNativeTokenMode()) {
    if (lang::error err = orm::Save(WaitingContext(r), &*token)) throw lang::Panic(err);
  }
  lang::Result<std::string> json = lang::json::Encode(*token);
  if (!json) throw lang::Panic(json.error());
  // The entry's key is the token's fingerprint held in AccessToken, not its id, so the change
  // replaces the entry that token look-ups read.
  if (lang::error err = kv::AddValue(kTokenBucket, token->AccessToken, *json)) throw lang::Panic(err);
  // Raised only after the writes went through; each failure above leaves the handler before this
  // point.
  core_security::IncreasePermissionVersion();
  api::WriteUpdatedOKJSON(w, lang::Value(id));
}

void DeleteAccessToken(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  core_security::UserPtr user = MustSessionUser(r);
  const std::string id(ps.ByName("token_id"));
  std::optional<AccessToken> token = FindOwnToken(w, r, *user, id, 500);
  if (!token) return;
  // Copied before the record is deleted, because the key-value entry below is found by fingerprint
  // and not by id.
  std::string fingerprint = token->AccessToken;
  if (IsNativeTokenMode()) {
    if (lang::error err = orm::Delete(WaitingContext(r), &*token)) throw lang::Panic(err);
  } else {
    // The index hands back the fingerprint it held for the id, and that one is used from here on.
    // An id no longer in the index is an error, so a repeated removal does not pass as a success.
    auto [held, err] = RemoveTokenFromIndex(id);
    if (err) return api::Error(w, err);
    fingerprint = held;
  }
  // Without a fingerprint there is no key to delete, and the revoke ends with the index or record
  // removed.
  if (!fingerprint.empty()) {
    if (lang::error err = kv::DeleteKey(kTokenBucket, fingerprint)) throw lang::Panic(err);
  }
  core_security::IncreasePermissionVersion();
  api::WriteDeletedOKJSON(w, lang::Value(id));
}

void RegisterAccessTokenRoutes() {
  // All four keys share one category and resource and differ in the action alone.
  auto key = [](const char* action) {
    return core_security::GetOrInitPermission("generic", "security:auth:api-token", action);
  };
  api::HandleUIMethod(api::POST, "/auth/access_token", RequestAccessToken, api::RequirePermission(key("create")));
  api::HandleUIMethod(api::GET, "/auth/access_token/_search", SearchAccessToken, api::RequirePermission(key("search")),
                      api::Feature("feature_sensitive_fields"));
  // The name after the colon must stay "token_id", as the handlers read the id with
  // ps.ByName("token_id"). "_search" does not collide with it, being registered for GET only.
  api::HandleUIMethod(api::DELETE, "/auth/access_token/:token_id", DeleteAccessToken,
                      api::RequirePermission(key("delete")));
  api::HandleUIMethod(api::PUT, "/auth/access_token/:token_id", UpdateAccessToken,
                      api::RequirePermission(key("update")));
}

}  // namespace framework::modules::security
