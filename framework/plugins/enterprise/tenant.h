// File: tenant.h
// The managed multi-tenant mode (`web.security.managed`): the tenant fields
// of sessions ("tenant_id", "owner_id", "teams_id" parameters) and of stored
// records (system fields "tenant_id" and "owner_id"), and the ORM hooks that
// keep every session inside its own tenant's records.
//
//   SetUserSessionWithTenantInfo(*user, "t1", "u1");
//   auto [tenant, owner] = GetTenantInfo(record);
//   initORMHooks();    // once, from the managed start-up
//
// A context whose "permission_checking_scope" is below 3 is system-level
// work and passes every rule but the tenant check of single deletes; so
// does a context with direct read and write access that carries no session
// user (the audit writer's saves, say). The functions keep no state and run
// on the caller's thread.
#pragma once

#include <string>
#include <utility>

#include "framework/core/orm/context.h"
#include "framework/core/orm/orm.h"
#include "framework/core/orm/query_builder.h"
#include "framework/core/orm/record_ref.h"
#include "framework/core/security/session_user.h"

namespace framework::plugins::enterprise {

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace core_security = framework::core::security;

// The hooks' priority: before the token owner filter (9) and the ownership
// hooks (10).
inline constexpr int kTenantHookPriority = 5;
// Scopes below this one skip the tenant rules.
inline constexpr int kTenantScope = 3;

// (tenant id, owner id) of the session; each "" when absent or not text.
std::pair<std::string, std::string> GetTenantInfoFromUserSession(core_security::UserSessionInfo& user);
void SetUserSessionWithTenantInfo(core_security::UserSessionInfo& user, const std::string& tenantID,
                                  const std::string& ownerID);
// (tenant id, owner id) of the record; ("", "") and an error log for a
// record without system fields.
std::pair<std::string, std::string> GetTenantInfo(const orm::RecordRef& record);
// Throws lang::Panic "object does not implement SystemAccessor" for a
// record without system fields.
void SetTenantInfo(const orm::RecordRef& record, const std::string& tenantID, const std::string& ownerID);
// The session's tenant; throws lang::Panic "invalid data access, tenant id
// was not found" when it is empty while the managed mode is on.
std::string MustGetTenantIDFromUserSession(core_security::UserSessionInfo& user);

// The six hooks, exposed for tests; initORMHooks registers them.
orm::HookResult tenantReadAndDeleteCheck(const orm::ContextRef& ctx, std::string_view op, const orm::RecordRef& record);
orm::HookResult tenantResultCheck(const orm::ContextRef& ctx, std::string_view op, const orm::RecordRef& record);
orm::HookResult tenantCreateStamp(const orm::ContextRef& ctx, std::string_view op, const orm::RecordRef& record);
orm::HookResult tenantUpdateCheck(const orm::ContextRef& ctx, std::string_view op, const orm::RecordRef& record);
lang::error tenantSearchFilter(const orm::ContextRef& ctx, std::string_view op, orm::QueryBuilder* qb);
lang::error tenantDeleteByQueryFilter(const orm::ContextRef& ctx, std::string_view op, orm::QueryBuilder* qb);

// Registers the six hooks at priority 5; later calls do nothing.
void initORMHooks();
// Registers them on every call (tests, whose registries start empty).
void registerTenantHooks();

}  // namespace framework::plugins::enterprise
