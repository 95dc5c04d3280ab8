// File: aggregation.h
// Aggregations a search asks for next to its hits (term counts, metrics,
// date histograms, percentiles, ...), with named sub-aggregations, and the
// parser that builds them from URL arguments 'agg[name][kind][setting]=value'.
// The search-engine backend translates them into the engine's language.
//
//   auto terms = std::make_shared<orm::TermsAggregation>();
//   terms->Field = "type";
//   terms->Size = 10;
//   qb.SetAggregations({{"by_type", terms}});
//
//   auto aggs = orm::ParseAggregationsFromQuery(url_values);  // Result<AggregationMap>
//
// Aggregations belong to the request that builds them; nothing here locks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::orm {

namespace lang = framework::core::lang;
namespace util = framework::core::util;

class Aggregation;
// Aggregations by name.
using AggregationMap = std::map<std::string, std::shared_ptr<Aggregation>>;
// URL arguments: each name with its values in request order (Go's url.Values).
using URLValues = std::map<std::string, std::vector<std::string>, std::less<>>;

class Aggregation {
 public:
  virtual ~Aggregation() = default;
  // Stores `agg` as a sub-aggregation under the name; gives this aggregation.
  virtual Aggregation& AddNested(std::string name, std::shared_ptr<Aggregation> agg) = 0;
  // The sub-aggregations by name (empty when none).
  virtual const AggregationMap& GetNested() const = 0;
  // Extra settings (nil when none); the translator uses them as the settings
  // of a top-hits metric.
  virtual util::MapStr GetParams() const = 0;
  virtual void SetParams(util::MapStr params) = 0;
};

// The state behind the Aggregation operations; never written to JSON.
class baseAggregation : public Aggregation {
 public:
  AggregationMap NestedAggs;
  util::MapStr Params = nullptr;

  Aggregation& AddNested(std::string name, std::shared_ptr<Aggregation> agg) override;
  const AggregationMap& GetNested() const override { return NestedAggs; }
  util::MapStr GetParams() const override { return Params; }
  void SetParams(util::MapStr params) override { Params = std::move(params); }
};

struct TermsAggregation : baseAggregation {
  std::string Field;
  std::string Include;  // a pattern of terms to count
  int Size = 0;         // number of buckets
};
DECLARE_RECORD(TermsAggregation);

struct MetricAggregation : baseAggregation {
  std::string Type;  // "avg", "sum", "max", "min", "cardinality", ...
  std::string Field;
};
DECLARE_RECORD(MetricAggregation);

struct DateHistogramAggregation : baseAggregation {
  std::string Field;
  std::string Interval;
  std::string Format;
  std::string TimeZone;
  std::string IntervalField;
};
DECLARE_RECORD(DateHistogramAggregation);

struct PercentilesAggregation : baseAggregation {
  std::string Field;
  std::vector<double> Percents;
};
DECLARE_RECORD(PercentilesAggregation);

struct PipelineAggregation : baseAggregation {
  std::string Type;
  std::string BucketsPath;
};
DECLARE_RECORD(PipelineAggregation);

struct DerivativeAggregation : baseAggregation {
  std::string BucketsPath;
};
DECLARE_RECORD(DerivativeAggregation);

struct FilterAggregation : baseAggregation {
  lang::Map Query;  // an engine query
};
DECLARE_RECORD(FilterAggregation);

struct DateRangeAggregation : baseAggregation {
  std::string Field;
  std::string TimeZone;
  std::string Format;
  lang::List Ranges;
};
DECLARE_RECORD(DateRangeAggregation);

// The aggregations of the 'agg[...]' arguments. Errors: "failed to parse URL
// values to nested map: %w" and those of buildAggregationsFromMap.
lang::Result<AggregationMap> ParseAggregationsFromQuery(const URLValues& args);

// The arguments whose key begins with "agg" as a tree of plain maps; the
// first value of each argument is the leaf. Error: "structure conflict in
// key '%s' at part '%s'".
lang::Result<lang::Map> parseToNestedMap(const URLValues& args);

// Builds the aggregations of a tree made by parseToNestedMap.
lang::Result<AggregationMap> buildAggregationsFromMap(const lang::Map& tree);

// Decodes a map into a kind's record: keys match field names regardless of
// case, `Type` is never set, values pass stringToNumberHook first.
lang::error decodeWithHooks(const lang::Map& m, void* target, const lang::RecordInfo& info);
template <lang::DescribedRecord T>
lang::error decodeWithHooks(const lang::Map& m, T* target) {
  return decodeWithHooks(m, target, lang::RecordOf<T>());
}

// The conversion of one text value for a field: a list of doubles, an
// integer or a float when the text parses as one; otherwise the value unchanged.
lang::Value stringToNumberHook(const lang::Value& v, const lang::TypeInfo& field_type);

}  // namespace framework::core::orm
