// File: query_builder.h
// QueryBuilder: a structured search for the facade's SearchV2 and
// DeleteByQuery: one boolean root clause, paging, sort, collapsing, source
// filters, aggregations and a free-text query with a fuzziness level (0-5)
// that Build turns into scoring clauses over the default query fields.
//
//   orm::QueryBuilder qb = orm::NewQuery();
//   qb.Filter(orm::TermQuery("status", "active"))
//     .Query("apple").Fuzziness(2).DefaultQueryField("title^2", "body")
//     .From(0).Size(20).SortBy({"created", "desc"});
//   qb.Build();                       // done by the backend before translating
//   LOG_DEBUG(qb.ToString());
//
// A builder belongs to the request or task that builds it; hooks change it
// on the caller's thread. Nothing here locks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/aggregation.h"
#include "framework/core/orm/clause.h"

namespace framework::core::orm {

class QueryBuilder {
 public:
  QueryBuilder() : root_(BooleanQuery()) {}

  // The aggregations to compute (empty: none).
  AggregationMap Aggs;

  // Append to the root's filter, must, should or must_not list.
  QueryBuilder& Filter(ClauseList clauses);
  QueryBuilder& Must(ClauseList clauses);
  QueryBuilder& Should(ClauseList clauses);
  QueryBuilder& Not(ClauseList clauses);
  template <class... C>
  QueryBuilder& Filter(ClauseRef first, C... rest) {
    return Filter(ClauseList{std::move(first), std::move(rest)...});
  }
  template <class... C>
  QueryBuilder& Must(ClauseRef first, C... rest) {
    return Must(ClauseList{std::move(first), std::move(rest)...});
  }
  template <class... C>
  QueryBuilder& Should(ClauseRef first, C... rest) {
    return Should(ClauseList{std::move(first), std::move(rest)...});
  }
  template <class... C>
  QueryBuilder& Not(ClauseRef first, C... rest) {
    return Not(ClauseList{std::move(first), std::move(rest)...});
  }
  // The root's Parameter (the root is made when absent).
  QueryBuilder& Parameter(param::ParaKey key, lang::Value value);
  QueryBuilder& MinimumShouldMatch(int n);

  QueryBuilder& Query(std::string query);
  const std::string& QueryVal() const { return query_; }
  // Not range-checked here; Build panics on a level outside 0-5.
  QueryBuilder& Fuzziness(int level);
  int FuzzinessVal() const { return fuzziness_; }
  // Build adds no clauses for the free-text query afterwards.
  void SkipFuzziness() { skipBuildFuzziness_ = true; }

  // Entries may carry a boost: "name^factor".
  QueryBuilder& DefaultQueryField(std::vector<std::string> fields);
  template <class... S>
  QueryBuilder& DefaultQueryField(std::string first, S... rest) {
    return DefaultQueryField(std::vector<std::string>{std::move(first), std::string(rest)...});
  }
  const std::vector<std::string>& DefaultQueryFieldsVal() const { return defaultQueryFields_; }
  QueryBuilder& DefaultFilterField(std::vector<std::string> fields);
  template <class... S>
  QueryBuilder& DefaultFilterField(std::string first, S... rest) {
    return DefaultFilterField(std::vector<std::string>{std::move(first), std::string(rest)...});
  }
  const std::vector<std::string>& DefaultFilterFieldsVal() const { return defaultFilterFields_; }
  QueryBuilder& DefaultOperator(std::string op);
  const std::string& DefaultOperatorVal() const { return defaultOperator_; }
  // "AND" keeps request filters on one field apart (request_query.h).
  QueryBuilder& DefaultFilterOperator(std::string op);
  const std::string& DefaultFilterOperatorVal() const { return defaultFilterOperator_; }

  QueryBuilder& Include(std::vector<std::string> fields);
  QueryBuilder& Exclude(std::vector<std::string> fields);
  template <class... S>
  QueryBuilder& Include(std::string first, S... rest) {
    return Include(std::vector<std::string>{std::move(first), std::string(rest)...});
  }
  template <class... S>
  QueryBuilder& Exclude(std::string first, S... rest) {
    return Exclude(std::vector<std::string>{std::move(first), std::string(rest)...});
  }
  const std::vector<std::string>& IncludesVal() const { return includes_; }
  const std::vector<std::string>& ExcludesVal() const { return excludes_; }

  QueryBuilder& From(int from);
  QueryBuilder& Size(int size);
  int FromVal() const { return from_; }
  int SizeVal() const { return size_; }
  // Replaces the sort list.
  QueryBuilder& SortBy(std::vector<orm::Sort> sorts);
  template <class... S>
  QueryBuilder& SortBy(orm::Sort first, S... rest) {
    return SortBy(std::vector<orm::Sort>{std::move(first), orm::Sort(rest)...});
  }
  const std::vector<orm::Sort>& Sorts() const { return sort_; }

  void Collapse(std::string field) { collapseOverField_ = std::move(field); }
  const std::string& CollapseVal() const { return collapseOverField_; }
  void SetAggregations(AggregationMap aggs) { Aggs = std::move(aggs); }

  // The raw request body may serve as the base engine query once enabled.
  void SetRequestBodyBytes(std::string body) { requestBodyBytes_ = std::move(body); }
  void EnableBodyBytes() { allowRequestBodyBytes_ = true; }
  void DisableBodyBytes();
  // The stored body when allowed, else empty.
  std::string_view RequestBodyBytesVal() const;

  const ClauseRef& Root() const { return root_; }

  // Adds the free-text clauses (once per builder), then simplifies the tree.
  // A fuzziness level outside 0-5 throws lang::Panic with
  // "buildFuzzinessQuery failed: " and the error text.
  void Build();
  std::string ToString() const;

  // The values the request's filters gave for the field (request_query.h).
  lang::List GetFilterValues(std::string_view field) const;
  // The parsed request filters, before merging.
  const ClauseList& Filters() const { return filters_; }
  void SetFilters(ClauseList filters) { filters_ = std::move(filters); }

 private:
  void buildFuzzinessQuery();

  ClauseRef root_;
  std::vector<orm::Sort> sort_;
  int from_ = 0;
  int size_ = 0;
  int fuzziness_ = 0;
  std::string query_;
  std::string collapseOverField_;
  std::vector<std::string> includes_;
  std::vector<std::string> excludes_;
  std::string defaultOperator_;
  std::vector<std::string> defaultQueryFields_;
  std::vector<std::string> defaultFilterFields_;
  std::string defaultFilterOperator_;
  bool skipBuildFuzziness_ = false;
  ClauseList filters_;
  bool allowRequestBodyBytes_ = false;
  std::string requestBodyBytes_;
};

// A new builder with an empty root clause.
QueryBuilder NewQuery();

// The scoring clauses of a free-text query at a fuzziness level (table in
// the .cpp). Error: "invalid fuzziness value: %d, must be between 0 and 5".
lang::Result<ClauseList> BuildFuzzinessQueryClauses(std::string_view query, int fuzziness,
                                                    const std::vector<std::string>& fields);

struct ParsedQuery {
  std::string field;
  std::string value;
};
// "field: text" when the part before the first ":" is a field name; else
// no field and the whole text (white space trimmed in both cases).
ParsedQuery parseQuery(std::string_view text);
// Letters, digits, "-", "." and "_" only (Unicode code points); "" passes.
bool isValidFieldName(std::string_view name);

}  // namespace framework::core::orm
