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
DESCRIBE_RECORD(ESTermsAggregation, NO_BASES,
  (Field,   R"(json:"field,omitempty")"),
  (Include, R"(json:"include,omitempty")"),
  (Size,    R"(json:"size,omitempty")"));

struct ESDateHistogramAggregation {
  std::string Field;
  std::string CalendarInterval;
  std::string FixedInterval;
  std::string Interval;
  std::string Format;
  std::string TimeZone;
};
DESCRIBE_RECORD(ESDateHistogramAggregation, NO_BASES,
  (Field,            R"(json:"field,omitempty")"),
  (CalendarInterval, R"(json:"calendar_interval,omitempty")"),
  (FixedInterval,    R"(json:"fixed_interval,omitempty")"),
  (Interval,         R"(json:"interval,omitempty")"),
  (Format,           R"(json:"format,omitempty")"),
  (TimeZone,         R"(json:"time_zone,omitempty")"));

// avg, sum, min, max, cardinality, value_count, median_absolute_deviation.
struct ESFieldAggregation {
  std::string Field;
};
DESCRIBE_RECORD(ESFieldAggregation, NO_BASES, (Field, R"(json:"field")"));

struct ESPercentilesAggregation {
  std::string Field;
  std::vector<double> Percents;
};
DESCRIBE_RECORD(ESPercentilesAggregation, NO_BASES,
  (Field,    R"(json:"field")"),
  (Percents, R"(json:"percents")"));

// derivative, sum_bucket.
struct ESBucketsPathAggregation {
  std::string BucketsPath;
};
DESCRIBE_RECORD(ESBucketsPathAggregation, NO_BASES, (BucketsPath, R"(json:"buckets_path")"));

// An empty format or time zone is left out: the engine refuses "".
struct ESDateRangeAggregation {
  std::string Field;
  std::string Format;
  lang::List Ranges;
  std::string TimeZone;
};
DESCRIBE_RECORD(ESDateRangeAggregation, NO_BASES,
  (Field,    R"(json:"field")"),
  (Format,   R"(json:"format,omitempty")"),
  (Ranges,   R"(json:"ranges")"),
  (TimeZone, R"(json:"time_zone,omitempty")"));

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
DESCRIBE_RECORD(ESAggregation, NO_BASES,
  (Terms,                   R"(json:"terms,omitempty")"),
  (DateHistogram,           R"(json:"date_histogram,omitempty")"),
  (Avg,                     R"(json:"avg,omitempty")"),
  (Sum,                     R"(json:"sum,omitempty")"),
  (Min,                     R"(json:"min,omitempty")"),
  (Max,                     R"(json:"max,omitempty")"),
  (Cardinality,             R"(json:"cardinality,omitempty")"),
  (Percentiles,             R"(json:"percentiles,omitempty")"),
  (Aggs,                    R"(json:"aggs,omitempty")"),
  (ValueCount,              R"(json:"value_count,omitempty")"),
  (MedianAbsoluteDeviation, R"(json:"median_absolute_deviation,omitempty")"),
  (Derivative,              R"(json:"derivative,omitempty")"),
  (Filter,                  R"(json:"filter,omitempty")"),
  (TopHits,                 R"(json:"top_hits,omitempty")"),
  (SumBucket,               R"(json:"sum_bucket,omitempty")"),
  (DateRange,               R"(json:"date_range,omitempty")"));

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
