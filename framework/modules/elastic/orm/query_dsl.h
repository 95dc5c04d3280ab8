// File: query_dsl.h
// The translation of the facade's structured searches (QueryBuilder with its
// clause tree, paging, sort, collapsing, source filters and aggregations)
// into the engine's JSON query language, and the merge of a builder into a
// search body the caller brought.
//
//   orm::QueryBuilder qb = orm::NewQuery();
//   qb.Filter(orm::TermQuery("status", "active")).Size(20);
//   util::MapStr body = BuildQueryDSL(qb);
//   // {"query":{"bool":{"filter":[{"term":{"status":{"value":"active"}}}]}},"size":20}
//
// Translation failures throw lang::Panic: "unsupported operator: ",
// "nested query value must be *orm.Clause", "nested query requires the
// parameter path", "hybrid query value must be []*orm.Clause" and "failed to
// build aggregations: ". A caller's body member that reaches documents or
// terms outside "query" (where the ownership and tenant filters live) or
// runs the caller's scripts is refused with status 400 and "not allowed in a
// request body: %v".
//
// Objects are MapStr; member order inside them carries no meaning, list
// order does. Nothing here keeps state; the builder is changed only by its
// own Build step, on the caller's thread.
#pragma once

#include <string_view>

#include "framework/core/lang/value.h"
#include "framework/core/orm/clause.h"
#include "framework/core/orm/query_builder.h"
#include "framework/core/util/mapstr.h"

namespace framework::modules::elastic::orm {

namespace lang = ::framework::core::lang;
namespace util = ::framework::core::util;
namespace orm = ::framework::core::orm;

// The whole request body of the builder (after its Build step).
util::MapStr BuildQueryDSL(orm::QueryBuilder& builder);

// The caller's JSON body (an empty object when it is no JSON object) with the
// builder's query joined to its "query" under one "must" and the builder's
// other members replacing the caller's.
util::MapStr BuildQueryDSLOnTopOfDSL(orm::QueryBuilder& builder, std::string_view body);

// ---- the steps -------------------------------------------------------------

// {"bool": ...} of a compound clause, the leaf object of a leaf; null for a
// null clause.
lang::Value clauseToDSL(const orm::Clause* clause);
// The object of one leaf, by its operator.
util::MapStr buildLeafQuery(const orm::Clause& clause);
// One level of bool nesting removed wherever a child bool holds nothing but
// a list of its parent's kind (not must_not); other members stay.
lang::Value flattenBoolClauses(const lang::Value& object);
// Either query when the other is null, else {"bool":{"must":[a,b]}}.
lang::Value mergeQueries(const lang::Value& a, const lang::Value& b);

namespace internal {

// The one-member object {key: value}.
inline util::MapStr Obj(std::string_view key, lang::Value value) {
  util::MapStr m;
  m[key] = std::move(value);
  return m;
}

}  // namespace internal

}  // namespace framework::modules::elastic::orm
