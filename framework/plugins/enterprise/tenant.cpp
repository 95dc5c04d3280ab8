/*
 * Keeps sessions within their tenant by hooking into the ORM's data operations. Hooks on single
 * records compare the record's tenant with the session's or stamp it, and hooks on queries add a
 * tenant clause before the engine sees them. Each begins by refusing a missing context, then lets
 * exempt system work through where its operation allows that, and only then asks for the session's
 * tenant, which throws in managed mode when there is none. Records without a tenant can be read by
 * sessions of any tenant but not deleted by them.
 */
#include "framework/plugins/enterprise/tenant.h"

#include <mutex>

#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"

namespace framework::plugins::enterprise {

namespace {

namespace errors = framework::core::errors;
namespace global = framework::core::global;

// Lies above kTenantScope, so a context that names no scope is held to the tenant rules.
constexpr int kDefaultScope = 10000;

// Used for log lines, so it does not fail: a null record gives "null" and an encoding error an
// empty text.
std::string recordJSON(const orm::RecordRef& record) {
  if (!record) return "null";
  auto text = lang::json::Encode(record.AsValue());
  return text ? *text : std::string();
}

// Without a system configuration the mode counts as off.
bool managedMode() {
  auto system = global::Env()->GetSystemConfig();
  return system && system->WebAppConfig.Security.Managed;
}

// Accepts a scope stored as any numeric kind; a float is cut to its whole part, so 2.9 counts as 2
// and is exempt. Text such as "2" is not converted and falls back to the default, which keeps the
// rules on.
int64_t scopeOf(const orm::ContextRef& ctx) {
  if (!ctx) return kDefaultScope;
  lang::Value v = ctx->Get(orm::kPermissionCheckingScope);
  if (v.IsSignedInt()) return v.AsInt();
  if (v.IsUnsignedInt()) return static_cast<int64_t>(v.AsUint());
  if (v.IsFloat()) return static_cast<int64_t>(v.AsFloat());
  return kDefaultScope;
}

// System work: a context marked for direct reads and writes that carries no
// session user (the audit writer's own saves, for one). The tenant rules
// cannot apply to it, and failing it would fail the user's write it follows.
bool systemWork(const orm::ContextRef& ctx) {
  // Both marks are required. A context with direct reads alone, like the one searchPrincipalCache
  // builds, stays under the rules.
  if (!ctx->GetBool(orm::kDirectReadWithoutPermissionCheck, false) ||
      !ctx->GetBool(orm::kDirectWriteWithoutPermissionCheck, false)) {
    return false;
  }
  auto user = core_security::GetUserFromContext(&ctx->RequestContext());
  // A failed lookup and an empty user pointer both mean that there is no session.
  return !user || !*user;
}

// Scope below 3, or system work.
bool exempt(const orm::ContextRef& ctx) { return scopeOf(ctx) < kTenantScope || systemWork(ctx); }

// In managed mode the result is not empty, because the called function throws first. With the mode
// off it can be "", and then a record without a tenant compares as equal.
std::string sessionTenant(const orm::ContextRef& ctx) {
  core_security::UserPtr user = core_security::MustGetUserFromContext(&ctx->RequestContext());
  return MustGetTenantIDFromUserSession(*user);
}

orm::HookResult pass(const orm::ContextRef& ctx, const orm::RecordRef& record) { return {ctx, record, nullptr}; }

// Logs both tenants and the record but gives the caller a general message, with neither context
// nor record to continue with.
orm::HookResult tenantMismatch(std::string_view tenant, std::string_view recordTenant, const orm::RecordRef& record) {
  LOG_ERROR("invalid data access, tenantID:", tenant, " vs ", recordTenant, ",", recordJSON(record));
  return {nullptr, orm::RecordRef(), errors::New("invalid data access")};
}

// Has to run before exempt, which dereferences the context. It throws, whereas the two query hooks
// return their error.
void requireContext(const orm::ContextRef& ctx, std::string_view op, const orm::RecordRef& record) {
  if (ctx) return;
  LOG_ERROR(op, ",", recordJSON(record));
  throw lang::Panic(errors::New("invalid data access"));
}

orm::SystemFieldAccessor& mustAccessor(const orm::RecordRef& record) {
  orm::SystemFieldAccessor* acc = record.AsSystemFieldAccessor();
  if (!acc) throw lang::Panic(errors::New("object does not implement SystemAccessor"));
  return *acc;
}

std::string recordTenant(const orm::RecordRef& record) {
  return mustAccessor(record).GetSystemString(orm::kSystemTenantID);
}

}  // namespace

// Sessions and records keep the tenant under the same key, which lets the hooks compare the two
// values directly.
std::pair<std::string, std::string> GetTenantInfoFromUserSession(core_security::UserSessionInfo& user) {
  return {user.GetString(orm::kSystemTenantID).value, user.GetString(orm::kSystemOwnerID).value};
}

void SetUserSessionWithTenantInfo(core_security::UserSessionInfo& user, const std::string& tenantID,
                                  const std::string& ownerID) {
  user.Set(orm::kSystemTenantID, lang::Value(tenantID));
  user.Set(orm::kSystemOwnerID, lang::Value(ownerID));
}

std::pair<std::string, std::string> GetTenantInfo(const orm::RecordRef& record) {
  orm::SystemFieldAccessor* acc = record.AsSystemFieldAccessor();
  if (!acc) {
    LOG_ERROR("object does not implement SystemFieldAccessor,", recordJSON(record));
    return {};
  }
  return {acc->GetSystemString(orm::kSystemTenantID), acc->GetSystemString(orm::kSystemOwnerID)};
}

// Overwrites both fields without looking at their present values; the comparison of tenants is
// left to the hooks.
void SetTenantInfo(const orm::RecordRef& record, const std::string& tenantID, const std::string& ownerID) {
  orm::SystemFieldAccessor& acc = mustAccessor(record);
  acc.SetSystemValue(orm::kSystemTenantID, lang::Value(tenantID));
  acc.SetSystemValue(orm::kSystemOwnerID, lang::Value(ownerID));
}

std::string MustGetTenantIDFromUserSession(core_security::UserSessionInfo& user) {
  std::string tenant = GetTenantInfoFromUserSession(user).first;
  if (tenant.empty() && managedMode()) throw lang::Panic(errors::New("invalid data access, tenant id was not found"));
  return tenant;
}

orm::HookResult tenantReadAndDeleteCheck(const orm::ContextRef& ctx, std::string_view op,
                                         const orm::RecordRef& record) {
  requireContext(ctx, op, record);
  const bool get = op == orm::kOpGet;
  // The exemption covers gets alone. A delete goes on to the session's tenant even at scope 2, so
  // it needs a session user.
  if (get && exempt(ctx)) return pass(ctx, record);
  const std::string tenant = sessionTenant(ctx);
  const std::string owned = recordTenant(record);
  // With session tenant "t1", a get passes for a record of "t1" or of no tenant and is refused for
  // "t2".
  if (get) return owned.empty() || owned == tenant ? pass(ctx, record) : tenantMismatch(tenant, owned, record);
  // A single delete needs a record of the caller's own tenant, whatever the scope.
  return !owned.empty() && owned == tenant ? pass(ctx, record) : tenantMismatch(tenant, owned, record);
}

// Checks again after the operation, on the record that comes out of it. A record without a tenant
// passes here for both operations; for deletes the stricter test was made by
// tenantReadAndDeleteCheck.
orm::HookResult tenantResultCheck(const orm::ContextRef& ctx, std::string_view op, const orm::RecordRef& record) {
  requireContext(ctx, op, record);
  if (op == orm::kOpGet && exempt(ctx)) return pass(ctx, record);
  const std::string tenant = sessionTenant(ctx);
  const std::string owned = recordTenant(record);
  return owned.empty() || owned == tenant ? pass(ctx, record) : tenantMismatch(tenant, owned, record);
}

orm::HookResult tenantCreateStamp(const orm::ContextRef& ctx, std::string_view op, const orm::RecordRef& record) {
  requireContext(ctx, op, record);
  // Replaces any tenant the caller put on the record: one arriving with "t2" from a session of
  // "t1" is created under "t1". Exempt work keeps the value it set itself.
  if (!exempt(ctx)) mustAccessor(record).SetSystemValue(orm::kSystemTenantID, sessionTenant(ctx));
  return pass(ctx, record);
}

orm::HookResult tenantUpdateCheck(const orm::ContextRef& ctx, std::string_view op, const orm::RecordRef& record) {
  requireContext(ctx, op, record);
  if (exempt(ctx)) return pass(ctx, record);
  const std::string tenant = sessionTenant(ctx);
  // A record without system fields yields two empty strings here. Unless the assign flag is off,
  // it then reaches mustAccessor below, which throws.
  auto [owned, owner] = GetTenantInfo(record);
  if (owned.empty() || owner.empty()) {
    // By default a missing tenant or owner is tolerated; a context that sets this flag to false
    // demands both. For a session of "t1", a record with ("", "") is stamped with "t1", ("t1", "")
    // passes with its owner still empty, and ("t2", "") is refused.
    if (!ctx->GetBool(orm::kAssignToCurrentUserIfNotExists, true)) {
      LOG_ERROR("missing tenant and user info");
      throw lang::Panic(errors::New("missing tenant and user info"));
    }
  }
  // Only a record without a tenant takes the caller's; one that has a
  // tenant is compared, owner or not, so no record moves between tenants.
  if (owned.empty()) {
    mustAccessor(record).SetSystemValue(orm::kSystemTenantID, tenant);
    return pass(ctx, record);
  }
  if (owned != tenant) return tenantMismatch(tenant, owned, record);
  return pass(ctx, record);
}

// Narrows a search to the records tenantReadAndDeleteCheck would let the session get: those of its
// own tenant and those without one. The clause is added as a filter, so it applies on top of the
// caller's conditions.
lang::error tenantSearchFilter(const orm::ContextRef& ctx, std::string_view op, orm::QueryBuilder* qb) {
  if (!ctx) {
    LOG_ERROR(op, ", no context");
    return errors::New("invalid data access");
  }
  if (exempt(ctx)) return nullptr;
  const std::string tenant = sessionTenant(ctx);
  const std::string field = orm::GetSystemFieldKey(orm::kSystemTenantID);
  orm::ClauseRef either = orm::BooleanQuery();
  either->ShouldClauses.push_back(orm::MustNotQuery(orm::ExistsQuery(field)));
  either->ShouldClauses.push_back(orm::MustQuery(orm::TermQuery(field, tenant)));
  // States that one of the two alternatives has to match; should clauses can otherwise be optional
  // in the engine and would then exclude nothing.
  either->Parameter("minimum_should_match", 1);
  qb->Filter(either);
  return nullptr;
}

// Stricter than the search filter: records without a tenant are left alone, as with single
// deletes. Exempt contexts get no clause, so such work has to name the tenant itself, as
// refreshPrincipalCache does.
lang::error tenantDeleteByQueryFilter(const orm::ContextRef& ctx, std::string_view op, orm::QueryBuilder* qb) {
  if (!ctx) {
    LOG_ERROR(op, ", no context");
    return errors::New("invalid data access");
  }
  if (exempt(ctx)) return nullptr;
  const std::string tenant = sessionTenant(ctx);
  qb->Filter(orm::MustQuery(orm::TermQuery(orm::GetSystemFieldKey(orm::kSystemTenantID), tenant)));
  return nullptr;
}

void registerTenantHooks() {
  orm::RegisterDataOperationPreHook(kTenantHookPriority, tenantReadAndDeleteCheck, {orm::kOpGet, orm::kOpDelete});
  orm::RegisterDataOperationPostHook(kTenantHookPriority, tenantResultCheck, {orm::kOpGet, orm::kOpDelete});
  orm::RegisterDataOperationPreHook(kTenantHookPriority, tenantCreateStamp, {orm::kOpCreate});
  // A save may create or overwrite, so it shares the update check, which stamps a record without a
  // tenant and compares one that has it.
  orm::RegisterDataOperationPreHook(kTenantHookPriority, tenantUpdateCheck, {orm::kOpUpdate, orm::kOpSave});
  orm::RegisterSearchOperationHook(kTenantHookPriority, tenantSearchFilter, {orm::kOpSearch});
  orm::RegisterSearchOperationHook(kTenantHookPriority, tenantDeleteByQueryFilter, {orm::kOpDeleteByQuery});
}

void initORMHooks() {
  static std::once_flag once;
  // Concurrent first callers wait until the registration is complete. If it throws, the flag stays
  // unset and the next call tries again.
  std::call_once(once, registerTenantHooks);
}

}  // namespace framework::plugins::enterprise
