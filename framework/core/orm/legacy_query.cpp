/*
 * Fills in the optional lists of a query and builds shared conditions with fixed operators and
 * types, all combined with "must" until a caller changes that.
 */
#include "framework/core/orm/legacy_query.h"

#include <utility>

namespace framework::core::orm {

Query& Query::Collapse(std::string field) {
  CollapseField = std::move(field);
  return *this;
}

Query& Query::AddSort(std::string field, orm::SortType sortType) {
  // The list is created on the first call, so an absent Sort stays distinct from one with entries.
  if (!Sort) Sort.emplace();
  Sort->push_back(orm::Sort{std::move(field), std::move(sortType)});
  return *this;
}

Query& Query::AddQueryArgs(std::string key, std::string value) {
  if (!QueryArgs) QueryArgs.emplace();
  QueryArgs->push_back(util::KV{std::move(key), std::move(value)});
  return *this;
}

CondRef Eq(std::string field, lang::Value value) {
  return std::make_shared<Cond>(
      Cond{std::move(field), " = ", std::string(kMatch), std::string(kMustBool), std::move(value)});
}

CondRef InStringArray(std::string field, const std::vector<std::string>& values) {
  // Converted through the type descriptor, which turns the whole list into one Value.
  return std::make_shared<Cond>(Cond{std::move(field), " in ", std::string(kStringTerms), std::string(kMustBool),
                                     lang::TypeOf<std::vector<std::string>>().to_value(&values)});
}

std::vector<CondRef> And(std::vector<CondRef> conds) {
  for (CondRef& c : conds) {
    // Writes to the shared condition itself, so other holders of it see the change; null entries
    // stay in the list.
    if (c) c->BoolType = std::string(kMustBool);
  }
  return conds;
}

DESCRIBE_RECORD(Cond, NO_BASES, (Field, ""), (SQLOperator, ""), (QueryType, ""), (BoolType, ""), (Value, ""));

DESCRIBE_RECORD(Query, NO_BASES,
  (Sort, ""), (QueryArgs, ""), (From, ""), (CollapseField, ""), (Size, ""), (Conds, ""), (RawQuery, ""),
  (TemplatedQuery, ""), (WildcardIndex, ""), (IndexName, ""), (Filter, ""));

}  // namespace framework::core::orm
