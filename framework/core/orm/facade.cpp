/*
 * Runs storage operations against the most recently registered backend, surrounded by hooks kept
 * per operation name. A write prepares the record, setting timestamps or consulting the stored
 * object, and then goes through RunWrite. Searches and deletes by query run their hooks on the
 * query builder before the backend call and have none after it, while the legacy functions at the
 * end call the backend without hooks. Backends, hooks and schemas live in process-wide registries
 * guarded by mutexes. A backend must be registered before the first operation, or getHandler
 * throws.
 */
#include "framework/core/orm/facade.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/field_access.h"
#include "framework/core/orm/map_to_struct.h"
#include "framework/core/util/uuid.h"

namespace framework::core::orm {

namespace {

// ---- registries ------------------------------------------------------------------

struct Backends {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ORM>, std::less<>> byName;
  std::shared_ptr<ORM> active;
};

// Hook lists by operation. A list is replaced, never changed, so a running
// operation keeps the snapshot it took.
template <class Hook>
struct HookTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const std::vector<Hook>>, std::less<>> byOp;

  // Builds a new list for each operation: copy, append, sort, swap in. Lower priorities run first
  // and the stable sort keeps registration order among equals, so hooks added with 10, 5, 10 run
  // as 5, first 10, second 10.
  void Add(int priority, decltype(Hook::Fn) fn, std::initializer_list<std::string_view> ops) {
    std::lock_guard lock(mu);
    for (std::string_view op : ops) {
      auto& slot = byOp[std::string(op)];
      auto list = slot ? std::make_shared<std::vector<Hook>>(*slot) : std::make_shared<std::vector<Hook>>();
      list->push_back(Hook{priority, fn});
      std::stable_sort(list->begin(), list->end(),
                       [](const Hook& a, const Hook& b) { return a.Priority < b.Priority; });
      slot = std::move(list);
    }
  }
  // The lock covers just the lookup. Hooks then run unlocked, so one may register further hooks
  // without deadlock; these take effect from the next lookup.
  std::shared_ptr<const std::vector<Hook>> Get(std::string_view op) {
    std::lock_guard lock(mu);
    auto it = byOp.find(op);
    return it == byOp.end() ? nullptr : it->second;
  }
  void Clear() {
    std::lock_guard lock(mu);
    byOp.clear();
  }
};

struct Schemas {
  std::mutex mu;
  std::vector<util::KeyValue> list;
};

// Created on first use and not deleted, so registering from static initializers works in whatever
// order they run, and the registry still exists during program exit. The accessors below work the
// same way.
Backends& TheBackends() {
  static auto* b = new Backends;
  return *b;
}
HookTable<prioritizedHook>& PreHooks() {
  static auto* t = new HookTable<prioritizedHook>;
  return *t;
}
HookTable<prioritizedHook>& PostHooks() {
  static auto* t = new HookTable<prioritizedHook>;
  return *t;
}
HookTable<prioritizedSearchHook>& SearchHooks() {
  static auto* t = new HookTable<prioritizedSearchHook>;
  return *t;
}
Schemas& TheSchemas() {
  static auto* s = new Schemas;
  return *s;
}

std::shared_ptr<ORM> getHandler() {
  std::shared_ptr<ORM> h;
  {
    Backends& b = TheBackends();
    std::lock_guard lock(b.mu);
    // Copying the pointer keeps this backend alive through the call even if another becomes active
    // or the registry is reset meanwhile.
    h = b.active;
  }
  if (!h) throw lang::Panic(errors::New("ORM handler is not registered"));
  return h;
}

// ---- hooks ---------------------------------------------------------------------------

HookResult RunDataHooks(HookTable<prioritizedHook>& table, std::string_view op, ContextRef ctx, RecordRef record) {
  HookResult current{std::move(ctx), std::move(record), nullptr};
  auto hooks = table.Get(op);
  if (!hooks) return current;
  for (const prioritizedHook& h : *hooks) {
    // Each hook gets what the one before it returned, so a hook that wants no change must still
    // return the context and record it was given. An empty result would be passed on in their
    // place.
    HookResult r = h.Fn(current.ctx, op, current.record);
    current.ctx = std::move(r.ctx);
    current.record = std::move(r.record);
    if (r.err) {
      current.err = std::move(r.err);
      return current;
    }
  }
  return current;
}

HookResult runDataOperationPreHooks(std::string_view op, ContextRef ctx, RecordRef record) {
  return RunDataHooks(PreHooks(), op, std::move(ctx), std::move(record));
}

HookResult runDataOperationPostHooks(std::string_view op, ContextRef ctx, RecordRef record) {
  return RunDataHooks(PostHooks(), op, std::move(ctx), std::move(record));
}

// Unlike data hooks, these return only an error: each gets the same context and changes the search
// through qb in place.
lang::error runSearchOperationHooks(std::string_view op, const ContextRef& ctx, QueryBuilder* qb) {
  auto hooks = SearchHooks().Get(op);
  if (!hooks) return nullptr;
  for (const prioritizedSearchHook& h : *hooks) {
    if (lang::error err = h.Fn(ctx, op, qb)) return err;
  }
  return nullptr;
}

// Pre-hooks, one backend write, post-hooks; the first error ends it.
template <class Write>
lang::error RunWrite(std::string_view op, ContextRef ctx, RecordRef record, Write write) {
  HookResult pre = runDataOperationPreHooks(op, std::move(ctx), std::move(record));
  if (pre.err) return pre.err;
  if (lang::error err = write(*getHandler(), pre.ctx, pre.record)) return err;
  // By now the write is done, so an error from here means that a post-hook failed, not that the
  // stored data is unchanged.
  return runDataOperationPostHooks(op, pre.ctx, pre.record).err;
}

// Shared path of Update, UpdatePartialFields, Save and, through Update, Upsert. fields is null
// except for partial updates; createIfMissing is the answer for a missing object when the context
// carries no create flag.
lang::error saveOrUpdate(ContextRef ctx, const RecordRef& record, const lang::Map* fields, std::string_view op,
                         bool createIfMissing) {
  if (!ctx) ctx = NewContext();
  if (!record) return errors::New("only non-nil pointer to object is allowed");
  const bool hasChanges = fields != nullptr && !fields->empty();
  const bool checkExists = ctx->GetBool(kCheckExistsBeforeUpdate, true);
  const bool merge = ctx->GetBool(kMergePartialFieldsBeforeUpdate, true);
  // The stored object is left unread only if both flags are false and there are no changed fields.
  // Clearing the exists flag alone still reads it, because merge defaults to true.
  if (checkExists || merge || hasChanges) {
    lang::Result<PrevObject> prev = GetPrevObject(ctx, record);
    if (!prev && !IsRecordNotFound(prev.error())) return prev.error();
    // A missing object can show up as a not-found error or as found being false; both lead here,
    // while other errors have already returned.
    if (!prev || !prev->found) {
      if (!ctx->GetBool(kCreateIfNotExistsForUpdate, createIfMissing)) {
        return errors::New("failed to update, object was not found");
      }
    } else {
      if (merge && hasChanges) {
        if (lang::error err = mergeMapToStruct(*fields, record)) return err;
      }
      // Comes after the merge, so the map cannot overwrite what this call puts into the record.
      copySystemFields(prev->object, record);
    }
  }
  const lang::Time now = lang::Now();
  if (!ctx->GetBool(kNotAutoUpdateUpdatedField, false)) setFieldValue(record, "Updated", now);
  const bool save = op == kOpSave;
  // Only a save fills Created, and only when it is still empty after the system fields were
  // copied. It reuses now, so by default Created and Updated match on a first save.
  if (save && !existsNonNullField(record, "Created")) setFieldValue(record, "Created", now);
  return RunWrite(op, std::move(ctx), record, [save](ORM& h, const ContextRef& c, const RecordRef& r) {
    return save ? h.Save(c, r) : h.Update(c, r);
  });
}

}  // namespace

// ---- not found ---------------------------------------------------------------------------

const lang::error& ErrRecordNotFound() {
  static const lang::error* err = new lang::error(lang::NewError("record not found"));
  return *err;
}

// Searches the error chain depth first, through Cause() as well as Unwrap(), so a not-found error
// wrapped several times is still recognised.
bool IsRecordNotFound(const lang::error& err) {
  if (!err) return false;
  if (err == ErrRecordNotFound()) return true;
  if (const auto* c = dynamic_cast<const errors::causer*>(err.get())) {
    if (IsRecordNotFound(c->Cause())) return true;
  }
  for (const lang::error& inner : err->Unwrap()) {
    if (IsRecordNotFound(inner)) return true;
  }
  return false;
}

// ---- registration ------------------------------------------------------------------------

bool HasHandler() {
  Backends& b = TheBackends();
  std::lock_guard lock(b.mu);
  return b.active != nullptr;
}

void Register(std::string_view name, std::shared_ptr<ORM> handler) {
  Backends& b = TheBackends();
  {
    std::lock_guard lock(b.mu);
    if (b.byName.contains(name)) {
      throw lang::Panic(errors::Errorf("ORM handler with same name: %v already exists", name));
    }
    b.byName.emplace(std::string(name), handler);
    // The last registration wins: after "a" and then "b", operations go to b. byName serves to
    // reject duplicates, not to choose a backend.
    b.active = std::move(handler);
  }
  LOG_DEBUG("register ORM handler: ", name);
}

lang::error RegisterSchemaWithIndexName(lang::Value record, std::string_view indexName) {
  Schemas& s = TheSchemas();
  std::lock_guard lock(s.mu);
  s.list.push_back(util::KeyValue{std::string(indexName), 0, std::move(record)});
  return nullptr;
}

lang::error InitSchema() {
  std::vector<util::KeyValue> list;
  {
    Schemas& s = TheSchemas();
    std::lock_guard lock(s.mu);
    // Works on a copy so that the mutex is free while the backend runs. The list is not emptied,
    // so a second call registers the schemas again.
    list = s.list;
  }
  for (const util::KeyValue& kv : list) {
    lang::error err = getHandler()->RegisterSchemaWithName(RecordRefFromValue(kv.Payload), kv.Key);
    if (err) {
      LOG_ERROR("register schema with index name failed: ", kv.Key, " error: ", err);
      return err;
    }
  }
  return nullptr;
}

void RegisterDataOperationPreHook(int priority, HookFunc fn, std::initializer_list<std::string_view> ops) {
  PreHooks().Add(priority, std::move(fn), ops);
}

void RegisterDataOperationPostHook(int priority, HookFunc fn, std::initializer_list<std::string_view> ops) {
  PostHooks().Add(priority, std::move(fn), ops);
}

void RegisterSearchOperationHook(int priority, SearchHookFunc fn, std::initializer_list<std::string_view> ops) {
  SearchHooks().Add(priority, std::move(fn), ops);
}

namespace internal {
void ResetRegistriesForTest() {
  {
    Backends& b = TheBackends();
    std::lock_guard lock(b.mu);
    b.byName.clear();
    b.active.reset();
  }
  PreHooks().Clear();
  PostHooks().Clear();
  SearchHooks().Clear();
  Schemas& s = TheSchemas();
  std::lock_guard lock(s.mu);
  s.list.clear();
}
}  // namespace internal

// ---- data operations ------------------------------------------------------------------------

lang::Result<bool> GetV2(ContextRef ctx, const RecordRef& record) {
  if (!ctx) ctx = NewContext();
  if (!getFieldStringValue(record, "ID").ok) return lang::Fail(errors::New("id was not found"));
  HookResult pre = runDataOperationPreHooks(kOpGet, std::move(ctx), record);
  if (pre.err) return lang::Fail(pre.err);
  lang::Result<bool> found = getHandler()->Get(pre.ctx, pre.record);
  // A missing object skips the post-hooks and is reported as false, not as an error.
  if (!found || !*found) return found;
  // Only the error of the post-hooks is used, so a hook that must alter the loaded object has to
  // write into the record it receives.
  HookResult post = runDataOperationPostHooks(kOpGet, pre.ctx, pre.record);
  if (post.err) return lang::Fail(post.err);
  return true;
}

lang::Result<bool> GetWithSystemFields(ContextRef ctx, const RecordRef& record) {
  if (!ctx) ctx = NewContext();
  // Stays set on the caller's context, so an update or delete that looked up the stored object
  // starts its own pre-hooks with this flag on.
  ctx->SetValue(kKeepSystemFields, true);
  return GetV2(std::move(ctx), record);
}

lang::Result<PrevObject> GetPrevObject(const ContextRef& ctx, const RecordRef& record) {
  if (!record) return lang::Fail(errors::New("o must be a non-nil pointer"));
  FieldString id = getFieldStringValue(record, "ID");
  if (!id.ok) return lang::Fail(errors::New("id was not found"));
  // Loads into a new record holding just the ID, so the stored values do not overwrite the changes
  // waiting in the caller's record. The load is a full get, with the get hooks run.
  RecordRef fresh = record.NewOfSameType();
  if (!fresh) return lang::Fail(errors::New("o must be a non-nil pointer"));
  setFieldValue(fresh, "ID", id.value);
  lang::Result<bool> found = GetWithSystemFields(ctx, fresh);
  if (!found) return lang::Fail(found.error());
  return PrevObject{std::move(fresh), *found};
}

lang::error Create(ContextRef ctx, const RecordRef& record) {
  if (!ctx) ctx = NewContext();
  if (!record) return errors::New("only point of object is allowed");
  if (!getFieldStringValue(record, "ID").ok) setFieldValue(record, "ID", util::GetUUID());
  const lang::Time now = lang::Now();
  // Both timestamps are overwritten whatever the caller supplied, whereas an ID already present is
  // kept.
  setFieldValue(record, "Created", now);
  setFieldValue(record, "Updated", now);
  return RunWrite(kOpCreate, std::move(ctx), record,
                  [](ORM& h, const ContextRef& c, const RecordRef& r) { return h.Create(c, r); });
}

lang::error Update(ContextRef ctx, const RecordRef& record) {
  return saveOrUpdate(std::move(ctx), record, nullptr, kOpUpdate, false);
}

lang::error UpdatePartialFields(ContextRef ctx, const RecordRef& record, const lang::Map& fields) {
  return saveOrUpdate(std::move(ctx), record, &fields, kOpUpdate, false);
}

lang::error Save(ContextRef ctx, const RecordRef& record) {
  return saveOrUpdate(std::move(ctx), record, nullptr, kOpSave, true);
}

lang::error Upsert(ContextRef ctx, const RecordRef& record) {
  if (!ctx) ctx = NewContext();
  // These flags stay on the caller's context after the call. saveOrUpdate reads the create and
  // exists flags through GetBool, so a request-context value under the same key still takes
  // precedence.
  ctx->SetValue(kCreateIfNotExistsForUpdate, true);
  ctx->SetValue(kAssignToCurrentUserIfNotExists, true);
  ctx->SetValue(kCheckExistsBeforeUpdate, true);
  return Update(std::move(ctx), record);
}

lang::error Delete(ContextRef ctx, const RecordRef& record) {
  if (!ctx) ctx = NewContext();
  if (!record) return errors::New("only non-nil pointer to object is allowed");
  if (ctx->GetBool(kCheckExistsBeforeDelete, true)) {
    lang::Result<PrevObject> prev = GetPrevObject(ctx, record);
    if (!prev && !IsRecordNotFound(prev.error())) return prev.error();
    if (!prev || !prev->found) return errors::New("failed to delete, object was not found");
    copySystemFields(prev->object, record);
  }
  return RunWrite(kOpDelete, std::move(ctx), record,
                  [](ORM& h, const ContextRef& c, const RecordRef& r) { return h.Delete(c, r); });
}

lang::Result<SearchResult> SearchV2(ContextRef ctx, QueryBuilder* qb) {
  if (!ctx) ctx = NewContext();
  if (lang::error err = runSearchOperationHooks(kOpSearch, ctx, qb)) return lang::Fail(err);
  return getHandler()->SearchV2(ctx, qb);
}

lang::Result<DeleteByQueryResponse> DeleteByQuery(ContextRef ctx, QueryBuilder* qb) {
  if (!ctx) ctx = NewContext();
  if (lang::error err = runSearchOperationHooks(kOpDeleteByQuery, ctx, qb)) return lang::Fail(err);
  return getHandler()->DeleteByQuery(ctx, qb);
}

// ---- legacy operations ------------------------------------------------------------------------

lang::Result<bool> Get(const RecordRef& record) {
  if (!getFieldStringValue(record, "ID").ok) return lang::Fail(lang::NewError("id was not found"));
  // Passes a null context, so a backend has to accept one here.
  return getHandler()->Get(nullptr, record);
}

lang::Result<int64_t> Count(const RecordRef& record, std::optional<std::string_view> query) {
  return getHandler()->Count(record, query);
}

lang::Result<orm::Result> Search(const RecordRef& record, const Query& q) { return getHandler()->Search(record, q); }

lang::Result<SimpleResult> SearchWithJSONMapper(const ResultList& list, const Query& q) {
  ItemMapper mapper = [](const lang::Value& source, const RecordRef& item) { return MapToStructWithMap(source, item); };
  return getHandler()->SearchWithResultItemMapper(list, mapper, q);
}

std::string GetIndexName(const RecordRef& record) { return getHandler()->GetIndexName(record); }

}  // namespace framework::core::orm
