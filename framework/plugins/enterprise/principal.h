// File: principal.h
// The managed mode's view of the hosting platform's identity service: its
// user and team records, the local searchable copy of a tenant's users and
// teams (the principal cache, index "principals-cache"), and role
// assignments to users and teams (AuthorizationRecord).
//
//   auto result = refreshPrincipalCache(std::nullopt);   // background job or route
//   auto [records, total] = searchPrincipalCache(ctx, &qb);
//
// Refreshes are serialised by one process-wide lock; a second refresh fails
// at once with "refresh principal cache lock fail" instead of waiting.
// Everything else runs on the caller's thread and shares only the engine.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/object_base.h"
#include "framework/core/orm/orm.h"
#include "framework/core/orm/query_builder.h"
#include "framework/core/security/orm_records.h"

namespace framework::plugins::enterprise {

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace core_security = framework::core::security;

// One role assignment to a user or a team.
struct AuthorizationRecord : orm::ORMObjectBase {
  std::string PrincipalId;
  std::string PrincipalType;  // "user" or "team"
  std::string DisplayName;
  std::vector<std::string> Roles;
};
DECLARE_RECORD(AuthorizationRecord);

struct IDName {
  std::string ID;
  std::string Name;
};
DECLARE_RECORD(IDName);

struct TeamInfo {
  std::string ID;
  std::string Name;
  bool IsDefault = false;
  IDName DefaultProject;
};
DECLARE_RECORD(TeamInfo);

struct TenantMembership {
  std::string ID;
  std::string Name;
  std::string Domain;
  std::string Status;
  std::vector<TeamInfo> Teams;
  std::vector<IDName> Roles;
};
DECLARE_RECORD(TenantMembership);

// A user record of the identity service.
struct UserProfile : orm::ORMObjectBase {
  IDName Tenant;
  std::vector<TenantMembership> Tenants;
  std::string AuthProvider;
  std::string Username;
  std::string Password;
  std::string Nickname;
  std::string Email;
  std::string Phone;
  std::string AvatarUrl;
  bool EmailVerified = false;
  std::vector<std::string> Tags;
  lang::Value Payload;

  // The first non-empty of nickname, username, the e-mail before its first
  // "@" (the whole e-mail without one) and the id; "N/A" when all are empty.
  std::string GetDisplayName() const;
};
DECLARE_RECORD(UserProfile);

// A team record of the identity service.
struct Team : orm::ORMObjectBase {
  IDName Tenant;
  std::string Name;
  std::string Description;
  IDName Role;
  bool IsReserved = false;
};
DECLARE_RECORD(Team);

struct GetUserProfileResponse {
  UserProfile Source;
  bool Found = false;
  std::string ID;
};
DECLARE_RECORD(GetUserProfileResponse);

// `enterprise.security.rbac.principal_provider`.
struct PrincipalConfig {
  std::string Endpoint;
  std::string Token;
  bool AutoRefresh = true;
  std::string RefreshInterval = "60s";
};
DECLARE_RECORD(PrincipalConfig);

// The configuration with the refresh period parsed (60 s when empty or
// invalid). Errors: an unreadable section with `configs.panic_on_config_error`,
// "invalid principal provider endpoint: %v", a URL parse error.
struct ResolvedPrincipalConfig {
  PrincipalConfig Config;
  lang::Duration Interval;
};
lang::Result<ResolvedPrincipalConfig> getPrincipalConfig();

// The cache record id of a principal of a tenant: MD5 of tenant "_" id.
std::string principalCacheID(const std::string& tenantID, const std::string& principalID);

// Rebuilds the tenant's cache from the identity service; the query
// parameters go to its member and team searches ("size" = "10000" when
// none are given). Answers the deletion of older versions.
struct RefreshResult {
  orm::DeleteByQueryResponse Deleted;
  lang::error Err;
};
RefreshResult refreshPrincipalCache(std::optional<std::map<std::string, std::string>> query);

// The cache records the query finds for the caller (the tenant search
// filter applies), and their total; none and 0 on an error.
std::pair<std::vector<core_security::OrganizationPrincipalCache>, int64_t> searchPrincipalCache(
    const lang::Context& ctx, orm::QueryBuilder* qb);

// One hit of a search reply in the engine's shape.
struct SearchHit {
  std::string ID;
  lang::Value Source;
};
// The hits and total of such a reply (JSON text); the parse error otherwise.
lang::Result<std::pair<std::vector<SearchHit>, int64_t>> ParseSearchHits(std::string_view body);
// The text of a search result's raw reply.
std::string PayloadText(const orm::SearchResult& result);
// The hits of a search over the context's model, decoded into records of T,
// and the total; an index not created yet has none. Other failures are
// errors.
template <class T>
lang::Result<std::pair<std::vector<T>, int64_t>> SearchRecords(const orm::ContextRef& ctx, orm::QueryBuilder* qb);

}  // namespace framework::plugins::enterprise
