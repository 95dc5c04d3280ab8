// File: facade.h
// The storage facade: every module stores, loads, updates, deletes and
// searches its records through these functions. One backend (ORM, orm.h) is
// active at a time; around each backend call the facade runs the hooks
// registered for the operation, in ascending priority (equal priorities in
// registration order). Before a write it fills identifiers and times, reads
// the stored copy, merges partial updates and copies the system fields over
// from the stored copy. The facade also keeps the list of record types whose
// index schemas the backend creates (InitSchema).
//
//   orm::Register("elastic", backend);                    // at start-up
//   orm::RegisterDataOperationPreHook(10, check_owner, {orm::kOpSave, orm::kOpUpdate});
//
//   auto ctx = orm::NewContext();
//   ctx->Refresh = orm::kWaitForRefresh;
//   Document doc;
//   doc.Title = "x";
//   if (lang::error err = orm::Create(ctx, &doc)) return err;
//   auto found = orm::GetV2(ctx, &doc);                   // Result<bool>
//
// Threads: the operations keep no state of their own and may run on many
// threads at once (hooks and the backend must allow that). The registries
// have their own locks; registering is meant for start-up, and a call
// reads a snapshot of the hook list that was current when it began. A call
// that reaches the backend before any backend is registered throws
// lang::Panic with the error "ORM handler is not registered".
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/legacy_query.h"
#include "framework/core/orm/orm.h"
#include "framework/core/orm/query_builder.h"
#include "framework/core/orm/record_ref.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::orm {

// ---- registration ------------------------------------------------------------

// Adds the backend and makes it the active one. A name registered before
// throws lang::Panic with "ORM handler with same name: %v already exists".
void Register(std::string_view name, std::shared_ptr<ORM> handler);
// Whether a backend is active (a server without a storage engine has none).
bool HasHandler();
// Appends (index name, record) to the schema list; never fails.
lang::error RegisterSchemaWithIndexName(lang::Value record, std::string_view indexName);
template <lang::DescribedRecord T>
lang::error RegisterSchemaWithIndexName(const T& record, std::string_view indexName) {
  (void)RecordTypeOf<T>();  // so that the backend can get the record back as a RecordRef
  return RegisterSchemaWithIndexName(lang::FromRecord(record), indexName);
}
template <lang::DescribedRecord T>
void MustRegisterSchemaWithIndexName(const T& record, std::string_view indexName) {
  if (lang::error err = RegisterSchemaWithIndexName(record, indexName)) throw lang::Panic(err);
}
// Has the active backend prepare every registered schema, in registration
// order; stops at the first error (logged as "register schema with index
// name failed: <index> error: <err>") and returns it.
lang::error InitSchema();

void RegisterDataOperationPreHook(int priority, HookFunc fn, std::initializer_list<std::string_view> ops);
void RegisterDataOperationPostHook(int priority, HookFunc fn, std::initializer_list<std::string_view> ops);
void RegisterSearchOperationHook(int priority, SearchHookFunc fn, std::initializer_list<std::string_view> ops);

// ---- data operations (a null context is replaced by NewContext()) -------------

// Loads the record with its ID. Not found (no hook error) is false and no
// error. Error "id was not found" for an empty ID.
lang::Result<bool> GetV2(ContextRef ctx, const RecordRef& record);
// GetV2 after setting kKeepSystemFields on the context (made when null).
lang::Result<bool> GetWithSystemFields(ContextRef ctx, const RecordRef& record);
struct PrevObject {
  RecordRef object;  // a new record of the record's type holding the stored copy
  bool found = false;
};
// Errors: "o must be a non-nil pointer", "id was not found", those of GetV2.
lang::Result<PrevObject> GetPrevObject(const ContextRef& ctx, const RecordRef& record);
// Gives the record a new ID when it has none and sets Created and Updated
// to one instant. Error "only point of object is allowed" for a null record.
lang::error Create(ContextRef ctx, const RecordRef& record);
lang::error Update(ContextRef ctx, const RecordRef& record);
lang::error UpdatePartialFields(ContextRef ctx, const RecordRef& record, const lang::Map& fields);
lang::error Save(ContextRef ctx, const RecordRef& record);
// Update that may create, and gives an owner-less record to the current user.
lang::error Upsert(ContextRef ctx, const RecordRef& record);
lang::error Delete(ContextRef ctx, const RecordRef& record);
lang::Result<SearchResult> SearchV2(ContextRef ctx, QueryBuilder* qb);
lang::Result<DeleteByQueryResponse> DeleteByQuery(ContextRef ctx, QueryBuilder* qb);

// ---- legacy operations: straight to the backend, no hooks, no context -----------

// Not found and the plain error "id was not found" for an empty ID.
lang::Result<bool> Get(const RecordRef& record);
lang::Result<int64_t> Count(const RecordRef& record, std::optional<std::string_view> query);
lang::Result<orm::Result> Search(const RecordRef& record, const Query& q);
// Each hit's source decoded through JSON into a new item of the list.
lang::Result<SimpleResult> SearchWithJSONMapper(const ResultList& list, const Query& q);
std::string GetIndexName(const RecordRef& record);

namespace internal {
// Empties every registry (tests only; the system never removes anything).
void ResetRegistriesForTest();
}  // namespace internal

}  // namespace framework::core::orm
