// orm_probe: drives the storage facade's query building from the command line.
//
//   orm_probe build-query 'ARGS'
//
// ARGS is a URL query string ("query=apple&fuzziness=2&filter=status:active").
// The builder made from it is built (Build) and printed as one JSON object:
// {"string": ToString(), "clauses": the root clause, "sort", "from", "size",
// "aggregations"}. A clause is {"field", "operator", "value", "boost",
// "parameters", "filter", "must", "should", "must_not"}. A failure prints
// the error text and exits 1; a usage error exits 2.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/aggregation.h"
#include "framework/core/orm/clause.h"
#include "framework/core/orm/query_builder.h"
#include "framework/core/orm/request_query.h"
#include "framework/lib/briskhttp/args.h"

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace brisk = framework::lib::briskhttp;

namespace {

constexpr int kUsage = 2;

class ArgsRequest : public orm::RequestView {
 public:
  explicit ArgsRequest(std::string_view query) {
    brisk::Args args;
    args.Parse(query);
    args.VisitAll([this](std::string_view k, std::string_view v) { values_[std::string(k)].emplace_back(v); });
  }
  const orm::URLValues& QueryArgs() const override { return values_; }
  lang::Result<std::string> ReadBody() override { return lang::Fail(lang::NewError("request body is nil")); }

 private:
  orm::URLValues values_;
};

lang::Value ClauseJSON(const orm::ClauseRef& c);

lang::Value ListJSON(const orm::ClauseList& list) {
  lang::List out;
  for (const orm::ClauseRef& c : list) out.push_back(ClauseJSON(c));
  return lang::Value(std::move(out));
}

lang::Value ClauseJSON(const orm::ClauseRef& c) {
  if (!c) return {};
  lang::Map m;
  m["field"] = c->Field;
  m["operator"] = c->Operator;
  if (c->Operator == orm::kHybrid) {
    m["value"] = ListJSON(orm::HybridClauses(c->Value));
  } else if (orm::ClauseRef nested = orm::NestedClause(c->Value)) {
    m["value"] = ClauseJSON(nested);
  } else {
    m["value"] = c->Value;
  }
  m["boost"] = c->Boost;
  m["parameters"] = c->Parameters ? c->Parameters->Data.ToValue() : lang::Value();
  m["filter"] = ListJSON(c->FilterClauses);
  m["must"] = ListJSON(c->MustClauses);
  m["should"] = ListJSON(c->ShouldClauses);
  m["must_not"] = ListJSON(c->MustNotClauses);
  return lang::Value(std::move(m));
}

// {"<kind>": the record, "aggs": {...}} per aggregation.
lang::Value AggregationsJSON(const orm::AggregationMap& aggs) {
  lang::Map out;
  for (const auto& [name, agg] : aggs) {
    lang::Map entry;
    if (auto* t = dynamic_cast<orm::TermsAggregation*>(agg.get())) entry["terms"] = lang::FromRecord(*t);
    else if (auto* m = dynamic_cast<orm::MetricAggregation*>(agg.get())) entry["metric"] = lang::FromRecord(*m);
    else if (auto* d = dynamic_cast<orm::DateHistogramAggregation*>(agg.get())) entry["date_histogram"] = lang::FromRecord(*d);
    else if (auto* p = dynamic_cast<orm::PercentilesAggregation*>(agg.get())) entry["percentiles"] = lang::FromRecord(*p);
    if (!agg->GetNested().empty()) entry["aggs"] = AggregationsJSON(agg->GetNested());
    out[name] = lang::Value(std::move(entry));
  }
  return lang::Value(std::move(out));
}

int BuildQuery(std::string_view query) {
  ArgsRequest req(query);
  lang::Result<orm::QueryBuilder> qb = orm::NewQueryBuilderFromRequest(req);
  if (!qb) {
    std::printf("%s\n", qb.error().Error().c_str());
    return 1;
  }
  try {
    qb->Build();
  } catch (const lang::Panic& p) {
    std::printf("%s\n", p.Text().c_str());
    return 1;
  }
  lang::Map out;
  out["string"] = qb->ToString();
  out["clauses"] = ClauseJSON(qb->Root());
  lang::List sorts;
  for (const orm::Sort& s : qb->Sorts()) sorts.push_back(lang::FromRecord(s));
  out["sort"] = lang::Value(std::move(sorts));
  out["from"] = qb->FromVal();
  out["size"] = qb->SizeVal();
  out["aggregations"] = AggregationsJSON(qb->Aggs);
  std::string text;
  if (lang::error err = lang::json::Write(text, lang::Value(std::move(out)))) {
    std::printf("%s\n", err.Error().c_str());
    return 1;
  }
  std::printf("%s\n", text.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "build-query") {
    std::fprintf(stderr, "usage: orm_probe build-query 'ARGS'\n");
    return kUsage;
  }
  return BuildQuery(argv[2]);
}
