// File: orm.h
// The storage backend interface ORM (the search-engine module implements it
// and registers it as "elastic"), its result records, the record-not-found
// error backends report, and the hook types of the facade (facade.h).
//
// Records are passed as RecordRef, contexts as ContextRef (null allowed
// where the facade passes none), query builders as non-owning pointers
// (null: no builder, e.g. a templated search). A backend must allow calls
// from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/legacy_query.h"
#include "framework/core/orm/query_builder.h"
#include "framework/core/orm/record_ref.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::orm {

// "record not found": what a backend's Get returns (or wraps, by %w or as a
// cause) when the record is missing. The facade recognises it by identity.
const lang::error& ErrRecordNotFound();
// Whether ErrRecordNotFound() is in the error's wrap chain or Cause chain.
bool IsRecordNotFound(const lang::error& err);

struct SearchResult {
  lang::error Error;  // null on success
  int Status = 0;     // HTTP status of the engine's reply
  lang::Value Payload;  // the raw bytes of the engine's reply
  bool IsError() const { return static_cast<bool>(Error); }
};

struct Result {
  int64_t Total = 0;
  std::string Raw;
  lang::List Result;
};

struct SimpleResult {
  int64_t Total = 0;
  std::string Raw;
};

struct DeleteByQueryResponse {
  int64_t Deleted = 0;
  int64_t Total = 0;
};
DECLARE_RECORD(DeleteByQueryResponse);

// Turns one hit's source map into an item of the caller's list.
using ItemMapper = std::function<lang::error(const lang::Value& source, const RecordRef& item)>;

class ORM {
 public:
  virtual ~ORM() = default;
  // Documents of the record's index matching the query body (all when absent).
  virtual lang::Result<int64_t> Count(const RecordRef& o, std::optional<std::string_view> query) = 0;
  virtual lang::error Create(const ContextRef& ctx, const RecordRef& o) = 0;
  virtual lang::error Delete(const ContextRef& ctx, const RecordRef& o) = 0;
  virtual lang::error DeleteBy(const RecordRef& o, std::string_view query) = 0;
  virtual lang::Result<DeleteByQueryResponse> DeleteByQuery(const ContextRef& ctx, QueryBuilder* qb) = 0;
  // Fills the record from the stored copy with its ID. A missing record is
  // false, with no error or with ErrRecordNotFound().
  virtual lang::Result<bool> Get(const ContextRef& ctx, const RecordRef& o) = 0;
  virtual lang::Result<orm::Result> GetBy(std::string_view field, const lang::Value& value, const RecordRef& o) = 0;
  virtual std::string GetIndexName(const RecordRef& o) = 0;
  virtual std::string GetWildcardIndexName(const RecordRef& o) = 0;
  virtual lang::Result<util::MapStr> GroupBy(const RecordRef& o, std::string_view selectField, std::string_view groupField,
                                             std::string_view haveQuery, const lang::Value& haveValue) = 0;
  // Prepares the index for the record's type under the name; must accept a
  // type it has prepared before.
  virtual lang::error RegisterSchemaWithName(const RecordRef& o, std::string_view indexName) = 0;
  virtual lang::error Save(const ContextRef& ctx, const RecordRef& o) = 0;
  virtual lang::Result<orm::Result> Search(const RecordRef& o, const Query& q) = 0;
  // The index comes from the context (kModel, kIndices, kIndexPattern, kWildcardIndex).
  virtual lang::Result<SearchResult> SearchV2(const ContextRef& ctx, QueryBuilder* qb) = 0;
  virtual lang::Result<SimpleResult> SearchWithResultItemMapper(const ResultList& list, const ItemMapper& mapper,
                                                                const Query& q) = 0;
  virtual lang::error Update(const ContextRef& ctx, const RecordRef& o) = 0;
  virtual lang::error UpdateBy(const RecordRef& o, std::string_view query) = 0;
};

// A name of an operation the hooks are registered for.
using Operation = std::string;
inline constexpr std::string_view kOpGet = "get";
inline constexpr std::string_view kOpCreate = "create";
inline constexpr std::string_view kOpUpdate = "update";
inline constexpr std::string_view kOpSave = "save";
inline constexpr std::string_view kOpDelete = "delete";
inline constexpr std::string_view kOpSearch = "search";
inline constexpr std::string_view kOpDeleteByQuery = "delete_by_query";

// What a data hook hands back: the context and record the next steps use.
struct HookResult {
  ContextRef ctx;
  RecordRef record;
  lang::error err;
};
using HookFunc = std::function<HookResult(const ContextRef& ctx, std::string_view op, const RecordRef& record)>;
// Changes the builder in place (typically adds filter clauses).
using SearchHookFunc = std::function<lang::error(const ContextRef& ctx, std::string_view op, QueryBuilder* qb)>;

struct prioritizedHook {
  int Priority = 0;
  HookFunc Fn;
};
struct prioritizedSearchHook {
  int Priority = 0;
  SearchHookFunc Fn;
};

}  // namespace framework::core::orm
