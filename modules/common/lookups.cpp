/*
 * Answers lookups of datasources, MCP servers and model providers, mostly through one process-wide
 * cache keyed by a primary and a secondary string. Reads try the cache first, go to the ORM on a
 * miss and store what they found with a lifetime; failures are not stored. Code that changes a
 * record has to call the matching Clear function, or readers keep the old copy until it expires.
 * Deleted datasources are also marked in the cache, and GetDatasourceConfig looks at that mark
 * before anything else.
 */
#include "modules/common/lookups.h"

#include "framework/core/elastic/search_mapper.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/legacy_query.h"
#include "framework/core/orm/object_base.h"
#include "framework/core/security/orm_hooks.h"
#include "modules/common/records_by_id.h"

namespace modules::common {

namespace {

namespace core_security = framework::core::security;

// A page of identifier lists; the engine's result window bounds from + size.
constexpr int kIDPageSize = 1000;

template <class T>
std::shared_ptr<const T> Cached(std::string_view primary, std::string_view secondary) {
  std::optional<std::any> v = SharedCache().Get(primary, secondary);
  if (!v) return nullptr;
  // The pointer form of any_cast yields null on a type mismatch instead of throwing. The type must
  // match exactly, so entries have to be stored as shared_ptr<const T>, which Store's signature
  // ensures.
  if (auto* p = std::any_cast<std::shared_ptr<const T>>(&*v)) return *p;
  return nullptr;  // an entry of another kind counts as missing
}

template <class T>
void Store(std::string_view primary, std::string_view secondary, std::shared_ptr<const T> value,
           lang::Duration ttl) {
  SharedCache().Set(primary, secondary, std::any(std::move(value)), ttl);
}

// Every identifier of records of type T whose `enabled` equals `enabled`,
// paged in identifier order.
template <class T>
lang::Result<std::shared_ptr<const IDList>> EnabledIDs(std::string_view primary, std::string_view secondary,
                                                       bool enabled) {
  if (auto cached = Cached<IDList>(primary, secondary)) return cached;
  auto ids = std::make_shared<IDList>();
  for (int from = 0;;) {
    // A page that would end beyond the result window is not requested; the list is cut there with
    // a warning, and the shortened list is cached like a full one.
    if (from + kIDPageSize > kResultWindow) {
      LOG_WARNF("only the first %d identifiers of [%v] are listed", from, secondary);
      break;
    }
    orm::Query q;
    q.From = from;
    q.Size = kIDPageSize;
    q.Conds = orm::And(orm::Eq("enabled", lang::Value(enabled)));
    // A fixed order keeps the pages from overlapping or skipping records between separate
    // searches.
    q.AddSort("id", std::string(orm::kAsc));
    std::vector<T> page;
    auto result = orm::SearchWithJSONMapper(&page, q);
    // An error on a later page drops the identifiers gathered so far, so no partial list reaches
    // the cache through this path.
    if (!result) return lang::Fail(result.error());
    for (const T& record : page) ids->push_back(record.ID);
    from += static_cast<int>(page.size());
    // With 2500 records the third page holds 500 and ends the loop; with 2000 the second page
    // brings from up to Total, which saves an empty third search.
    if (page.size() < static_cast<size_t>(kIDPageSize) || from >= result->Total) break;
  }
  std::shared_ptr<const IDList> out = std::move(ids);
  Store(primary, secondary, out, kRecordCacheLifetime);
  return out;
}

// A record read by identifier straight from the backend, then cached.
template <class T>
lang::Result<std::shared_ptr<const T>> DirectRecord(std::string_view primary, const std::string& id) {
  if (auto cached = Cached<T>(primary, id)) return cached;
  auto record = std::make_shared<T>();
  // The identifier is set first because orm::Get receives nothing but this object to tell it which
  // record to load.
  record->ID = id;
  auto found = orm::Get(record.get());
  if (!found) return lang::Fail(found.error());
  // %w keeps the not-found error in the chain, so callers can tell a missing record from a failed
  // read.
  if (!*found) return lang::Fail(lang::Errorf("[%s] %w", id, orm::ErrRecordNotFound()));
  std::shared_ptr<const T> out = std::move(record);
  Store(primary, id, out, kRecordCacheLifetime);
  return out;
}

}  // namespace

SharedCacheType& SharedCache() {
  // Built on first use and shared by all callers, so different kinds of entry compete for the same
  // capacity.
  static SharedCacheType cache(kSharedCacheCapacity, kSharedCacheEvictCount);
  return cache;
}

lang::Result<std::shared_ptr<const core::DataSource>> GetDatasourceConfig(const orm::ContextRef& given,
                                                                          const std::string& id) {
  orm::ContextRef ctx = given;
  // Without a context from the caller, the read runs on a new one with direct read access.
  if (!ctx) {
    ctx = orm::NewContext();
    ctx->DirectReadAccess().PermissionScope(2);
  }
  // This has to come before the cache lookup: a deleted datasource may still have a cached copy,
  // which would otherwise be returned.
  if (IsDatasourceDeleted(id)) return lang::Fail(lang::Errorf("datasource [%v] has been deleted", id));
  if (auto cached = Cached<core::DataSource>(kDatasourceItems, id)) return cached;
  ctx->SetValue(core_security::kSharingEnabled, lang::Value(true));
  ctx->SetValue(core_security::kSharingResourceType, lang::Value("datasource"));
  ctx->SetValue(core_security::kSharingResourceIsCategory, lang::Value(true));
  auto ds = std::make_shared<core::DataSource>();
  ds->ID = id;
  auto found = orm::GetV2(ctx, ds.get());
  // A failed read and a missing record both become "not found"; the underlying error is not passed
  // on.
  if (!found || !*found) return lang::Fail(lang::NewError("not found"));
  std::shared_ptr<const core::DataSource> out = std::move(ds);
  Store(kDatasourceItems, id, out, kRecordCacheLifetime);
  return out;
}

void ClearDatasourceCache(const std::string& id) { SharedCache().Delete(kDatasourceItems, id); }

std::shared_ptr<const core::DataSource> CachedDatasource(const std::string& id) {
  return Cached<core::DataSource>(kDatasourceItems, id);
}

void CacheDatasource(std::shared_ptr<const core::DataSource> ds) {
  if (!ds || ds->ID.empty()) return;
  // The key is copied first because ds is moved in the same call, and the order in which arguments
  // are evaluated is not fixed; reading ds->ID there could meet an empty pointer.
  const std::string id = ds->ID;
  Store(kDatasourceItems, id, std::move(ds), kRecordCacheLifetime);
}

void ClearDatasourcesCache() {
  // Both lists go together, since switching a datasource on or off moves its identifier from one
  // to the other.
  SharedCache().Delete(kDatasourcePrimary, kDisabledDatasourceIDs);
  SharedCache().Delete(kDatasourcePrimary, kEnabledDatasourceIDs);
}

lang::Result<std::shared_ptr<const IDList>> GetDisabledDatasourceIDs() {
  return EnabledIDs<core::DataSource>(kDatasourcePrimary, kDisabledDatasourceIDs, false);
}

lang::Result<std::shared_ptr<const IDList>> GetAllEnabledDatasourceIDs() {
  return EnabledIDs<core::DataSource>(kDatasourcePrimary, kEnabledDatasourceIDs, true);
}

void MarkDatasourceDeleted(const std::string& id) {
  // Only the presence of the entry counts, as IsDatasourceDeleted does not read the value. The
  // mark ends with its lifetime or through MarkDatasourceNotDeleted.
  Store(kDeletedDatasourceIDs, id, std::make_shared<const bool>(true), kDeletionMarkLifetime);
}

void MarkDatasourceNotDeleted(const std::string& id) { SharedCache().Delete(kDeletedDatasourceIDs, id); }

bool IsDatasourceDeleted(const std::string& id) { return Cached<bool>(kDeletedDatasourceIDs, id) != nullptr; }

// Searches by the owner system field on each call, without the cache. It returns at most 1000
// identifiers, and a failed search looks the same as a user who owns nothing.
IDList GetUsersOwnDatasource(const std::string& userID) {
  auto ctx = orm::NewContext();
  ctx->DirectReadAccess().PermissionScope(2);
  orm::QueryBuilder qb;
  qb.Must(orm::TermQuery(orm::GetSystemFieldKey(orm::kSystemOwnerID), lang::Value(userID)));
  qb.Size(1000);
  std::vector<core::DataSource> found;
  auto result = framework::core::elastic::SearchV2Records(orm::WithModel(ctx, core::DataSource{}), found, &qb);
  IDList ids;
  if (!result) return ids;
  for (const core::DataSource& ds : found) ids.push_back(ds.ID);
  return ids;
}

lang::Result<std::shared_ptr<const core::MCPServer>> GetMPCServer(const std::string& id) {
  return DirectRecord<core::MCPServer>(kMCPServerItem, id);
}

// Drops the list of enabled servers, every cached server record and every entry under the
// assistant primary key, whichever server changed.
void ClearMCPServerCache() {
  SharedCache().Delete(kMCPServerPrimary, kEnabledMCPServerIDs);
  SharedCache().DeletePrimary(kMCPServerItem);
  SharedCache().DeletePrimary(kAssistantPrimary);
}

lang::Result<std::shared_ptr<const IDList>> GetAllEnabledMCPServerIDs() {
  return EnabledIDs<core::MCPServer>(kMCPServerPrimary, kEnabledMCPServerIDs, true);
}

lang::Result<std::shared_ptr<const core::ModelProvider>> GetModelProvider(const std::string& id) {
  return DirectRecord<core::ModelProvider>(kModelProviderPrimary, id);
}

void ClearModelProviderCache(const std::string& id) { SharedCache().Delete(kModelProviderPrimary, id); }

// False covers several cases: the provider cannot be loaded, it has no model of that name, or the
// model lacks the flag. The model pointer belongs to the provider record, which the local result
// keeps alive until the return.
bool ModelSupportsReasoning(const std::string& providerID, std::string_view modelName) {
  auto provider = GetModelProvider(providerID);
  if (!provider) return false;
  const core::Model* model = (*provider)->GetModel(modelName);
  return model != nullptr && model->SupportReasoning;
}

}  // namespace modules::common
