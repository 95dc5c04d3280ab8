// File: legacy_query.h
// The flat query record of the older search operations: a list of
// conditions (field, operator, how it combines, value) plus paging, sort and
// index options, and the functions that build its conditions.
//
//   orm::Query q;
//   q.Conds = orm::And(orm::Eq("name", "x"), orm::InStringArray("tags", {"a", "b"}));
//   q.AddSort("created", "desc").Size = 10;
//   auto result = orm::Search(&doc, q);   // facade.h
//
// The backend accepts the condition types "match", "terms", "string_terms",
// "prefix", "query_string", "gt", "gte", "lt" and "lte", and fails with
// "invalid query: %s" for any other. A query belongs to its caller.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/clause.h"
#include "framework/core/orm/context.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::orm {

struct Cond {
  std::string Field;
  std::string SQLOperator;  // " = ", " in ", ... (with the spaces)
  orm::QueryType QueryType;
  orm::BoolType BoolType;
  lang::Value Value;
};
DECLARE_RECORD(Cond);

using CondRef = std::shared_ptr<Cond>;

struct Query {
  std::optional<std::vector<orm::Sort>> Sort;        // absent until the first entry
  std::optional<std::vector<util::KV>> QueryArgs;    // absent until the first argument
  int From = 0;
  std::string CollapseField;
  int Size = 0;
  std::vector<CondRef> Conds;
  std::string RawQuery;  // a complete engine query body, used instead of Conds
  std::shared_ptr<orm::TemplatedQuery> TemplatedQuery;
  bool WildcardIndex = false;
  std::string IndexName;
  CondRef Filter;

  // Each returns this query so that calls chain.
  Query& Collapse(std::string field);
  Query& AddSort(std::string field, orm::SortType sortType);
  Query& AddQueryArgs(std::string key, std::string value);
};
DECLARE_RECORD(Query);

// {field, " = ", "match", "must", value}
CondRef Eq(std::string field, lang::Value value);
// {field, " in ", "string_terms", "must", the list as a []string}
CondRef InStringArray(std::string field, const std::vector<std::string>& values);
// The conditions in order, each with its BoolType set to "must" in place.
std::vector<CondRef> And(std::vector<CondRef> conds);
template <class... C>
std::vector<CondRef> And(CondRef first, C... rest) {
  return And(std::vector<CondRef>{std::move(first), std::move(rest)...});
}

}  // namespace framework::core::orm
