/*
 * Serves the HTTP endpoints for authorization records and the principal cache, and turns stored
 * records into permission keys for a user. Registration obtains the permission keys first and then
 * binds each route to one of them. The record handlers reach the store through a context derived
 * from the request, while the backend's lookup uses a separate direct-read context. The stored
 * record joins the two halves: its principal type and id select it, and its roles are expanded
 * into keys.
 */
#include "framework/plugins/enterprise/authorization.h"

#include <mutex>

#include "framework/core/api/options.h"
#include "framework/core/api/readers.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/elastic/search_model.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/permission.h"
#include "framework/core/security/session_user.h"
#include "framework/core/util/mapstr.h"
#include "framework/core/util/url.h"
#include "framework/modules/security/search.h"
#include "framework/plugins/enterprise/principal.h"

namespace framework::plugins::enterprise {

namespace {

namespace api = framework::core::api;
namespace elastic = framework::core::elastic;
namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace modsec = framework::modules::security;
namespace util = framework::core::util;

// Compared exactly with the provider name passed to the backend; users of other providers get no
// keys from it.
constexpr std::string_view kNativeProvider = "default_native_auth_backend";

// The parent link ties store calls to the request's context. The refresh setting makes a write
// wait until searches can see it, so a listing fetched right after the reply includes the change.
orm::ContextRef requestContext(const httpserver::Request& r) {
  orm::ContextRef ctx = orm::NewContextWithParent(r.Context());
  ctx->Refresh = orm::kWaitForRefresh;
  return ctx;
}

// The decoded and validated body; false when the reply was written.
bool decodeRecord(httpserver::ResponseWriter& w, httpserver::Request& r, AuthorizationRecord& record) {
  if (lang::error err = api::DecodeJSON(r, record)) {
    api::Error(w, err);
    return false;
  }
  api::MustValidateInput(w, record);
  return true;
}

// Finds the records from which permissions are computed, so it reads directly in a fresh context
// instead of under the caller's request.
std::vector<AuthorizationRecord> searchRecords(orm::QueryBuilder& qb) {
  orm::ContextRef ctx = orm::NewContext();
  ctx->DirectReadAccess().PermissionScope(2);
  orm::WithModel(ctx, AuthorizationRecord{});
  auto records = SearchRecords<AuthorizationRecord>(ctx, &qb);
  // Raising the failure keeps a broken search from looking like a principal without any roles.
  if (!records) throw lang::Panic(records.error());
  return std::move(records->first);
}

// Joins the keys of the records in order and keeps duplicates: two records that share a role
// contribute that role's keys twice.
std::vector<core_security::PermissionKey> keysOf(const std::vector<AuthorizationRecord>& records) {
  std::vector<core_security::PermissionKey> out;
  for (const AuthorizationRecord& record : records) {
    auto keys = core_security::MustGetPermissionKeysByRole(record.Roles);
    out.insert(out.end(), keys.begin(), keys.end());
  }
  return out;
}

}  // namespace

void CreateAuthorization(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  AuthorizationRecord record;
  if (!decodeRecord(w, r, record)) return;
  if (lang::error err = orm::Create(requestContext(r), &record)) return api::Error(w, err);
  api::WriteCreatedOKJSON(w, lang::Value(record.ID));
}

void UpdateAuthorization(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  AuthorizationRecord record;
  if (!decodeRecord(w, r, record)) return;
  // The id in the path replaces one sent in the body, so the record written is the one the URL
  // names.
  record.ID = std::string(ps.ByName("id"));
  if (lang::error err = orm::Save(requestContext(r), &record)) return api::Error(w, err);
  api::WriteUpdatedOKJSON(w, lang::Value(record.ID));
}

void DeleteAuthorization(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  AuthorizationRecord record;
  // The id is the only field filled in, as the body is not read for a deletion.
  record.ID = std::string(ps.ByName("id"));
  if (lang::error err = orm::Delete(requestContext(r), &record)) return api::Error(w, err);
  api::WriteDeletedOKJSON(w, lang::Value(record.ID));
}

void GetAuthorization(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  AuthorizationRecord record;
  const std::string id(ps.ByName("id"));
  record.ID = id;
  lang::Result<bool> found = orm::GetV2(requestContext(r), &record);
  // A failed lookup and an absent record both get the "missing" reply.
  if (!found || !*found) return api::WriteGetMissingJSON(w, id);
  api::WriteGetOKJSON(w, lang::Value(id), record);
}

// Lists records matching the request's query over the principal id and display name. The model is
// attached to the context so that the search knows which record type it targets.
void SearchAuthorization(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  lang::Result<orm::QueryBuilder> qb = modsec::QueryFromRequest(r, {"principal_id", "display_name"});
  if (!qb) return api::Error(w, qb.error());
  orm::ContextRef ctx = orm::WithModel(requestContext(r), AuthorizationRecord{});
  lang::Result<orm::SearchResult> result = orm::SearchV2(ctx, &*qb);
  if (!result) return api::Error(w, result.error());
  // The search can return a result that itself carries an error; that case is answered with status
  // 500 and not as an empty list.
  if (result->Error) return api::WriteError(w, result->Error.Error(), 500);
  modsec::WriteSearchPayload(w, *result);
}

void RefreshPrincipalCache(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  std::map<std::string, std::string> query;
  const util::Values args = r.URL.Query();
  for (const auto& [name, values] : args.entries()) {
    // Only the first value of a repeated parameter is kept, and a parameter without values is
    // skipped.
    if (!values.empty()) query[name] = values.front();
  }
  // Set after the copy, so it overrides a size sent by the client.
  query["size"] = "10000";
  RefreshResult result = refreshPrincipalCache(query);
  if (result.Err) return api::WriteError(w, result.Err.Error(), 500);
  // The deleted entries travel as JSON text inside the acknowledgement's message. If encoding
  // fails, the message is empty but the refresh is still acknowledged.
  auto text = lang::json::Encode(result.Deleted);
  api::WriteAckWithMessage(w, true, 200, text ? *text : std::string());
}

// Answers in the layout of an Elasticsearch search response, with hits.total beside hits.hits and
// each entry holding _id and _source. The entries are rebuilt from cached principals, so only the
// principal part of a cache record is exposed as the source.
void SearchPrincipalCache(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  lang::Result<orm::QueryBuilder> qb = modsec::QueryFromRequest(r, {"name", "name.pinyin", "combined_fulltext"});
  if (!qb) {
    if (lang::DebugMode()) LOG_ERROR(qb.error());
    // A bad query is raised here, unlike in the record search, which writes the error reply
    // itself.
    throw lang::Panic(qb.error());
  }
  // Newest entries come first, but only when the request brought no sort of its own.
  if (qb->Sorts().empty()) qb->SortBy(orm::Sort{"created", std::string(orm::kDesc)});
  if (const std::string type = api::GetParameter(r, "type"); !type.empty()) {
    // The type narrows the results as an extra filter, on top of whatever the request's query
    // already matches.
    qb->Filter(orm::TermQuery("principal.type", type));
  }
  auto [records, total] = searchPrincipalCache(r.Context(), &*qb);
  lang::List hits;
  for (const auto& record : records) {
    hits.push_back(lang::Value(util::MapStr{{"_id", record.ID}, {"_source", lang::FromRecord(record.Principal)}}));
  }
  // The total is the one reported by the search, not the number of entries in this page.
  api::WriteJSON(w,
                 util::MapStr{{"hits", util::MapStr{{"total", elastic::NewGeneralTotal(total)},
                                                    {"hits", lang::Value(std::move(hits))}}}},
                 200);
}

// The call_once guard makes repeated calls harmless. Inside, the order matters: permission keys
// are created, granted to the admin role and then demanded by the routes.
void RegisterAuthorizationRoutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto key = [](std::string_view resource, std::string_view action) {
      return core_security::GetOrInitPermission("generic", resource, action);
    };
    const auto create = key("security:authorization", "create");
    const auto update = key("security:authorization", "update");
    const auto remove = key("security:authorization", "delete");
    const auto read = key("security:authorization", "read");
    const auto search = key("security:authorization", "search");
    const auto principalUpdate = key("security:principal", "update");
    // Registered here too: without the native realm nothing else registers
    // it, and a route cannot demand a key that has no id.
    const auto principalSearch = key("security:principal", "search");
    core_security::RegisterPermissionsToRole("admin", {create, update, remove, read, search, principalUpdate});

    api::HandleUIMethod(api::POST, "/security/authorization/", CreateAuthorization, api::RequirePermission(create));
    api::HandleUIMethod(api::PUT, "/security/authorization/:id", UpdateAuthorization, api::RequirePermission(update));
    api::HandleUIMethod(api::DELETE, "/security/authorization/:id", DeleteAuthorization,
                        api::RequirePermission(remove));
    api::HandleUIMethod(api::GET, "/security/authorization/:id", GetAuthorization, api::RequirePermission(read));
    api::HandleUIMethod(api::GET, "/security/authorization/_search", SearchAuthorization,
                        api::RequirePermission(search));
    api::HandleUIMethod(api::POST, "/security/principal/_refresh", RefreshPrincipalCache,
                        api::RequirePermission(principalUpdate));
    api::HandleUIMethod(api::GET, "/security/principal/_search", SearchPrincipalCache,
                        api::RequirePermission(principalSearch));
  });
}

// Role names alone yield nothing from this backend; its keys come from the stored records looked
// up by user id.
std::vector<core_security::PermissionKey> CloudSecurityBackend::GetPermissionKeysByRoles(
    const lang::Context&, const std::vector<std::string>&) {
  return {};
}

// Collects keys from two sources: the record assigned to the user directly, and the records of the
// teams carried in the context. A user without a personal record can therefore still gain keys
// through a team.
std::vector<core_security::PermissionKey> CloudSecurityBackend::GetPermissionKeysByUserID(
    const lang::Context& ctx, const std::string& provider, const std::string& userID, const std::string&) {
  if (provider != kNativeProvider) {
    LOG_DEBUG("hit non-native provider");
    return {};
  }
  auto system = global::Env()->GetSystemConfig();
  // Missing system settings count as disabled. Leaving here skips the team lookup as well as the
  // user lookup.
  if (!system || !system->WebAppConfig.Security.Authorization.Native.Enabled) return {};

  orm::QueryBuilder users = orm::NewQuery();
  // The type filter matters because user and team records share the principal_id field, so an id
  // alone could match the wrong kind.
  users.Filter(orm::TermQuery("principal_type", "user"));
  users.Must(orm::TermQuery("principal_id", userID));
  users.Size(1);
  std::vector<AuthorizationRecord> found = searchRecords(users);
  std::vector<core_security::PermissionKey> keys;
  // With the size capped at 1, the result holds either the user's record or nothing, and nothing
  // simply leaves the list empty.
  if (found.size() == 1) keys = keysOf(found);

  // Both an absent team list and an empty one skip the query, which would otherwise be sent with
  // no ids and a size of zero.
  if (const auto* teams = ctx.Value(core_security::kTeamsContextKey); teams && !teams->empty()) {
    orm::QueryBuilder byTeam = orm::NewQuery();
    byTeam.Filter(orm::TermQuery("principal_type", "team"));
    byTeam.Must(orm::TermsQuery("principal_id", *teams));
    // The page size follows the number of teams: five teams ask for at most five records.
    byTeam.Size(static_cast<int>(teams->size()));
    auto more = keysOf(searchRecords(byTeam));
    keys.insert(keys.end(), more.begin(), more.end());
  }
  return keys;
}

}  // namespace framework::plugins::enterprise
