/*
 * Enforces record ownership, sharing and auditing through hooks on the ORM's operations.
 * Single-record operations are guarded beforehand, and a get is judged again on the stored record;
 * search and delete-by-query are narrowed by adding clauses to their query. The ownership guards
 * for existing records refuse a null context, let direct access and admins through, and then weigh
 * the owner and, where they apply, shares. After a write, an audit entry is saved through a
 * direct-access context. Nothing takes effect until the Register functions run, each of which does
 * its work once per process.
 */
#include "framework/core/security/orm_hooks.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include "framework/core/errors/errors.h"
#include "framework/core/event/audit.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/session_user.h"
#include "framework/core/security/sharing_service.h"
#include "framework/core/util/uuid.h"

namespace framework::core::security {

namespace {

constexpr int kGuardPriority = 10;
constexpr int kTokenOwnerPriority = 9;
constexpr int kAuditPriority = 9999;
constexpr std::string_view kAdminRole = "admin";

// The one service the share-consulting hooks use; it has no state.
const SharingService& sharing() {
  static const SharingService service = NewSharingService();
  return service;
}

// Serves debug lines only, so a failed encoding gives empty text instead of an error.
std::string recordJSON(const orm::RecordRef& record) {
  if (!record) return "null";
  auto text = lang::json::Encode(record.AsValue());
  return text ? *text : std::string();
}

bool isAdmin(const UserSessionInfo& user) {
  return std::find(user.Roles.begin(), user.Roles.end(), kAdminRole) != user.Roles.end();
}

// Hands back the same context and record with a null error; `failed` hands back neither, only the
// error.
orm::HookResult allowed(const orm::ContextRef& ctx, const orm::RecordRef& record) { return {ctx, record, nullptr}; }

orm::HookResult failed(lang::error err) { return {nullptr, orm::RecordRef(), std::move(err)}; }

orm::HookResult refused(std::string_view userID, std::string_view owner, const orm::RecordRef& record) {
  LOG_DEBUG("invalid data access, user: ", userID, " vs ", owner, ",", recordJSON(record));
  return failed(errors::New("invalid data access"));
}

orm::HookResult nilContext(std::string_view op, const orm::RecordRef& record) {
  LOG_DEBUG(op, ",", recordJSON(record));
  return failed(errors::New("invalid data access: nil context"));
}

lang::error invalidObject() { return errors::New("invalid object: does not implement orm.Object"); }
lang::error noAccessor() { return errors::New("object does not implement SystemFieldAccessor"); }

// Returns no error to test, so each caller checks its direct-access flag first; work that runs
// without a user has to leave by that route.
UserPtr sessionUser(const orm::ContextRef& ctx) { return MustGetUserFromContext(&ctx->RequestContext()); }

// A required text parameter; raises as the parameter map's MustGetString does.
std::string mustGetString(const orm::ContextRef& ctx, param::ParaKey key) {
  auto got = ctx->GetString(key);
  if (got.found) return got.value;
  return ctx->MustGetString(key);
}

// The owner of a record that must offer the accessor.
std::string mustGetOwner(const orm::RecordRef& record) {
  orm::SystemFieldAccessor* acc = record.AsSystemFieldAccessor();
  // Raised as a panic here, while ownerStamp and writeGuard return the same error as their result.
  if (!acc) throw lang::Panic(noAccessor());
  return acc->GetSystemString(orm::kSystemOwnerID);
}

// Builds the key for a share lookup. The resource type must be in the context; the category
// parameters are required only when `withCategory` is set and the context turns the category
// filter on.
ResourceEntity recordResource(const orm::ContextRef& ctx, const orm::Object& object, bool withCategory) {
  ResourceEntity entity = NewResourceEntity(mustGetString(ctx, kSharingResourceType), object.GetID(), "");
  if (withCategory && ctx->GetBool(kSharingCategoryFilterEnabled, false)) {
    entity.ResourceCategoryType = mustGetString(ctx, kSharingCategoryType);
    entity.ResourceCategoryID = mustGetString(ctx, kSharingCategoryID);
    entity.ResourceParentPath = mustGetString(ctx, kSharingResourceParentPath);
  }
  return entity;
}

// The caller's level on the record; none when the lookup fails.
SharingPermission sharedLevel(const UserSessionInfo& user, const ResourceEntity& entity) {
  auto level = sharing().GetUserExplicitEffectivePermission(user, entity);
  // A failed lookup counts as no share, so an error here cannot grant access.
  if (!level) return none;
  LOG_DEBUG("get permission: ", entity.ResourceType, ",", entity.ResourceID, " => ", *level);
  return *level;
}

// Whether a share of one of the category's children is above none.
bool categoryVisible(const orm::ContextRef& ctx, const UserSessionInfo& user, const ResourceEntity& entity) {
  if (!ctx->GetBool(kSharingResourceIsCategory, false)) return false;
  auto level = sharing().GetCategoryVisibleWithChildrenSharedObjects(user, entity.ResourceType, entity.ResourceID);
  return level && *level > none;
}

// Any operation but a get is held to the write flag, so the read flag alone does not let a delete
// through.
bool hasDirectAccess(const orm::ContextRef& ctx, std::string_view op) {
  return ctx->GetBool(op == orm::kOpGet ? orm::kDirectReadWithoutPermissionCheck
                                        : orm::kDirectWriteWithoutPermissionCheck,
                      false);
}

// The read and delete guard (before the store acts, on the record as the
// caller built it) and the read result guard (after it, on the stored
// record) share their rules; they differ where `result` is tested.
orm::HookResult readGuard(const orm::ContextRef& ctx, std::string_view op, const orm::RecordRef& record, bool result) {
  if (!ctx) return nilContext(op, record);
  if (hasDirectAccess(ctx, op)) return allowed(ctx, record);
  UserPtr user = sessionUser(ctx);
  if (isAdmin(*user)) return allowed(ctx, record);
  const std::string& userID = user->MustGetUserID();
  const std::string owner = mustGetOwner(record);
  // The owner passes before the orm.Object test, so a record type without that interface still
  // works for its owner.
  if (owner == userID) return allowed(ctx, record);
  orm::Object* object = record.AsObject();
  const bool sharingEnabled = ctx->GetBool(kSharingEnabled, false);
  // Before the store acts, the object is needed only for a share lookup, so its absence is
  // tolerated when sharing is off. On the stored record it is an error either way.
  if (!object && (result || sharingEnabled)) return failed(invalidObject());
  const bool get = op == orm::kOpGet;
  if (sharingEnabled) {
    ResourceEntity entity = recordResource(ctx, *object, result);
    // Shares count for a get only; a delete by someone other than the owner gains nothing from
    // them, whatever the level.
    if (get && sharedLevel(*user, entity) > none) return allowed(ctx, record);
    if (get && categoryVisible(ctx, *user, entity)) {
      if (result) {
        LOG_DEBUG("the resource is category,and children are with share permission, allow to read access");
      } else {
        LOG_DEBUGF("the resource is category,and children are with %v permission, allow to read access", view);
      }
      return allowed(ctx, record);
    }
  }
  if (!owner.empty()) return refused(userID, owner, record);
  // A get may be built with little more than an ID, so an empty owner is let through and
  // readResultGuard decides on the stored one. A delete cannot wait for that second look, since
  // the data would be gone, so it must carry its owner up front.
  if (!result) return get ? allowed(ctx, record) : refused(userID, owner, record);
  // A stored record without an owner may be read, but loses its system values unless the context
  // keeps them. The accessor cannot be null here: mustGetOwner has already thrown for a record
  // without one.
  if (!ctx->GetBool(orm::kKeepSystemFields, false)) record.AsSystemFieldAccessor()->SetSystemValues(nullptr);
  return allowed(ctx, record);
}

orm::HookResult readAndDeleteGuard(const orm::ContextRef& ctx, std::string_view op, const orm::RecordRef& record) {
  return readGuard(ctx, op, record, false);
}

orm::HookResult readResultGuard(const orm::ContextRef& ctx, std::string_view op, const orm::RecordRef& record) {
  return readGuard(ctx, op, record, true);
}

orm::HookResult ownerStamp(const orm::ContextRef& ctx, std::string_view op, const orm::RecordRef& record) {
  if (!ctx) return nilContext(op, record);
  const bool direct = ctx->GetBool(orm::kDirectWriteWithoutPermissionCheck, false);
  auto user = GetUserFromContext(&ctx->RequestContext());
  if (!user || !*user) {
    // Without a user only a direct write passes, and the record then keeps whatever owner it came
    // with.
    if (!direct) return failed(errors::New("invalid user info"));
    return allowed(ctx, record);
  }
  orm::SystemFieldAccessor* acc = record.AsSystemFieldAccessor();
  if (!acc) return failed(noAccessor());
  // Replaces an owner set by the caller, even on a direct write, so a record created by a
  // signed-in user carries that user's ID.
  acc->SetSystemValue(orm::kSystemOwnerID, (*user)->MustGetUserID());
  return allowed(ctx, record);
}

orm::HookResult writeGuard(const orm::ContextRef& ctx, std::string_view op, const orm::RecordRef& record) {
  if (!ctx) return nilContext(op, record);
  if (ctx->GetBool(orm::kDirectWriteWithoutPermissionCheck, false)) return allowed(ctx, record);
  UserPtr user = sessionUser(ctx);
  if (isAdmin(*user)) return allowed(ctx, record);
  const std::string& userID = user->MustGetUserID();
  orm::Object* object = record.AsObject();
  if (!object) return failed(invalidObject());
  if (ctx->GetBool(kSharingEnabled, false)) {
    // Only a level above `comment` allows the write. Anything lower is not refused yet but falls
    // through to the ownership test, so an owner needs no share.
    if (sharedLevel(*user, recordResource(ctx, *object, true)) > comment) return allowed(ctx, record);
  }
  const std::string owner = orm::GetOwnerID(record);
  if (owner.empty()) {
    // On by default: a record without an owner is claimed for the caller. A context that turns
    // this off gets an error instead.
    if (!ctx->GetBool(orm::kAssignToCurrentUserIfNotExists, true)) {
      LOG_DEBUG("missing tenant and user info");
      return failed(errors::New("missing tenant and user info"));
    }
    orm::SystemFieldAccessor* acc = record.AsSystemFieldAccessor();
    if (!acc) return failed(noAccessor());
    acc->SetSystemValue(orm::kSystemOwnerID, userID);
    return allowed(ctx, record);
  }
  if (owner != userID) return refused(userID, owner, record);
  return allowed(ctx, record);
}

std::string clauseText(const orm::ClauseRef& c) { return c->toStringIndented(0); }

std::string idsJSON(const std::vector<std::string>& ids) {
  auto text = lang::json::Encode(ids);
  return text ? *text : std::string();
}

std::string rulesJSON(const std::vector<SharingRecord>& rules) {
  auto text = lang::json::Encode(rules);
  return text ? *text : std::string();
}

// The clauses of folder rules above the search's parent path.
void addInheritedRules(const orm::ClauseRef& v, const std::vector<SharingRecord>& rules, std::string_view parentPath,
                       std::string_view resourceType) {
  // Works in two modes. With a parent path the search is rooted in one folder, so a single
  // governing rule opens that folder and rules for single IDs adjust the outcome. Without one the
  // search spans all folders, and each folder rule contributes a path prefix of its own.
  const std::string ownerPathKey = orm::GetSystemFieldKey(orm::kSystemParentPath);
  std::vector<std::string> allowedIDs, deniedIDs;
  if (!parentPath.empty()) {
    LOG_TRACE("get all shared rules: ", parentPath, ",type:", resourceType, " => ", rulesJSON(rules));
    if (rules.empty()) return;
    for (const auto& rule : rules) {
      // A level that is neither `none` nor at least `view` is logged and ignored: it grants
      // nothing and denies nothing.
      if (rule.Permission >= view) {
        allowedIDs.push_back(rule.ResourceID);
      } else if (rule.Permission == none) {
        deniedIDs.push_back(rule.ResourceID);
      } else {
        LOG_ERROR("invalid permission rule: ", rulesJSON({rule}));
      }
    }
    auto governing = BuildEffectiveInheritedRules(rules, parentPath, true);
    if (governing && governing->Permission > none) {
      orm::ClauseRef folder = orm::MustQuery(orm::PrefixQuery(ownerPathKey, std::string(parentPath)));
      // Denied IDs are cut out of the folder clause, not out of `v`, so another branch can still
      // match them. With "/a/" open and x denied, x is not found through the folder but still
      // shows up if the user owns it.
      if (!deniedIDs.empty()) folder->MustNotClauses.push_back(orm::TermsQuery("id", deniedIDs));
      v->ShouldClauses.push_back(folder);
    }
    if (!allowedIDs.empty()) v->ShouldClauses.push_back(orm::TermsQuery("id", allowedIDs));
    LOG_DEBUG("Final built query: ", clauseText(v));
    return;
  }
  LOG_DEBUG("user have access to this parent object, ", rulesJSON(rules));
  if (rules.empty()) return;
  std::vector<std::string> allowedFolders, deniedFolders;
  for (const auto& rule : rules) {
    if (rule.Permission >= view) {
      allowedIDs.push_back(rule.ResourceID);
      // A shared folder counts twice: by ID for the folder record itself and by path prefix for
      // what lies beneath it. Any other resource counts by ID only.
      if (rule.ResourceIsFolder) allowedFolders.push_back(rule.ResourceFullPath);
    } else if (rule.Permission == none) {
      if (rule.ResourceIsFolder) {
        deniedFolders.push_back(rule.ResourceFullPath);
      } else {
        deniedIDs.push_back(rule.ResourceID);
      }
    } else {
      LOG_ERROR("invalid permission rule: ", rulesJSON({rule}));
    }
  }
  if (!allowedIDs.empty()) v->ShouldClauses.push_back(orm::TermsQuery("id", allowedIDs));
  for (const auto& folder : allowedFolders) v->ShouldClauses.push_back(orm::PrefixQuery(ownerPathKey, folder));
  // These exclusions sit on `v` itself and so outrank each of its should clauses, unlike the
  // folder-scoped ones in the mode above.
  if (!deniedIDs.empty()) v->MustNotClauses.push_back(orm::TermsQuery("id", deniedIDs));
  for (const auto& folder : deniedFolders) {
    orm::ClauseRef denied = orm::MustQuery(orm::PrefixQuery(ownerPathKey, folder));
    // An ID that is allowed outright escapes the denial of its folder. With "/a/" denied and x
    // allowed, x under "/a/" stays visible while its neighbours drop out.
    if (!allowedIDs.empty()) denied->MustNotClauses.push_back(orm::TermsQuery("id", allowedIDs));
    v->MustNotClauses.push_back(denied);
  }
}

// Builds one boolean clause whose should branches are the ways a record can become visible:
// shares, category, inherited rules and ownership. A failed share lookup raises no error; it
// merely leaves its branch out, so the search still runs on the others.
lang::error ownershipSearchFilter(const orm::ContextRef& ctx, std::string_view op, orm::QueryBuilder* qb) {
  if (!ctx) {
    LOG_DEBUG(op, ",", qb ? qb->ToString() : std::string());
    return errors::New("invalid data access: nil context");
  }
  if (ctx->GetBool(orm::kDirectReadWithoutPermissionCheck, false)) return nullptr;
  UserPtr user = sessionUser(ctx);
  if (isAdmin(*user)) return nullptr;
  const std::string& userID = user->MustGetUserID();
  orm::ClauseRef v = orm::BooleanQuery();
  if (ctx->GetBool(kSharingEnabled, false)) {
    const std::string type = mustGetString(ctx, kSharingResourceType);
    // Stays empty unless the category filter is on; then it limits the GetSharingRules lookup
    // below to rules of that category.
    orm::ClauseList extra;
    if (ctx->GetBool(kSharingCategoryFilterEnabled, false)) {
      const std::string categoryType = mustGetString(ctx, kSharingCategoryType);
      const std::string categoryID = mustGetString(ctx, kSharingCategoryID);
      const std::string field = mustGetString(ctx, kSharingCategoryFilterField);
      extra = {orm::TermQuery("resource_category_type", categoryType),
               orm::TermQuery("resource_category_id", categoryID)};
      LOG_TRACE("check if the current user have access to this resource");
      auto level = sharing().GetUserExplicitEffectivePermission(*user, NewResourceEntity(categoryType, categoryID, ""));
      LOG_TRACE("user have access to this parent object", level ? *level : none, level ? lang::error() : level.error());
      // One share on the category opens its records together, by matching the category field.
      // Without the category filter, the shared IDs are listed one by one instead.
      if (level && *level > none) v->ShouldClauses.push_back(orm::TermQuery(field, categoryID));
    } else {
      auto ids = sharing().GetResourceIDsByResourceTypeForUser(*user, type);
      LOG_DEBUG("user have access to this parent object", ids ? idsJSON(*ids) : std::string(),
                ids ? lang::error() : ids.error());
      if (ids && !ids->empty()) v->ShouldClauses.push_back(orm::TermsQuery("id", *ids));
    }
    if (ctx->GetBool(kSharingCheckingInheritedRulesEnabled, false)) {
      // Read without raising when it is missing, unlike the parameters above; an empty path
      // selects the all-folders mode of addInheritedRules.
      const std::string parentPath = ctx->GetString(kSharingResourceParentPath).value;
      auto rules = GetSharingRules(user.get(), type, "", parentPath, extra);
      if (rules) addInheritedRules(v, *rules, parentPath, type);
    }
    if (ctx->GetBool(kSharingResourceIsCategory, false)) {
      LOG_DEBUG("this is a category, filter out by child shared rules");
      auto ids = sharing().GetCategoryObjectFromSharedObjects(*user, type);
      LOG_TRACE("get shared ids via children: ", type, " => ", ids ? idsJSON(*ids) : std::string());
      if (ids && !ids->empty()) v->ShouldClauses.push_back(orm::TermsQuery("id", *ids));
    }
  }
  // Added whatever the lookups gave, so `v` has at least one should clause and cannot turn into a
  // clause that matches everything for a user without shares.
  v->ShouldClauses.push_back(orm::TermQuery(orm::GetSystemFieldKey(orm::kSystemOwnerID), userID));
  // Makes a match in at least one branch binding. Ownership alone gives a size of 1 and no
  // parameter; one share clause beside it gives 2 and sets it.
  if (v->ShouldClauses.size() > 1) v->Parameter("minimum_should_match", 1);
  // A must on the caller's query, so the restriction narrows whatever was asked for. `qb` has to
  // be non-null from here on; the null test above serves the log line only.
  qb->Must(v);
  return nullptr;
}

// Limits the delete to the caller's own records. Shares are not consulted at all, in keeping with
// readGuard, where they do not help a delete either.
lang::error ownershipDeleteByQueryFilter(const orm::ContextRef& ctx, std::string_view op, orm::QueryBuilder* qb) {
  if (!ctx) {
    LOG_DEBUG(op, ",", qb ? qb->ToString() : std::string());
    return errors::New("invalid data access: nil context");
  }
  if (ctx->GetBool(orm::kDirectWriteWithoutPermissionCheck, false)) return nullptr;
  UserPtr user = sessionUser(ctx);
  if (isAdmin(*user)) return nullptr;
  qb->Filter(orm::MustQuery(orm::TermQuery(orm::GetSystemFieldKey(orm::kSystemOwnerID), user->MustGetUserID())));
  return nullptr;
}

// Records a data change after the fact. Each early return answers `allowed`, and a failed save is
// only logged, so an audit error does not turn a finished operation into a failed one.
orm::HookResult auditWriter(const orm::ContextRef& ctx, std::string_view op, const orm::RecordRef& record) {
  if (!ctx) return allowed(ctx, record);
  // Both flags are needed to skip the audit; a direct write made for a user with only the write
  // flag set is still recorded.
  if (ctx->GetBool(orm::kDirectReadWithoutPermissionCheck, false) &&
      ctx->GetBool(orm::kDirectWriteWithoutPermissionCheck, false))
    return allowed(ctx, record);
  auto user = GetUserFromContext(&ctx->RequestContext());
  // An entry needs someone to attribute it to, so changes without a user ID leave none.
  if (!user || !*user || (*user)->UserID.empty()) return allowed(ctx, record);
  const std::string userID = (*user)->UserID;
  orm::Object* object = record.AsObject();
  const std::string id = object ? object->GetID() : std::string();
  const std::string index = orm::GetIndexName(record);
  // Auditing a write to the audit index would itself write to that index, and so on without end.
  if (index.empty() || index == event::kAuditIndexName) return allowed(ctx, record);

  auto audit = std::make_shared<event::Audit>();
  audit->ID = util::GetUUID();
  audit->SetSystemValue(orm::kSystemOwnerID, userID);
  audit->Timestamp = lang::Now();
  audit->Metadata.Category = "data";
  audit->Metadata.Group = index;
  // An update and a save both become "orm.update"; create and delete have names of their own.
  audit->Metadata.Action = op == orm::kOpCreate ? "orm.create" : op == orm::kOpDelete ? "orm.delete" : "orm.update";
  audit->Metadata.Outcome = "success";
  audit->Metadata.UserID = userID;
  audit->Fields = util::MapStr();
  audit->Fields.Put("resource_type", index);
  audit->Fields.Put("resource_id", id);

  orm::ContextRef auditCtx = orm::NewContext();
  auditCtx->DirectAccess();  // the audit's own save is not audited
  if (lang::error err = saveAuditWithSchemaRepair(auditCtx, audit)) LOG_WARNF("failed to save auto-audit: %v", err);
  return allowed(ctx, record);
}

std::mutex& auditSchemaMutex() {
  // Allocated once and never freed, so it stays usable while static objects are destroyed at exit.
  static auto* mu = new std::mutex;
  return *mu;
}

}  // namespace

// Recognises a missing table or index by the wording of the error, lower-cased first so that case
// does not matter. The first phrase is SQLite's, the other two are Elasticsearch's. An error
// worded differently is treated as an ordinary save failure.
bool isMissingAuditSchemaError(const lang::error& err) {
  if (!err) return false;
  const std::string text = lang::ToLowerASCII(err.Error());
  return text.find("no such table") != std::string::npos ||
         text.find("index_not_found_exception") != std::string::npos ||
         text.find("resource_not_found_exception") != std::string::npos;
}

// Saves, and if the schema is missing, creates it and saves once more. Success and other errors
// return at once. There is no loop, so a second failure goes to the caller.
lang::error saveAuditWithSchemaRepair(const orm::ContextRef& ctx, const orm::RecordRef& audit) {
  lang::error err = orm::Save(ctx, audit);
  if (!isMissingAuditSchemaError(err)) return err;
  // Keeps threads that hit the missing schema together from creating it at the same time. Each of
  // them still calls InitSchema in turn, so that call has to tolerate repeats.
  std::lock_guard lock(auditSchemaMutex());
  if (lang::error initErr = orm::InitSchema()) return initErr;
  return orm::Save(ctx, audit);
}

void RegisterOwnershipHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    orm::RegisterDataOperationPreHook(kGuardPriority, readAndDeleteGuard, {orm::kOpGet, orm::kOpDelete});
    orm::RegisterDataOperationPostHook(kGuardPriority, readResultGuard, {orm::kOpGet, orm::kOpDelete});
    orm::RegisterDataOperationPreHook(kGuardPriority, ownerStamp, {orm::kOpCreate});
    orm::RegisterDataOperationPreHook(kGuardPriority, writeGuard, {orm::kOpUpdate, orm::kOpSave});
    orm::RegisterSearchOperationHook(kGuardPriority, ownershipSearchFilter, {orm::kOpSearch});
    orm::RegisterSearchOperationHook(kGuardPriority, ownershipDeleteByQueryFilter, {orm::kOpDeleteByQuery});
  });
}

void RegisterORMSecurityHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    orm::RegisterDataOperationPostHook(kAuditPriority, auditWriter,
                                       {orm::kOpCreate, orm::kOpUpdate, orm::kOpDelete, orm::kOpSave});
    // The audit hook above is registered at once, but the ownership hooks only when the
    // after-setup functions run.
    global::RegisterFuncAfterSetup([] { RegisterOwnershipHooks(); });
  });
}

// Limits searches on the token record type to the caller's own tokens. Admins get no exception
// here, unlike in ownershipSearchFilter: they too see just their own unless the context reads
// directly. Only the first call's `tokenRecord` counts; later calls are ignored, even with another
// type.
void RegisterTokenOwnerFilter(const lang::RecordInfo* tokenRecord) {
  static std::once_flag once;
  std::call_once(once, [tokenRecord] {
    orm::RegisterSearchOperationHook(
        kTokenOwnerPriority,
        [tokenRecord](const orm::ContextRef& ctx, std::string_view, orm::QueryBuilder* qb) -> lang::error {
          // A null context passes without an error here; refusing it is left to
          // ownershipSearchFilter.
          if (!ctx) return nullptr;
          lang::Value model = orm::GetModel(ctx);
          // Types are compared by the address of their RecordInfo, not by name or content, so
          // `tokenRecord` must be the very object the model reports. The hook keeps the bare
          // pointer, so that object must outlive it.
          if (!model.IsRecord() || model.record_info() != tokenRecord) return nullptr;
          if (ctx->GetBool(orm::kDirectReadWithoutPermissionCheck, false)) return nullptr;
          UserPtr user = sessionUser(ctx);
          qb->Filter(orm::TermQuery(orm::GetSystemFieldKey(orm::kSystemOwnerID), user->MustGetUserID()));
          return nullptr;
        },
        {orm::kOpSearch});
  });
}

}  // namespace framework::core::security
