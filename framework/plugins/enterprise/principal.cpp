/*
 * Copies a tenant's users and teams from the identity service into a local ORM index and reads
 * records back from the engine. A refresh resolves the configuration, asks the service whose token
 * it holds, turns the member and team hits into principals, saves them under a version made for
 * that run, and then deletes the tenant's records with another version. ParseSearchHits serves
 * both sides, the service's replies and the engine's own through SearchRecords. The helpers
 * beneath the refresh throw lang::Panic on failure, while the configuration, parsing and search
 * functions hand their errors back in a Result.
 */
#include "framework/plugins/enterprise/principal.h"

#include <chrono>
#include <mutex>

#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/env/env.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/orm_hooks.h"
#include "framework/modules/security/oauth_client.h"
#include "framework/modules/security/records.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/url.h"
#include "framework/core/util/uuid.h"
#include "framework/core/util/url.h"

namespace framework::plugins::enterprise {

// The keyword mappings index each value as one whole term, so a term query on a principal id or
// role matches the complete text and not words within it.
DESCRIBE_RECORD(AuthorizationRecord, BASES(orm::ORMObjectBase),
  (PrincipalId,   R"(json:"principal_id" elastic_mapping:"principal_id: { type: keyword }")"),
  (PrincipalType, R"(json:"principal_type" elastic_mapping:"principal_type: { type: keyword }")"),
  (DisplayName,   R"(json:"display_name" elastic_mapping:"display_name: { type: keyword }")"),
  (Roles,         R"(json:"roles" elastic_mapping:"roles: { type: keyword }")"));

DESCRIBE_RECORD(IDName, NO_BASES,
  (ID,   R"(json:"id,omitempty")"),
  (Name, R"(json:"name,omitempty")"));

DESCRIBE_RECORD(TeamInfo, NO_BASES,
  (ID,             R"(json:"id,omitempty")"),
  (Name,           R"(json:"name,omitempty")"),
  (IsDefault,      R"(json:"is_default,omitempty")"),
  (DefaultProject, R"(json:"default_project,omitempty")"));

DESCRIBE_RECORD(TenantMembership, NO_BASES,
  (ID,     R"(json:"id,omitempty")"),
  (Name,   R"(json:"name,omitempty")"),
  (Domain, R"(json:"domain,omitempty")"),
  (Status, R"(json:"status,omitempty")"),
  (Teams,  R"(json:"teams,omitempty")"),
  (Roles,  R"(json:"roles,omitempty")"));

DESCRIBE_RECORD(UserProfile, BASES(orm::ORMObjectBase),
  (Tenant,        R"(json:"tenant,omitempty")"),
  (Tenants,       R"(json:"tenants,omitempty")"),
  (AuthProvider,  R"(json:"auth_provider,omitempty")"),
  (Username,      R"(json:"username,omitempty")"),
  (Password,      R"(json:"password,omitempty")"),
  (Nickname,      R"(json:"nickname,omitempty")"),
  (Email,         R"(json:"email,omitempty")"),
  (Phone,         R"(json:"phone,omitempty")"),
  (AvatarUrl,     R"(json:"avatar_url,omitempty")"),
  (EmailVerified, R"(json:"email_verified,omitempty")"),
  (Tags,          R"(json:"tags,omitempty")"),
  (Payload,       R"(json:"payload,omitempty")"));

DESCRIBE_RECORD(Team, BASES(orm::ORMObjectBase),
  (Tenant,      R"(json:"tenant,omitempty")"),
  (Name,        R"(json:"name,omitempty")"),
  (Description, R"(json:"description,omitempty")"),
  (Role,        R"(json:"role,omitempty")"),
  (IsReserved,  R"(json:"is_reserved,omitempty")"));

// Has the shape of a single-document reply of the search engine, with the profile under "_source"
// beside the document's id.
DESCRIBE_RECORD(GetUserProfileResponse, NO_BASES,
  (Source, R"(json:"_source,omitempty")"),
  (Found,  R"(json:"found,omitempty")"),
  (ID,     R"(json:"_id,omitempty")"));

DESCRIBE_RECORD(PrincipalConfig, NO_BASES,
  (Endpoint,        R"(config:"endpoint" json:"endpoint")"),
  (Token,           R"(config:"token" json:"token")"),
  (AutoRefresh,     R"(config:"auto_refresh" json:"auto_refresh")"),
  (RefreshInterval, R"(config:"refresh_interval" json:"refresh_interval")"));

namespace {

namespace env = framework::core::env;
namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace httpclient = framework::core::api::httpclient;
namespace httpserver = framework::lib::httpserver;
namespace util = framework::core::util;
namespace modsec = framework::modules::security;

constexpr std::string_view kConfigSection = "enterprise.security.rbac.principal_provider";
// A member search of 10000 accounts stays well below this.
constexpr size_t kMaxIdentityReplyBytes = 64u << 20;

// The mutex is allocated once, on first use, and not deleted, so a refresh still running while the
// process tears down its statics does not touch a destroyed lock.
std::mutex& refreshMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Strips all trailing slashes of the endpoint, so "base//" with "/account/profile" gives
// "base/account/profile". The path has to bring its own leading slash, since none is added here.
std::string joinEndpoint(std::string endpoint, std::string_view path) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint + std::string(path);
}

// GET of the identity service with its API token; a transport error throws.
std::string fetch(const PrincipalConfig& cfg, const std::string& url) {
  httpclient::Request req;
  req.URL = url;
  req.Header = {{"X-API-TOKEN", cfg.Token}, {"Accept", "application/json"}};
  // The request runs under the background context because the refresh takes no caller context to
  // cancel it by. The reply limit works out to 64 * 1048576 = 67108864 bytes.
  lang::Result<httpclient::Response> res =
      modsec::DoLimited(lang::Background(), *httpclient::GetHttpClient("default"), req, kMaxIdentityReplyBytes);
  if (!res) throw lang::Panic(res.error());
  return res->Body;
}

// Decodes into a default-constructed T and turns a decode error into a panic, so callers can use
// the value without a check. One malformed record therefore ends the whole refresh.
template <class T>
T mustDecode(std::string_view text) {
  T out;
  if (lang::error err = lang::json::Decode(text, out)) throw lang::Panic(err);
  return out;
}

// A hit's source is a generic value, so it goes through JSON text and back; that way the record's
// json tags decide the field names, just as for a reply decoded directly.
template <class T>
T mustDecodeValue(const lang::Value& v) {
  auto text = lang::json::Encode(v);
  if (!text) throw lang::Panic(text.error());
  return mustDecode<T>(*text);
}

// Keeps the source alone and drops the found flag and the id. A reply without a usable profile
// shows up later, when refreshPrincipalCache finds the tenant id empty.
UserProfile fetchAPIProfile(const PrincipalConfig& cfg) {
  return mustDecode<GetUserProfileResponse>(fetch(cfg, joinEndpoint(cfg.Endpoint, "/account/profile"))).Source;
}

// Joins path and parameters: {"size": "10000"} on the member search gives
// "/organization/member/_search?size=10000" after the endpoint. The "?" is written for an empty
// map too.
std::string searchURL(const PrincipalConfig& cfg, std::string_view path,
                      const std::map<std::string, std::string>& query) {
  util::Values v;
  for (const auto& [k, value] : query) v.Set(k, value);
  return joinEndpoint(cfg.Endpoint, path) + "?" + v.Encode();
}

// Returns the hits without the total, so callers see one page, as large as the query's "size"
// allows.
std::vector<SearchHit> fetchHits(const PrincipalConfig& cfg, std::string_view path,
                                 const std::map<std::string, std::string>& query) {
  auto hits = ParseSearchHits(fetch(cfg, searchURL(cfg, path, query)));
  if (!hits) throw lang::Panic(hits.error());
  return std::move(hits->first);
}

// Maps each member hit to a principal of type "user". The id is the hit's document id, not a field
// of the profile, and the profile's other fields, such as phone and tags, do not reach the cache.
std::vector<core_security::OrganizationPrincipal> fetchUsers(const PrincipalConfig& cfg,
                                                             const std::map<std::string, std::string>& query) {
  std::vector<core_security::OrganizationPrincipal> out;
  for (const SearchHit& hit : fetchHits(cfg, "/organization/member/_search", query)) {
    UserProfile user = mustDecodeValue<UserProfile>(hit.Source);
    core_security::OrganizationPrincipal p;
    p.ID = hit.ID;
    p.Type = "user";
    p.Name = user.GetDisplayName();
    p.Description = user.Email;
    p.Avatar = user.AvatarUrl;
    out.push_back(std::move(p));
  }
  return out;
}

// The same mapping for teams. A team record has no avatar field, so all teams get the fixed value
// "users".
std::vector<core_security::OrganizationPrincipal> fetchTeams(const PrincipalConfig& cfg,
                                                             const std::map<std::string, std::string>& query) {
  std::vector<core_security::OrganizationPrincipal> out;
  for (const SearchHit& hit : fetchHits(cfg, "/organization/team/_search", query)) {
    Team team = mustDecodeValue<Team>(hit.Source);
    core_security::OrganizationPrincipal p;
    p.ID = hit.ID;
    p.Type = "team";
    p.Name = team.Name;
    p.Description = team.Description;
    p.Avatar = "users";
    out.push_back(std::move(p));
  }
  return out;
}

// Writes one principal under an id derived from tenant and principal, so the next refresh
// overwrites the record instead of adding a second one. Tenant and version are set here because
// the closing deletion in refreshPrincipalCache selects by exactly these two.
void saveCached(const orm::ContextRef& ctx, const std::string& tenant, const std::string& version,
                core_security::OrganizationPrincipal principal) {
  auto record = std::make_shared<core_security::OrganizationPrincipalCache>();
  // Has to come before the move below, which empties the principal the id is read from.
  record->ID = principalCacheID(tenant, principal.ID);
  record->Principal = std::move(principal);
  record->Version = version;
  record->SetSystemValue(orm::kSystemTenantID, lang::Value(tenant));
  if (lang::error err = orm::Save(ctx, record)) throw lang::Panic(err);
}

}  // namespace

std::string UserProfile::GetDisplayName() const {
  if (!Nickname.empty()) return Nickname;
  if (!Username.empty()) return Username;
  if (!Email.empty()) {
    const size_t at = Email.find('@');
    std::string local = at == std::string::npos ? Email : Email.substr(0, at);
    // An e-mail that starts with "@" has an empty local part and falls through to the id, while
    // "ann@host" gives "ann".
    if (!local.empty()) return local;
  }
  if (!ID.empty()) return ID;
  return "N/A";
}

lang::Result<ResolvedPrincipalConfig> getPrincipalConfig() {
  ResolvedPrincipalConfig out;
  lang::Result<bool> found = env::ParseConfig(std::string(kConfigSection), &out.Config);
  // A read error is fatal here only when the system configuration asks for it. Otherwise the run
  // goes on with what Config holds, and an endpoint that is still empty is refused just below.
  if (!found) {
    auto system = global::Env()->GetSystemConfig();
    if (system && system->Configs.PanicOnConfigError) return lang::Fail(found.error());
  }
  if (out.Config.Endpoint.empty()) {
    return lang::Fail(errors::Errorf("invalid principal provider endpoint: %v", out.Config.Endpoint));
  }
  if (auto u = util::ParseURL(out.Config.Endpoint); !u) return lang::Fail(u.error());
  // The default is set first and replaced only by a period that parses and is above zero. "0s", a
  // negative period or plain text all leave 60 seconds, so callers get a positive interval.
  out.Interval = lang::Duration::Seconds(60);
  if (auto d = lang::Duration::Parse(out.Config.RefreshInterval); d && d->Nanoseconds() > 0) out.Interval = *d;
  return out;
}

// Equal inputs give an equal id, which the overwriting in saveCached depends on: tenant "t1" and
// principal "u7" hash the text "t1_u7" on each run.
std::string principalCacheID(const std::string& tenantID, const std::string& principalID) {
  return util::cert::MD5digest(tenantID + "_" + principalID);
}

// Only text that is not JSON is an error. A reply without a "hits" object gives no hits and a
// total of 0, so an unexpected but valid reply looks like an empty result.
lang::Result<std::pair<std::vector<SearchHit>, int64_t>> ParseSearchHits(std::string_view body) {
  lang::Result<lang::Value> parsed = lang::json::Parse(body);
  if (!parsed) return lang::Fail(parsed.error());
  std::pair<std::vector<SearchHit>, int64_t> out{{}, 0};
  const lang::Value* hits = parsed->IsMapLike() ? parsed->Find("hits") : nullptr;
  if (!hits || !hits->IsMapLike()) return out;
  if (const lang::Value* total = hits->Find("total")) {
    // The total may be a plain number or an object with a "value" member: both 3 and {"value": 3}
    // give 3. Any other form leaves it at 0.
    const lang::Value* value = total->IsMapLike() ? total->Find("value") : total;
    if (value && value->IsNumeric()) out.second = static_cast<int64_t>(value->AsFloat());
  }
  const lang::Value* list = hits->Find("hits");
  if (!list || !list->IsList()) return out;
  for (const lang::Value& hit : list->AsList()) {
    // Elements that are not objects are skipped without changing the total, which can also exceed
    // the number of hits because it counts matches beyond the returned page.
    if (!hit.IsMapLike()) continue;
    SearchHit h;
    if (const lang::Value* id = hit.Find("_id"); id && id->IsString()) h.ID = id->AsString();
    if (const lang::Value* source = hit.Find("_source")) h.Source = *source;
    out.first.push_back(std::move(h));
  }
  return out;
}

std::string PayloadText(const orm::SearchResult& result) {
  return result.Payload.IsString() || result.Payload.IsBytes() ? result.Payload.AsString() : std::string();
}

// Runs the search and decodes each hit's source into a T, which needs an ID member and a record
// description. A single hit that cannot be decoded fails the whole call; no partial list is
// returned.
template <class T>
lang::Result<std::pair<std::vector<T>, int64_t>> SearchRecords(const orm::ContextRef& ctx, orm::QueryBuilder* qb) {
  lang::Result<orm::SearchResult> result = orm::SearchV2(ctx, qb);
  // A failure can arrive as a failed call or as an error inside a successful result. Both are
  // merged, so the missing-index case below is recognised either way.
  lang::error err = result ? result->Error : result.error();
  std::pair<std::vector<T>, int64_t> out{{}, 0};
  // Records no one has written yet: their index does not exist.
  if (core_security::isMissingAuditSchemaError(err)) return out;
  if (err) return lang::Fail(err);
  auto hits = ParseSearchHits(PayloadText(*result));
  if (!hits) return lang::Fail(hits.error());
  for (const SearchHit& hit : hits->first) {
    auto text = lang::json::Encode(hit.Source);
    if (!text) return lang::Fail(text.error());
    T record;
    if (lang::error decodeErr = lang::json::Decode(*text, record)) return lang::Fail(decodeErr);
    // The stored source may lack its own id; the document id then takes its place, and an id
    // present in the source is kept.
    if (record.ID.empty()) record.ID = hit.ID;
    out.first.push_back(std::move(record));
  }
  out.second = hits->second;
  return out;
}

// The template's body is in this source file, so other source files can link only against the
// types instantiated here. A search over a new record type needs its own line.
template lang::Result<std::pair<std::vector<core_security::OrganizationPrincipalCache>, int64_t>> SearchRecords(
    const orm::ContextRef&, orm::QueryBuilder*);
template lang::Result<std::pair<std::vector<AuthorizationRecord>, int64_t>> SearchRecords(const orm::ContextRef&,
                                                                                         orm::QueryBuilder*);
template lang::Result<std::pair<std::vector<core_security::UserAccount>, int64_t>> SearchRecords(
    const orm::ContextRef&, orm::QueryBuilder*);

// Failures leave in two ways: a busy lock or a failed deletion comes back in Err, while
// configuration, fetch, decode and save errors are thrown. The lock is released in both cases.
RefreshResult refreshPrincipalCache(std::optional<std::map<std::string, std::string>> query) {
  // Held for the whole run, because two overlapping runs of one tenant would each take the other's
  // fresh records for outdated ones and delete them.
  std::unique_lock lock(refreshMutex(), std::try_to_lock);
  if (!lock.owns_lock()) return {{}, errors::New("refresh principal cache lock fail")};
  LOG_DEBUG("start to refresh principal cache");
  const auto start = std::chrono::steady_clock::now();
  lang::Result<ResolvedPrincipalConfig> cfg = getPrincipalConfig();
  if (!cfg) throw lang::Panic(cfg.error());
  // The query also decides what stays in the cache. Principals it does not return keep their old
  // version and are removed at the end, so a narrowed query leaves just its own hits.
  if (!query) query = std::map<std::string, std::string>{{"size", "10000"}};

  orm::ContextRef ctx = orm::NewContext();
  // Scope 2 lies below kTenantScope, so the tenant hooks let this work pass without a session. In
  // return the tenant has to be set on each record and in the deletion by hand.
  ctx->DirectReadAccess().DirectWriteAccess().PermissionScope(2);
  // Makes each save wait until the record is visible to searches. Without it the deletion could
  // still match the previous copy of a record that was just overwritten.
  ctx->Refresh = orm::kWaitForRefresh;
  orm::WithModel(ctx, core_security::OrganizationPrincipalCache{});

  const UserProfile self = fetchAPIProfile(cfg->Config);
  const std::string tenant = self.Tenant.ID;
  // Stops before anything is written or deleted, since the tenant id goes into each record's id
  // and limits the deletion.
  if (tenant.empty()) throw lang::Panic(errors::New("invalid tenant id"));
  const std::string version = util::GetUUID();

  for (auto& principal : fetchUsers(cfg->Config, *query)) {
    // Logged before the save because the next line moves the principal away.
    LOG_TRACE("save user:", principal.ID, ",", principal.Name);
    saveCached(ctx, tenant, version, std::move(principal));
  }
  for (auto& principal : fetchTeams(cfg->Config, *query)) saveCached(ctx, tenant, version, std::move(principal));

  // Removes what the run did not rewrite. If the cache holds u1, u2 and u3 and the service now
  // returns u1 and u2, those two carry the new version and u3, still on the old one, is deleted. A
  // throw earlier in the run skips this step, so older records stay until a later refresh.
  orm::QueryBuilder qb = orm::NewQuery();
  qb.Filter(orm::TermQuery(orm::GetSystemFieldKey(orm::kSystemTenantID), tenant));
  qb.Not(orm::TermQuery("version", version));
  lang::Result<orm::DeleteByQueryResponse> deleted = orm::DeleteByQuery(ctx, &qb);
  RefreshResult out;
  // The new records are already saved at this point, so outside debug mode a failed deletion is
  // reported rather than thrown; the outdated records merely stay longer.
  if (!deleted) {
    if (lang::DebugMode()) throw lang::Panic(deleted.error());
    out.Err = deleted.error();
  } else {
    out.Deleted = *deleted;
  }
  auto text = lang::json::Encode(out.Deleted);
  LOG_DEBUGF("finished to refresh principal cache, took %v, delete: %v",
             lang::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()),
             text ? *text : std::string());
  return out;
}

std::pair<std::vector<core_security::OrganizationPrincipalCache>, int64_t> searchPrincipalCache(
    const lang::Context& ctx, orm::QueryBuilder* qb) {
  orm::ContextRef ormCtx = orm::NewContextWithParent(ctx);
  // Grants direct reads alone. The system-work exemption of the tenant hooks needs direct writes
  // as well, so this mark by itself does not lift the tenant filter.
  ormCtx->DirectReadAccess();
  orm::WithModel(ormCtx, core_security::OrganizationPrincipalCache{});
  auto records = SearchRecords<core_security::OrganizationPrincipalCache>(ormCtx, qb);
  // The caller cannot tell a failed search from one without matches; the error is logged in debug
  // mode and dropped otherwise.
  if (!records) {
    if (lang::DebugMode()) LOG_ERROR(records.error());
    return {{}, 0};
  }
  return std::move(*records);
}

}  // namespace framework::plugins::enterprise
