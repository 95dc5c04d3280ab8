// File: clause.h
// The clause tree of structured searches: leaves (field, operator, value,
// parameters) and boolean clauses (filter, must, should and must_not lists),
// each with a boost; their constructors, the simplification run before
// translation, and the readable text form used in logs.
//
//   auto c = orm::MustQuery(orm::TermQuery("status", "active"),
//                           orm::Range("size").Gte(10));
//   c->SetBoost(2);
//
// Clauses are shared (std::shared_ptr<Clause>, Go's *Clause) and are always
// made by the constructors here (SetBoost and Parameter hand back the same
// shared clause). A tree belongs to the request or task that builds it and is
// not locked; lists handed to the boolean constructors become the clause's
// lists, so a caller must not change them afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/param/parameters.h"

namespace framework::core::orm {

namespace lang = framework::core::lang;
namespace param = framework::core::param;

// A leaf's operator (also the legacy query types of legacy_query.h).
using QueryType = std::string;
inline constexpr std::string_view kMatch = "match";
inline constexpr std::string_view kMultiMatch = "multi_match";
inline constexpr std::string_view kPrefix = "prefix";
inline constexpr std::string_view kFuzzy = "fuzzy";
inline constexpr std::string_view kMatchPhrase = "match_phrase";
inline constexpr std::string_view kExists = "exists";
inline constexpr std::string_view kTerm = "term";
inline constexpr std::string_view kTerms = "terms";
inline constexpr std::string_view kRangeGte = "range_gte";
inline constexpr std::string_view kRangeGt = "range_gt";
inline constexpr std::string_view kRangeLte = "range_lte";
inline constexpr std::string_view kRangeLt = "range_lt";
inline constexpr std::string_view kSemantic = "semantic";
inline constexpr std::string_view kHybrid = "hybrid";
// Understood by the translator; no constructor here builds them.
inline constexpr std::string_view kNested = "nested";
inline constexpr std::string_view kIn = "in";
inline constexpr std::string_view kNotIn = "not_in";
inline constexpr std::string_view kRegexp = "regexp";
inline constexpr std::string_view kWildcard = "wildcard";
inline constexpr std::string_view kQueryString = "query_string";
// Legacy condition types (legacy_query.h).
inline constexpr std::string_view kStringTerms = "string_terms";
inline constexpr std::string_view kGt = "gt";
inline constexpr std::string_view kGte = "gte";
inline constexpr std::string_view kLt = "lt";
inline constexpr std::string_view kLte = "lte";

// The kind of a boolean clause list.
using BoolType = std::string;
inline constexpr std::string_view kMustBool = "must";
inline constexpr std::string_view kFilterBool = "filter";
inline constexpr std::string_view kShouldBool = "should";
inline constexpr std::string_view kMustNotBool = "must_not";
// Go's String() of a BoolType: "Must", "Filter", "Should", "MustNot", and
// "UnknownBoolType" for any other text.
std::string BoolTypeString(std::string_view t);

using SortType = std::string;
inline constexpr std::string_view kAsc = "asc";
inline constexpr std::string_view kDesc = "desc";

struct Sort {
  std::string Field;
  orm::SortType SortType;
  // "%s:%s": field, then sort type.
  std::string String() const;
};
DECLARE_RECORD(Sort);

struct Clause;
using ClauseRef = std::shared_ptr<Clause>;
using ClauseList = std::vector<ClauseRef>;

struct Clause : std::enable_shared_from_this<Clause> {
  std::string Field;   // "multi_match": the fields joined with ","
  QueryType Operator;  // empty for a boolean clause
  lang::Value Value;   // "hybrid": a clause list (HybridClauses), "nested": one clause
  std::shared_ptr<param::Parameters> Parameters;  // null until the first parameter
  ClauseList FilterClauses;
  ClauseList MustClauses;
  ClauseList ShouldClauses;
  ClauseList MustNotClauses;
  float Boost = 0;  // 0: none

  ClauseRef SetBoost(float boost);
  // Creates the parameter map when absent and stores the value.
  ClauseRef Parameter(param::ParaKey key, lang::Value value);
  bool IsLeaf() const { return !Operator.empty(); }
  size_t NumOfClauses() const;
  // A leaf's "{Field: %s, Operator: %s, Value: %v, Parameters: %v}"; "" for a
  // boolean clause.
  std::string toString() const;
  // The leaf line and the non-empty lists, each child one level deeper.
  std::string toStringIndented(int depth) const;
};

// A clause list as a value (the operand of "hybrid"), and back (empty for
// any other value).
lang::Value ClauseListValue(ClauseList clauses);
ClauseList HybridClauses(const lang::Value& v);
// One clause as a value (the operand of "nested"), and back (null otherwise).
lang::Value ClauseValue(ClauseRef clause);
ClauseRef NestedClause(const lang::Value& v);

// ---- leaves --------------------------------------------------------------------

ClauseRef newLeaf(std::string field, std::string_view op, lang::Value value,
                  std::shared_ptr<param::Parameters> parameters = nullptr);
ClauseRef MatchQuery(std::string field, lang::Value value);
ClauseRef MultiMatchQuery(const std::vector<std::string>& fields, lang::Value value);
ClauseRef PrefixQuery(std::string field, lang::Value value);
ClauseRef FuzzyQuery(std::string field, lang::Value value, int fuzziness);
ClauseRef MatchPhraseQuery(std::string field, std::string text, int slop);
ClauseRef ExistsQuery(std::string field);
ClauseRef TermQuery(std::string field, lang::Value value);
// A "terms" leaf over a []interface{} ...
ClauseRef TermsQuery(std::string field, lang::List values);
// ... or over a typed list ([]string for std::vector<std::string>, ...).
template <class T>
ClauseRef TermsQuery(std::string field, const std::vector<T>& values) {
  return newLeaf(std::move(field), kTerms, lang::TypeOf<std::vector<T>>().to_value(&values));
}
// Parameters "query_text", "candidates" (only when above 0) and
// "query_strategy" (only when not empty).
ClauseRef SemanticQuery(std::string field, std::string queryText, int candidates, std::string queryStrategy);
ClauseRef HybridQuery(ClauseList queries);
template <class... C>
ClauseRef HybridQuery(ClauseRef first, C... rest) {
  return HybridQuery(ClauseList{std::move(first), std::move(rest)...});
}

class RangeQueryBuilder {
 public:
  explicit RangeQueryBuilder(std::string field) : field_(std::move(field)) {}
  ClauseRef Gte(lang::Value bound) const { return newLeaf(field_, kRangeGte, std::move(bound)); }
  ClauseRef Gt(lang::Value bound) const { return newLeaf(field_, kRangeGt, std::move(bound)); }
  ClauseRef Lte(lang::Value bound) const { return newLeaf(field_, kRangeLte, std::move(bound)); }
  ClauseRef Lt(lang::Value bound) const { return newLeaf(field_, kRangeLt, std::move(bound)); }

 private:
  std::string field_;
};
RangeQueryBuilder Range(std::string field);

// ---- boolean clauses ---------------------------------------------------------------

// A clause whose list of that kind is `clauses`; an empty clause when the
// list is empty or the kind is no list kind.
ClauseRef BoolQuery(std::string_view kind, ClauseList clauses);
ClauseRef MustQuery(ClauseList clauses);
ClauseRef ShouldQuery(ClauseList clauses);
ClauseRef MustNotQuery(ClauseList clauses);
template <class... C>
ClauseRef MustQuery(ClauseRef first, C... rest) {
  return MustQuery(ClauseList{std::move(first), std::move(rest)...});
}
template <class... C>
ClauseRef ShouldQuery(ClauseRef first, C... rest) {
  return ShouldQuery(ClauseList{std::move(first), std::move(rest)...});
}
template <class... C>
ClauseRef MustNotQuery(ClauseRef first, C... rest) {
  return MustNotQuery(ClauseList{std::move(first), std::move(rest)...});
}
ClauseRef BooleanQuery();

// ---- simplification ------------------------------------------------------------------

// The list of that kind of a clause; empty for a null clause.
const ClauseList& getClausesByType(const Clause* clause, std::string_view kind);
// Simplifies the lists (filter, must, should, must_not), then replaces a
// clause whose only child is one must (or one should) clause by that child.
// Leaves and null clauses come back unchanged.
ClauseRef simplifyClause(ClauseRef clause);
// The simplified children: empty ones dropped, and a boolean child whose
// children all sit in a list of this same kind (not must_not) spliced in.
ClauseList simplifyList(const ClauseList& list, std::string_view kind);

}  // namespace framework::core::orm
