// File: search_mapper.h
// SearchV2WithResultItemMapper: runs an ORM search (hooks included) and
// hands each hit's source, with the hit's "_id" under "id", to a mapper that
// fills one record of the caller's list.
//
//   std::vector<Document> docs;
//   auto r = elastic::SearchV2WithResultItemMapper(ctx, &docs, &qb);   // default mapper
//   if (!r) return r.error();
//   int64_t total = r->Total;
//
// A caller that reads only the records and the number of hits uses
// SearchV2Records, which does not encode the reply again for a Raw nobody
// reads:
//
//   auto total = elastic::SearchV2Records(ctx, docs, &qb);   // Result<int64_t>
//
// The holder is a typed list, so the "must be a pointer" errors of an
// untyped holder cannot arise; a null holder maps nothing. Runs on the
// caller's thread; the list belongs to the caller.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "framework/core/elastic/search_model.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/record.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/orm.h"
#include "framework/core/orm/query_builder.h"

namespace framework::core::elastic {

// Fills `target` from a hit's source.
template <class T>
using ResultItemMapper = std::function<lang::error(const lang::Map& source, T& target)>;

namespace internal {

// A search run: the result so far and, when the payload was decoded, the reply.
struct SearchRun {
  orm::SimpleResult result;
  std::shared_ptr<SearchResponse> response;
};
// Runs the search; decodes a non-empty payload when `decode` is set and puts
// each hit's "_id" into its source as "id".
lang::Result<SearchRun> RunSearchV2(const orm::ContextRef& ctx, orm::QueryBuilder* qb, bool decode);
// Total and Raw from the decoded reply.
lang::Result<orm::SimpleResult> FinishSearchV2(SearchRun& run);
// The default mapper: the source read into the target through its description.
lang::error DecodeSource(const lang::Map& source, void* target, const lang::TypeInfo& type);

// Each hit's source into a record appended to `list`; the first mapping
// error, wrapped, stops it.
template <class T>
lang::error MapHits(const SearchResponse& response, std::vector<T>& list, const ResultItemMapper<T>& mapper) {
  for (const IndexDocument& hit : response.Hits.Hits) {
    T item{};
    lang::error err = mapper ? mapper(hit.Source, item) : DecodeSource(hit.Source, &item, lang::TypeOf<T>());
    if (err) return lang::Errorf("failed to map document to struct: %w", err);
    list.push_back(std::move(item));
  }
  return nullptr;
}

}  // namespace internal

template <class T>
lang::Result<orm::SimpleResult> SearchV2WithResultItemMapper(const orm::ContextRef& ctx, std::vector<T>* resultArray,
                                                             orm::QueryBuilder* qb,
                                                             const ResultItemMapper<T>& mapper = {}) {
  auto run = internal::RunSearchV2(ctx, qb, resultArray != nullptr);
  if (!run) return lang::Fail(run.error());
  if (!run->response) return run->result;
  if (lang::error err = internal::MapHits(*run->response, *resultArray, mapper)) return lang::Fail(err);
  return internal::FinishSearchV2(*run);
}

// SearchV2WithResultItemMapper with a list, answering only what its Total
// would be (0 for an empty payload): the same search, records and errors,
// without encoding the reply again into a Raw.
template <class T>
lang::Result<int64_t> SearchV2Records(const orm::ContextRef& ctx, std::vector<T>& resultArray, orm::QueryBuilder* qb,
                                      const ResultItemMapper<T>& mapper = {}) {
  auto run = internal::RunSearchV2(ctx, qb, true);
  if (!run) return lang::Fail(run.error());
  if (!run->response) return int64_t{0};
  if (lang::error err = internal::MapHits(*run->response, resultArray, mapper)) return lang::Fail(err);
  return run->response->GetTotal();
}

}  // namespace framework::core::elastic
