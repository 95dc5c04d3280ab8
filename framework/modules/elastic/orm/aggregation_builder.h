// File: aggregation_builder.h
// AggreationBuilder (spelled so) turns the facade's named aggregations
// (framework/core/orm/aggregation.h) into the engine's "aggs" object: one
// ESAggregation per name, each with its nested aggregations under "aggs".
//
//   auto terms = std::make_shared<orm::TermsAggregation>();
//   terms->Field = "category";
//   auto built = NewAggreationBuilder().Build({{"by_category", terms}});
//   if (!built) return built.error();  // "failed to translate aggregation 'x': ..."
//
// The builder keeps no state; any thread may use it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/aggregation.h"
#include "framework/core/util/mapstr.h"

namespace framework::modules::elastic::orm {

namespace lang = ::framework::core::lang;
namespace util = ::framework::core::util;
namespace orm = ::framework::core::orm;

// The bodies of the engine's aggregation kinds.
struct ESTermsAggregation {
  std::string Field;
  std::string Include;
  int Size = 0;
};
DECLARE_RECORD(ESTermsAggregation);

struct ESDateHistogramAggregation {
  std::string Field;
  std::string CalendarInterval;
  std::string FixedInterval;
  std::string Interval;
  std::string Format;
  std::string TimeZone;
};
DECLARE_RECORD(ESDateHistogramAggregation);

// avg, sum, min, max, cardinality, value_count, median_absolute_deviation.
struct ESFieldAggregation {
  std::string Field;
};
DECLARE_RECORD(ESFieldAggregation);

struct ESPercentilesAggregation {
  std::string Field;
  std::vector<double> Percents;
};
DECLARE_RECORD(ESPercentilesAggregation);

// derivative, sum_bucket.
struct ESBucketsPathAggregation {
  std::string BucketsPath;
};
DECLARE_RECORD(ESBucketsPathAggregation);

// An empty format or time zone is left out: the engine refuses "".
struct ESDateRangeAggregation {
  std::string Field;
  std::string Format;
  lang::List Ranges;
  std::string TimeZone;
};
DECLARE_RECORD(ESDateRangeAggregation);

// One engine aggregation; its members are written in this order, each left
// out when empty.
struct ESAggregation {
  std::optional<ESTermsAggregation> Terms;
  std::optional<ESDateHistogramAggregation> DateHistogram;
  std::optional<ESFieldAggregation> Avg;
  std::optional<ESFieldAggregation> Sum;
  std::optional<ESFieldAggregation> Min;
  std::optional<ESFieldAggregation> Max;
  std::optional<ESFieldAggregation> Cardinality;
  std::optional<ESPercentilesAggregation> Percentiles;
  std::map<std::string, ESAggregation> Aggs;
  std::optional<ESFieldAggregation> ValueCount;
  std::optional<ESFieldAggregation> MedianAbsoluteDeviation;
  std::optional<ESBucketsPathAggregation> Derivative;
  std::optional<lang::Map> Filter;  // the filter's query object itself
  util::MapStr TopHits = nullptr;   // the aggregation's parameters themselves
  std::optional<ESBucketsPathAggregation> SumBucket;
  std::optional<ESDateRangeAggregation> DateRange;
};
DECLARE_RECORD(ESAggregation);

using ESAggregations = std::map<std::string, ESAggregation>;

class AggreationBuilder {
 public:
  // Every aggregation by name. The first failure is "failed to translate
  // aggregation '%s': %w" (name, the cause) and no result.
  lang::Result<ESAggregations> Build(const orm::AggregationMap& aggs) const;
};

AggreationBuilder NewAggreationBuilder();

// One aggregation with its nested ones. Errors: "unsupported metric
// aggregation type: %s", "unsupported aggregation type: %T".
lang::Result<ESAggregation> translateAggregation(const orm::Aggregation& aggregation);

// The aggregations as the value the request body holds.
lang::Value ESAggregationsValue(const ESAggregations& aggs);

}  // namespace framework::modules::elastic::orm
