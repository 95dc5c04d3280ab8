// File: request_query.h
// The QueryBuilder of a search request's URL arguments, shared by every
// search endpoint: "query" with "fuzziness", "filter" (syntax below),
// "sort", "from", "size", "_source_includes", "_source_excludes",
// "default_fields", "default_query_fields", "default_filter_fields",
// "default_operator", "default_filter_operator" and 'agg[...]' aggregations.
//
//   auto qb = orm::NewQueryBuilderFromRequest(request, {"title", "body"});
//   if (!qb) return Respond(400, qb.error());
//   qb->Filter(orm::TermQuery("tenant", tenant));
//   auto result = orm::SearchV2(ctx, &*qb);
//
// Filter syntax, tried in this order on the trimmed text: a leading "-" or
// "!" negates; "exists(f)"; "f:any(v1, v2)"; "f>=v", "f<=v", "f>v", "f<v";
// "f:v" or "f=v"; otherwise the bare text is matched in the default filter
// fields. Values read as integers, then as booleans, else stay text.
// Repeated equality filters on one field are merged into one "terms" clause
// (any of them) unless "default_filter_operator" is "AND".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/aggregation.h"
#include "framework/core/orm/clause.h"
#include "framework/core/orm/query_builder.h"

namespace framework::core::orm {

// What the parser needs of an incoming HTTP request.
class RequestView {
 public:
  virtual ~RequestView() = default;
  // The URL's query arguments, decoded, each name with its values in order.
  virtual const URLValues& QueryArgs() const = 0;
  // The whole body; it stays readable for the handler afterwards. An empty
  // or absent body may be an error.
  virtual lang::Result<std::string> ReadBody() = 0;
};

// Errors: those of ParseAggregationsFromQuery (no builder then).
lang::Result<QueryBuilder> NewQueryBuilderFromRequest(RequestView& req,
                                                      const std::vector<std::string>& defaultFields = {});

// One filter text as a clause (never fails).
ClauseRef parseFilterToClause(const std::vector<std::string>& defaultFilterFields, std::string_view text);
// A decimal integer (Go int), else a bool word, else the text.
lang::Value parseValue(std::string_view text);
// Equality leaves grouped per field into one "term"/"terms" leaf each,
// after the other clauses; children lists are merged the same way (in place).
ClauseList mergeTermQueries(const ClauseList& clauses);
// Appends the values of the clause and its descendants on that field.
void collectFilterValues(const Clause* clause, std::string_view field, lang::List& out);

}  // namespace framework::core::orm
