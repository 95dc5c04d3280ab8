/*
 * Serves role and account management over HTTP: a handler decodes and checks its input, applies
 * its guards, goes through the orm and writes a JSON reply. The guards compare the request with
 * the session user and the stored records, so they have to run before the write. Updates and
 * deletions are followed by a step that replaces a role's permissions, raises the permission
 * version or ends sessions, which keeps live access in line with the stored record. Failures leave
 * in one of two ways, as a written error reply or as a thrown panic. RegisterNativeRoutes ties the
 * handlers to paths and permission keys.
 */
#include "framework/modules/security/native_routes.h"

#include <algorithm>
#include <mutex>

#include "framework/core/api/handler.h"
#include "framework/core/api/options.h"
#include "framework/core/api/readers.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/elastic/search_mapper.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/lang/json.h"
#include "framework/core/security/permission.h"
#include "framework/core/security/present_user.h"
#include "framework/core/util/random.h"
#include "framework/modules/security/native.h"
#include "framework/modules/security/password.h"
#include "framework/modules/security/search.h"

namespace framework::modules::security {

namespace {

namespace api = framework::core::api;
namespace util = framework::core::util;

// Ends the handler by throwing, so nothing after the call runs and a lock_guard in scope is
// released on the way out. The error must be raised before a reply is written.
[[noreturn]] void Raise(const lang::error& err) { throw lang::Panic(err); }
[[noreturn]] void Raise(const char* text) { throw lang::Panic(lang::NewError(text)); }

// The caller comes from the request's context and not from the path or body, so the self and
// administrator checks compare against the session.
core_security::UserPtr SessionUser(const httpserver::Request& r) {
  return core_security::MustGetUserFromContext(&r.Context());
}

// Writes made with this context wait for the index refresh, so a search sent after the reply
// already sees the change.
orm::ContextRef RequestContext(const httpserver::Request& r) {
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->Refresh = orm::kWaitForRefresh;
  return ctx;
}

// Builds on RequestContext, so the role update and deletion that use it keep the wait for the
// refresh and add direct access.
orm::ContextRef DirectContext(const httpserver::Request& r) {
  auto ctx = RequestContext(r);
  ctx->DirectAccess();
  return ctx;
}

// For lookups and searches, which need no refresh setting. The permission scope is set unless the
// caller passes false, as SearchPrincipals does.
orm::ContextRef RequestReadContext(const httpserver::Request& r, bool scoped = true) {
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->DirectReadAccess();
  if (scoped) ctx->PermissionScope(2);
  return ctx;
}

// Gives a missing role and a missing account the same 404 body, for example
// {"_id":"none","found":false}.
void WriteNotFound(httpserver::ResponseWriter& w, const std::string& id) {
  api::WriteJSON(w, util::MapStr{{"found", false}, {"_id", id}}, 404);
}

// The match is exact and case-sensitive: "Admin" or "admin " does not count as the administrator
// role.
bool HoldsAdmin(const std::vector<std::string>& roles) {
  return std::find(roles.begin(), roles.end(), kAdminRole) != roles.end();
}

// Only an administrator may make an administrator.
bool RefuseAdminGrant(httpserver::ResponseWriter& w, const core_security::UserSessionInfo& caller,
                      const std::vector<std::string>& roles) {
  // True means refused, with the 403 already written, so the handler must return at once. A list
  // without the administrator role passes for any caller; {"viewer"} from a staff user gives
  // false.
  if (!HoldsAdmin(roles) || IsAdministrator(&caller)) return false;
  api::WriteError(w, "permission denied", 403);
  return true;
}

// Takes both lists by value because it sorts them, which leaves the callers' order alone.
// {"a","b"} equals {"b","a"}, while {"a"} differs from {"a","a"} because repeats count.
bool SameMultiset(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// The search of a request into the engine's answer; errors go to `fail`.
template <class Fail>
void SearchAndWrite(httpserver::ResponseWriter& w, httpserver::Request& r, orm::ContextRef ctx,
                    const std::vector<std::string>& fields, Fail fail) {
  // A search can fail at three points: the query does not parse, the call fails, or the engine
  // answers with an error inside a result that arrived. Each ends in `fail` and skips the payload,
  // and the result may be dereferenced only after the second check.
  lang::Result<orm::QueryBuilder> qb = QueryFromRequest(r, fields);
  if (!qb) return fail(qb.error());
  lang::Result<orm::SearchResult> result = orm::SearchV2(std::move(ctx), &*qb);
  if (!result) return fail(result.error());
  if (result->IsError()) return fail(result->Error);
  WriteSearchPayload(w, *result);
}

}  // namespace

void CreateRole(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  UserRole role;
  if (lang::error err = api::DecodeJSON(r, role)) return api::Error(w, err);
  // The name is reserved because holding it is what marks an administrator; a stored role of that
  // name would clash with that meaning.
  if (role.Name == kAdminRole) Raise("can not use the reserved role name");
  api::MustValidateInput(w, role);
  // Names have to be unique since accounts list their roles by name, not by ID.
  if (GetRoleByName(role.Name)) Raise("same role name already exists");
  if (lang::error err = orm::Create(RequestContext(r), &role)) return api::Error(w, err);
  // Runs after the record is stored, so a failed create leaves the live permissions of that name
  // untouched.
  core_security::ReplacePermissionsForRole(role.Name, role.Grants.AllowedPermissions);
  api::WriteCreatedOKJSON(w, lang::Value(role.ID));
}

void SearchRole(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  // Search errors are written as a reply here, whereas SearchUser raises them.
  SearchAndWrite(w, r, orm::WithModel(RequestReadContext(r), UserRole{}), {"id", "name", "description"},
                 [&w](const lang::error& err) { api::Error(w, err); });
}

void UpdateRole(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  UserRole role;
  if (lang::error err = api::DecodeJSON(r, role)) return api::Error(w, err);
  if (role.Name == kAdminRole) Raise("can not use the reserved role name");
  api::MustValidateInput(w, role);
  const std::string id(ps.ByName("id"));
  // Outside managed mode a caller may not edit a role he holds, which would let him widen his own
  // permissions. The account is loaded afresh to get its current role list.
  if (!IsManagedMode()) {
    core_security::UserPtr caller = SessionUser(r);
    lang::Result<core_security::FoundUser> account = core_security::GetUserByID(caller->UserID);
    if (!account) Raise("invalid user");
    std::optional<UserRole> stored = GetRoleByID(id);
    if (!stored) Raise("invalid role");
    // Compares with the stored name, not the one in the body. A holder of "editor" who sends the
    // name "x" for that role's ID is still refused.
    const auto& own = account->Account->Roles;
    if (std::find(own.begin(), own.end(), stored->Name) != own.end()) Raise("you can not update the roles for you");
  }
  // The path decides which record is written; an ID in the body is overwritten.
  role.ID = id;
  if (lang::error err = orm::Save(DirectContext(r), &role)) return api::Error(w, err);
  core_security::ReplacePermissionsForRole(role.Name, role.Grants.AllowedPermissions);
  api::WriteUpdatedOKJSON(w, lang::Value(id));
}

void DeleteRole(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  UserRole role;
  role.ID = std::string(ps.ByName("id"));
  if (lang::error err = orm::Delete(DirectContext(r), &role)) return api::Error(w, err);
  // Holders of the role lose its keys at their next request, not when their
  // cached permission set expires.
  core_security::IncreasePermissionVersion();
  api::WriteDeletedOKJSON(w, lang::Value(role.ID));
}

void GetRole(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  UserRole role;
  role.ID = std::string(ps.ByName("id"));
  lang::Result<bool> found = orm::GetV2(RequestReadContext(r), &role);
  // A failed lookup and an absent role both end in the 404 reply. GetUser differs and raises the
  // lookup error.
  if (!found || !*found) return WriteNotFound(w, role.ID);
  api::WriteGetOKJSON(w, lang::Value(role.ID), role);
}

void CreateUser(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  UserAccount account;
  api::MustDecodeJSON(r, account);
  api::MustValidateInput(w, account);
  core_security::UserPtr caller = SessionUser(r);
  // Checked before the password is generated and the lock is taken, so a refused request stores
  // nothing.
  if (RefuseAdminGrant(w, *caller, account.Roles)) return;
  // Replaces whatever password the body carried; the caller learns this one from the reply.
  const std::string password = util::GenerateSecureString(8);
  {
    // Holds the lookup by e-mail and the save together. Without it two requests for one address
    // could both find no account and both go on to save. The lock ends with the block, before the
    // reply is written.
    std::lock_guard lock(AccountCreationMutex());
    lang::Result<core_security::UserAccountPtr> existing = GetUserByLogin(account.Email);
    if (!existing) Raise(existing.error());
    if (*existing) {
      LOG_WARN("email already exists");
      Raise("email already existed");
    }
    // The ID is derived from the e-mail, so GetUserByLogin can also find the account by that ID.
    account.ID = GetUIDByEmail(account.Email);
    lang::Result<std::string> hash = HashPassword(password);
    if (!hash) Raise(hash.error());
    account.Password = std::move(*hash);
    if (lang::error err = orm::Save(RequestContext(r), &account)) Raise(err);
  }
  // The record was saved with the hash; the plain text goes back in only for the reply. Moving
  // this above the save would store the password readable.
  account.Password = password;
  api::WriteJSON(w, account, 200);
}

void SearchUser(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  SearchAndWrite(w, r, orm::WithModel(RequestReadContext(r), UserAccount{}), {"id", "name", "email"},
                 [](const lang::error& err) { Raise(err); });
}

// Whether the JSON object of the body names `key` (also as an empty list).
bool BodyNames(httpserver::Request& r, std::string_view key) {
  lang::Result<std::string> raw = api::GetRawBody(r);
  // A body that is unreadable, empty, not JSON or not an object counts as not naming the key.
  if (!raw || raw->empty()) return false;
  lang::Result<lang::Value> parsed = lang::json::Parse(*raw);
  return parsed && parsed->IsMapLike() && parsed->AsMap().contains(key);
}

void UpdateUser(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  // Decoding gives an empty role list both for "roles":[] and for a body without the key, so the
  // raw body is asked first to tell the two apart.
  const bool rolesGiven = BodyNames(r, "roles");
  UserAccount account;
  api::MustDecodeJSON(r, account);
  api::MustValidateInput(w, account);
  const std::string id(ps.ByName("id"));
  UserAccount stored;
  stored.ID = id;
  lang::Result<bool> found = orm::GetV2(RequestContext(r), &stored);
  if (!found) Raise(found.error());
  if (!*found) return WriteNotFound(w, id);
  account.ID = id;
  // The e-mail cannot be changed here: the stored one wins over the body.
  account.Email = stored.Email;
  core_security::UserPtr caller = SessionUser(r);
  if (caller->UserID == id && !SameMultiset(account.Roles, stored.Roles)) Raise("sorry, you can not update your roles");
  if (RefuseAdminGrant(w, *caller, account.Roles)) return;
  const bool passwordChanged = !account.Password.empty();
  if (passwordChanged) {
    // The strength check needs the plain text, so it comes before the hash takes its place.
    if (!util::ValidateSecure(account.Password)) Raise("should be secured password");
    lang::Result<std::string> hash = HashPassword(account.Password);
    if (!hash) Raise(hash.error());
    account.Password = std::move(*hash);
  } else {
    // Carries the stored hash over, since the decoded record holds an empty password at this
    // point.
    account.Password = stored.Password;
  }
  // Must precede the comparison below. With {"a","admin"} stored and no "roles" in the body, the
  // list is copied and nothing counts as changed; with "roles":[] it stays empty and the record is
  // replaced.
  if (!rolesGiven) account.Roles = stored.Roles;
  const bool rolesChanged = !SameMultiset(account.Roles, stored.Roles);
  // An update merges what the record writes into the stored one, and an
  // empty list is not written: taking every role away replaces the record.
  if (account.Roles.empty() && !stored.Roles.empty()) {
    // Replacing the record would otherwise lose the creation time, which is taken from the stored
    // account.
    account.Created = stored.Created;
    if (lang::error err = orm::Save(RequestContext(r), &account)) Raise(err);
  } else if (lang::error err = orm::Update(RequestContext(r), &account)) {
    Raise(err);
  }
  // A new password or role set ends the sessions opened under the old one. A change of name alone
  // leaves the user logged in.
  if (passwordChanged || rolesChanged) {
    if (lang::error err = core_security::EndUserSessions(std::string(kNativeProvider), id)) Raise(err);
  }
  core_security::IncreasePermissionVersion();
  api::WriteUpdatedOKJSON(w, lang::Value(id));
}

void DeleteUser(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  const std::string id(ps.ByName("id"));
  // Checked before anything is deleted, so a caller cannot remove the account he is logged in
  // with.
  if (SessionUser(r)->UserID == id) Raise("you can not delete yourself");
  UserAccount account;
  account.ID = id;
  if (lang::error err = orm::Delete(RequestContext(r), &account)) Raise(err);
  // The account's tokens and cached keys end with its next request.
  if (lang::error err = core_security::EndUserSessions(std::string(kNativeProvider), id)) Raise(err);
  api::WriteDeletedOKJSON(w, lang::Value(id));
}

void GetUser(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  UserAccount account;
  account.ID = std::string(ps.ByName("id"));
  lang::Result<bool> found = orm::GetV2(RequestContext(r), &account);
  if (!found) Raise(found.error());
  if (!*found) return WriteNotFound(w, account.ID);
  api::WriteGetOKJSON(w, lang::Value(account.ID), account);
}

void SearchPrincipals(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  lang::Result<orm::QueryBuilder> qb = QueryFromRequest(r, {"id", "name", "email"});
  if (!qb) Raise(qb.error());
  std::vector<UserAccount> accounts;
  auto searched = framework::core::elastic::SearchV2WithResultItemMapper(
      orm::WithModel(RequestReadContext(r, false), UserAccount{}), &accounts, &*qb);
  if (!searched) Raise(searched.error());
  lang::List hits;
  // Each account is cut down to ID, type, name and description, with the e-mail as the
  // description, so the password hash and the roles stay out of the reply.
  for (const UserAccount& a : accounts) {
    hits.push_back(lang::Value(util::MapStr{
        {"_id", a.ID},
        {"_source", util::MapStr{{"id", a.ID}, {"type", "user"}, {"name", a.Name}, {"description", a.Email}}}}));
  }
  // Rebuilds the shape of a search engine answer by hand. The total is the count reported by the
  // search, not the length of the hits list.
  api::WriteJSON(w,
                 util::MapStr{{"hits", util::MapStr{{"total", util::MapStr{{"value", searched->Total}, {"relation", "eq"}}},
                                                    {"hits", lang::Value(std::move(hits))}}}},
                 200);
}

void RegisterNativeRoutes(bool managed) {
  using core_security::GetOrInitPermission;
  // Two flags, because a managed call stops after the roles. A later call with managed false can
  // then still add the user routes without registering the role routes twice.
  static std::once_flag roles, users;
  std::call_once(roles, [] {
    // Two resources with five actions give ten keys. They are set up in managed mode too, although
    // the user routes are not.
    for (const char* resource : {"security:role", "security:user"})
      for (const char* action : {"create", "update", "delete", "read", "search"})
        GetOrInitPermission("generic", resource, action);
    GetOrInitPermission("generic", "security:principal", "search");
    auto key = [](const char* action) { return GetOrInitPermission("generic", "security:role", action); };
    api::HandleUIMethod(api::POST, "/security/role/", CreateRole, api::RequirePermission(key("create")));
    api::HandleUIMethod(api::GET, "/security/role/_search", SearchRole, api::RequirePermission(key("search")));
    api::HandleUIMethod(api::PUT, "/security/role/:id", UpdateRole, api::RequirePermission(key("update")));
    api::HandleUIMethod(api::DELETE, "/security/role/:id", DeleteRole, api::RequirePermission(key("delete")));
    api::HandleUIMethod(api::GET, "/security/role/:id", GetRole, api::RequirePermission(key("read")));
  });
  if (managed) return;
  std::call_once(users, [] {
    auto key = [](const char* action) { return GetOrInitPermission("generic", "security:user", action); };
    // Attached to the two routes that send stored accounts back, search and get.
    const char* masked = "feature_sensitive_fields";
    // CreateUser also names the backend operation of native.h.
    void (*createUser)(httpserver::ResponseWriter&, httpserver::Request&, const Params&) = CreateUser;
    api::HandleUIMethod(api::POST, "/security/user/", createUser, api::RequirePermission(key("create")));
    api::HandleUIMethod(api::GET, "/security/user/_search", SearchUser, api::RequirePermission(key("search")),
                        api::Feature(masked));
    api::HandleUIMethod(api::PUT, "/security/user/:id", UpdateUser, api::RequirePermission(key("update")));
    api::HandleUIMethod(api::DELETE, "/security/user/:id", DeleteUser, api::RequirePermission(key("delete")));
    api::HandleUIMethod(api::GET, "/security/user/:id", GetUser, api::RequirePermission(key("read")),
                        api::Feature(masked));
    api::HandleUIMethod(api::GET, "/security/principal/_search", SearchPrincipals,
                        api::RequirePermission(GetOrInitPermission("generic", "security:principal", "search")));
  });
}

}  // namespace framework::modules::security
