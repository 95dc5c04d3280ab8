/*
 * Turns the URL arguments of a search request into a QueryBuilder. Options and default fields are
 * read before the filters, since bare filter text needs those fields to become a match clause. The
 * filters as parsed are kept for GetFilterValues, while the query gets the same list either
 * unchanged or with equality terms merged per field. Numbers that do not parse are ignored, and an
 * aggregation error ends the work without a builder.
 */
#include "framework/core/orm/request_query.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "framework/core/lang/strings.h"
#include "framework/core/util/url_unescape.h"
#include "framework/core/util/numbers.h"
#include "framework/core/util/strings.h"

namespace framework::core::orm {

namespace {

// The first value of an argument; nullopt when the argument is missing.
std::optional<std::string_view> First(const URLValues& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->second.empty()) return std::nullopt;
  return std::string_view(it->second.front());
}

// The first value when present and not empty.
std::optional<std::string_view> NonEmpty(const URLValues& args, std::string_view key) {
  std::optional<std::string_view> v = First(args, key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Drops the parse error so callers can try another reading: 99999999999999999999 does not fit
// int64 and stays text in parseValue.
std::optional<int64_t> Integer(std::string_view text) {
  lang::Result<int64_t> n = util::ToInt64(text);
  if (!n) return std::nullopt;
  return *n;
}

// Where `op` first occurs, when that is after the first character.
bool SplitAfterFirstChar(std::string_view text, std::string_view op, std::string& field, std::string& value) {
  size_t p = text.find(op);
  // An operator at position 0 leaves no field name, so it does not count, and field and value stay
  // untouched. With "size>=10" and ">=", p is 4, giving "size" and "10".
  if (p == std::string_view::npos || p == 0) return false;
  field = util::TrimSpaces(text.substr(0, p));
  value = util::TrimSpaces(text.substr(p + op.size()));
  return true;
}

}  // namespace

lang::Value parseValue(std::string_view text) {
  // Integers go first, so "1" and "0" become numbers and do not reach the bool words.
  if (std::optional<int64_t> n = Integer(text)) return lang::Value::Int(*n);
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return lang::Value(text);
}

ClauseRef parseFilterToClause(const std::vector<std::string>& defaultFilterFields, std::string_view input) {
  std::string text = util::TrimSpaces(input);
  bool negate = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '!')) {
    negate = true;
    text = util::TrimSpaces(std::string_view(text).substr(1));
  }
  // Copies negate, so it has to be made after the prefix is read; every return below passes
  // through it.
  auto finish = [negate](ClauseRef c) { return negate ? MustNotQuery(std::move(c)) : c; };
  std::string_view t = text;

  if (t.starts_with("exists(") && t.ends_with(")") && t.size() >= 8) {
    return finish(ExistsQuery(std::string(t.substr(7, t.size() - 8))));
  }
  // ":any(" is 5 characters, and the last test keeps the closing bracket behind them, so the
  // substr length cannot wrap below zero. "id:any()" has any = 2 and an inner length of 0.
  if (size_t any = t.find(":any("); any != std::string_view::npos && t.ends_with(")") && any + 5 <= t.size() - 1) {
    lang::List values;
    for (const std::string& piece : util::Split(t.substr(any + 5, t.size() - 1 - (any + 5)), ',')) {
      values.push_back(parseValue(util::TrimSpaces(piece)));
    }
    return finish(TermsQuery(std::string(t.substr(0, any)), std::move(values)));
  }
  // Two-character operators come before their one-character prefixes; otherwise "size>=10" would
  // split at ">" and leave "=10" as the value. Table order decides, not which operator stands
  // first in the text.
  static constexpr std::pair<std::string_view, std::string_view> kComparisons[] = {
      {">=", kRangeGte}, {"<=", kRangeLte}, {">", kRangeGt}, {"<", kRangeLt}};
  std::string field, value;
  for (const auto& [op, type] : kComparisons) {
    if (SplitAfterFirstChar(t, op, field, value)) return finish(newLeaf(field, type, parseValue(value)));
  }
  // Splits at the first colon, so "a:b:c" gives the field "a" and the value "b:c".
  for (std::string_view op : {":", "="}) {
    if (SplitAfterFirstChar(t, op, field, value)) return finish(TermQuery(field, parseValue(value)));
  }
  // Bare text skips parseValue, so "42" is matched as text here.
  if (defaultFilterFields.size() >= 2) return finish(MultiMatchQuery(defaultFilterFields, text));
  if (defaultFilterFields.size() == 1) return finish(MatchQuery(defaultFilterFields.front(), text));
  return finish(MatchQuery("*", text));
}

ClauseList mergeTermQueries(const ClauseList& clauses) {
  ClauseList kept;
  std::vector<std::string> fields;  // in order of first appearance
  std::map<std::string, lang::List> values;
  for (const ClauseRef& c : clauses) {
    if (c) {
      // The list is const but its clauses are shared: their child lists are replaced in place, so
      // other holders of the same clause see the merge.
      c->MustClauses = mergeTermQueries(c->MustClauses);
      c->MustNotClauses = mergeTermQueries(c->MustNotClauses);
      c->ShouldClauses = mergeTermQueries(c->ShouldClauses);
      c->FilterClauses = mergeTermQueries(c->FilterClauses);
    }
    if (c && c->Operator == kTerm && c->NumOfClauses() == 0) {
      auto [it, fresh] = values.try_emplace(c->Field);
      // The map sorts by name, so the order of first appearance is recorded separately.
      if (fresh) fields.push_back(c->Field);
      it->second.push_back(c->Value);
      continue;
    }
    kept.push_back(c);
  }
  for (const std::string& field : fields) {
    lang::List& vs = values[field];
    // Built anew from field and value: a=1, b=2, a=3 becomes terms a [1, 3], then term b 2.
    kept.push_back(vs.size() == 1 ? TermQuery(field, vs.front()) : TermsQuery(field, std::move(vs)));
  }
  return kept;
}

void collectFilterValues(const Clause* clause, std::string_view field, lang::List& out) {
  if (clause == nullptr) return;
  // Parent before children; a terms clause adds its whole list as one entry.
  if (clause->Field == field) out.push_back(clause->Value);
  for (const ClauseList* list :
       {&clause->MustClauses, &clause->ShouldClauses, &clause->MustNotClauses, &clause->FilterClauses}) {
    for (const ClauseRef& child : *list) collectFilterValues(child.get(), field, out);
  }
}

lang::List QueryBuilder::GetFilterValues(std::string_view field) const {
  lang::List out;
  for (const ClauseRef& c : filters_) collectFilterValues(c.get(), field, out);
  return out;
}

lang::Result<QueryBuilder> NewQueryBuilderFromRequest(RequestView& req, const std::vector<std::string>& defaultFields) {
  const URLValues& args = req.QueryArgs();
  QueryBuilder qb = NewQuery();

  if (auto v = First(args, "fuzziness")) {
    std::optional<int64_t> level = Integer(*v);
    // A level outside 0 to 5 is ignored and the builder keeps its own default.
    if (level && *level >= 0 && *level <= 5) qb.Fuzziness(static_cast<int>(*level));
  }
  if (auto v = NonEmpty(args, "default_operator")) qb.DefaultOperator(std::string(*v));
  std::vector<std::string> common;
  const auto requestFields = NonEmpty(args, "default_fields");
  if (requestFields) common = util::Split(*requestFields, ',');
  if (auto v = NonEmpty(args, "_source_includes")) qb.Include(util::Split(*v, ','));
  if (auto v = NonEmpty(args, "_source_excludes")) qb.Exclude(util::Split(*v, ','));
  if (auto v = NonEmpty(args, "default_query_fields")) qb.DefaultQueryField(util::Split(*v, ','));
  if (auto v = NonEmpty(args, "default_filter_fields")) qb.DefaultFilterField(util::Split(*v, ','));
  // Upper case lets "and" pass the comparison with "AND" below.
  if (auto v = NonEmpty(args, "default_filter_operator")) qb.DefaultFilterOperator(lang::ToUpperASCII(*v));

  if (!requestFields && !defaultFields.empty()) common = defaultFields;
  // The common names only fill a role that has no list of its own. This must come before the
  // filters, which read DefaultFilterFieldsVal.
  if (qb.DefaultQueryFieldsVal().empty()) qb.DefaultQueryField(common);
  if (qb.DefaultFilterFieldsVal().empty()) qb.DefaultFilterField(common);

  if (auto v = NonEmpty(args, "query")) qb.Query(std::string(*v));

  ClauseList parsed;
  if (auto it = args.find("filter"); it != args.end()) {
    for (const std::string& raw : it->second) {
      // The arguments are already decoded; this second pass turns "a%20b+c" into "a b+c", leaving
      // the plus sign alone.
      std::optional<std::string> decoded = util::PathUnescape(raw);
      parsed.push_back(parseFilterToClause(qb.DefaultFilterFieldsVal(), decoded ? *decoded : raw));
    }
  }
  // Stored before the top-level merge, so GetFilterValues finds each filter's value separately.
  qb.SetFilters(parsed);
  ClauseList filters = qb.DefaultFilterOperatorVal() == "AND" ? parsed : mergeTermQueries(parsed);
  if (!filters.empty()) qb.Must(std::move(filters));

  if (auto v = NonEmpty(args, "sort")) {
    std::vector<Sort> sorts;
    for (const std::string& entry : util::Split(*v, ',')) {
      size_t colon = entry.find(':');
      Sort s{entry.substr(0, colon), ""};
      std::string order = colon == std::string::npos ? "" : lang::ToLowerASCII(std::string_view(entry).substr(colon + 1));
      // Case is ignored, and an unknown or missing direction takes the default: "age:up" sorts
      // ascending, plain "_score" descending.
      if (order == kAsc || order == kDesc) s.SortType = order;
      else s.SortType = std::string(s.Field == "_score" ? kDesc : kAsc);
      sorts.push_back(std::move(s));
    }
    qb.SortBy(std::move(sorts));
  }
  if (auto v = First(args, "from")) {
    if (auto n = Integer(*v)) qb.From(static_cast<int>(*n));
  }
  if (auto v = First(args, "size")) {
    if (auto n = Integer(*v)) qb.Size(static_cast<int>(*n));
  }

  lang::Result<AggregationMap> aggs = ParseAggregationsFromQuery(args);
  // Returns before ReadBody, so a failed aggregation leaves the body unread.
  if (!aggs) return lang::Fail(aggs.error());
  if (!aggs->empty()) qb.SetAggregations(std::move(*aggs));

  // A read error is dropped because an absent body may report one.
  if (lang::Result<std::string> body = req.ReadBody(); body && !body->empty()) {
    qb.SetRequestBodyBytes(std::move(*body));
  }
  return qb;
}

}  // namespace framework::core::orm
