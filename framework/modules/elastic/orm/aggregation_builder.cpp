/*
 * Translates the neutral aggregation tree into the request body structure of Elasticsearch. Build
 * walks the top-level map and hands each entry to translateAggregation, which finds the concrete
 * kind by dynamic cast, fills the matching member and calls itself for nested entries. The first
 * failure ends the whole translation, so callers get a complete tree or an error.
 * ESAggregationsValue then turns the result into a plain value through the record descriptions,
 * whose tags hold the key names.
 */
#include "framework/modules/elastic/orm/aggregation_builder.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "framework/core/lang/format.h"

namespace framework::modules::elastic::orm {

DESCRIBE_RECORD(ESTermsAggregation, NO_BASES,
  (Field,   R"(json:"field,omitempty")"),
  (Include, R"(json:"include,omitempty")"),
  (Size,    R"(json:"size,omitempty")"));

// Of the three interval fields translateAggregation sets one; the others stay empty and are
// dropped by omitempty.
DESCRIBE_RECORD(ESDateHistogramAggregation, NO_BASES,
  (Field,            R"(json:"field,omitempty")"),
  (CalendarInterval, R"(json:"calendar_interval,omitempty")"),
  (FixedInterval,    R"(json:"fixed_interval,omitempty")"),
  (Interval,         R"(json:"interval,omitempty")"),
  (Format,           R"(json:"format,omitempty")"),
  (TimeZone,         R"(json:"time_zone,omitempty")"));

// Shared by the single-field metrics, from avg to median_absolute_deviation; the key in the
// enclosing record tells them apart.
DESCRIBE_RECORD(ESFieldAggregation, NO_BASES, (Field, R"(json:"field")"));

DESCRIBE_RECORD(ESPercentilesAggregation, NO_BASES,
  (Field,    R"(json:"field")"),
  (Percents, R"(json:"percents")"));

// Used for both derivative and sum_bucket, whose bodies here consist of the path alone.
DESCRIBE_RECORD(ESBucketsPathAggregation, NO_BASES, (BucketsPath, R"(json:"buckets_path")"));

DESCRIBE_RECORD(ESDateRangeAggregation, NO_BASES,
  (Field,    R"(json:"field")"),
  (Format,   R"(json:"format,omitempty")"),
  (Ranges,   R"(json:"ranges")"),
  (TimeZone, R"(json:"time_zone,omitempty")"));

// One translated node fills one kind member, plus Aggs if it has nested entries. Omitempty keeps
// the unused kinds out of the body.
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

namespace {

// Go's %T of an aggregation kind this translator does not know: "*" and the
// type's innermost namespace and name ("*orm.CustomAggregation").
std::string KindTypeName(const orm::Aggregation& aggregation) {
  const char* mangled = typeid(aggregation).name();
  int status = 0;
  // The demangled text is allocated with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                    std::free);
  // If demangling fails, the raw type name still gives the error message something to show.
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // 23 is the length of "(anonymous namespace)::"; removing it lets the next named namespace be
  // used.
  for (size_t at; (at = name.find("(anonymous namespace)::")) != std::string::npos;) name.erase(at, 23);
  size_t last = name.rfind("::");
  if (last == std::string::npos) return "*" + name;
  size_t before = name.rfind("::", last == 0 ? 0 : last - 1);
  // For "x::orm::Custom" last is 6 and before is 1, so three characters from index 3 give "orm"
  // and the result is "*orm.Custom". With a single namespace there is no earlier "::" and the
  // whole prefix is taken.
  std::string pkg = before == std::string::npos || before >= last ? name.substr(0, last)
                                                                   : name.substr(before + 2, last - before - 2);
  return "*" + pkg + "." + name.substr(last + 2);
}

// Maps a metric type to its slot in out; null means an unknown type. The names match the output
// keys except "count", which goes to value_count. The pointer is valid as long as out is.
std::optional<ESFieldAggregation>* MetricMember(ESAggregation& out, const std::string& type) {
  if (type == "avg") return &out.Avg;
  if (type == "sum") return &out.Sum;
  if (type == "min") return &out.Min;
  if (type == "max") return &out.Max;
  if (type == "cardinality") return &out.Cardinality;
  if (type == "count") return &out.ValueCount;
  if (type == "median_absolute_deviation") return &out.MedianAbsoluteDeviation;
  return nullptr;
}

}  // namespace

AggreationBuilder NewAggreationBuilder() { return AggreationBuilder(); }

// An error names the top-level aggregation it occurred under, also if the cause lies in a nested
// one. A null entry is an error and is not skipped.
lang::Result<ESAggregations> AggreationBuilder::Build(const orm::AggregationMap& aggs) const {
  ESAggregations out;
  for (const auto& [name, agg] : aggs) {
    if (!agg) return lang::Fail(lang::Errorf("failed to translate aggregation '%s': %w", name,
                                             lang::NewError("unsupported aggregation type: <nil>")));
    lang::Result<ESAggregation> one = translateAggregation(*agg);
    if (!one) return lang::Fail(lang::Errorf("failed to translate aggregation '%s': %w", name, one.error()));
    out.emplace(name, std::move(*one));
  }
  return out;
}

// The first cast that matches decides the kind, so a new kind derived from one of these must be
// tested before its base.
lang::Result<ESAggregation> translateAggregation(const orm::Aggregation& aggregation) {
  ESAggregation out;
  if (const auto* m = dynamic_cast<const orm::MetricAggregation*>(&aggregation)) {
    // Handled ahead of MetricMember because top_hits takes its parameters as a whole instead of a
    // single field.
    if (m->Type == "top_hits") {
      out.TopHits = m->GetParams();
    } else if (std::optional<ESFieldAggregation>* member = MetricMember(out, m->Type)) {
      member->emplace(ESFieldAggregation{m->Field});
    } else {
      return lang::Fail(lang::Errorf("unsupported metric aggregation type: %s", m->Type));
    }
  } else if (const auto* p = dynamic_cast<const orm::PercentilesAggregation*>(&aggregation)) {
    out.Percentiles.emplace(ESPercentilesAggregation{p->Field, p->Percents});
  } else if (const auto* f = dynamic_cast<const orm::FilterAggregation*>(&aggregation)) {
    out.Filter = f->Query;
  } else if (const auto* r = dynamic_cast<const orm::DateRangeAggregation*>(&aggregation)) {
    out.DateRange.emplace(ESDateRangeAggregation{r->Field, r->Format, r->Ranges, r->TimeZone});
  } else if (const auto* d = dynamic_cast<const orm::DerivativeAggregation*>(&aggregation)) {
    out.Derivative.emplace(ESBucketsPathAggregation{d->BucketsPath});
  } else if (const auto* h = dynamic_cast<const orm::DateHistogramAggregation*>(&aggregation)) {
    ESDateHistogramAggregation body{h->Field, "", "", "", h->Format, h->TimeZone};
    // IntervalField selects the key: "fixed_interval" with "30s" gives fixed_interval: "30s".
    // Other texts, the empty one included, end up under the plain interval key.
    if (h->IntervalField == "fixed_interval") {
      body.FixedInterval = h->Interval;
    } else if (h->IntervalField == "calendar_interval") {
      body.CalendarInterval = h->Interval;
    } else {
      body.Interval = h->Interval;
    }
    out.DateHistogram.emplace(std::move(body));
  } else if (const auto* t = dynamic_cast<const orm::TermsAggregation*>(&aggregation)) {
    out.Terms.emplace(ESTermsAggregation{t->Field, t->Include, t->Size});
  } else if (const auto* pl = dynamic_cast<const orm::PipelineAggregation*>(&aggregation)) {
    out.SumBucket.emplace(ESBucketsPathAggregation{pl->BucketsPath});
  } else {
    return lang::Fail(lang::Errorf("unsupported aggregation type: %s", KindTypeName(aggregation)));
  }
  // Runs for whichever kind matched above. Nested errors are passed up unchanged, and Build adds
  // the top-level name once.
  for (const auto& [name, nested] : aggregation.GetNested()) {
    if (!nested) return lang::Fail(lang::NewError("unsupported aggregation type: <nil>"));
    lang::Result<ESAggregation> one = translateAggregation(*nested);
    if (!one) return lang::Fail(one.error());
    out.Aggs.emplace(name, std::move(*one));
  }
  return out;
}

// Goes through the type's own conversion, so the key names and omitempty rules of the descriptions
// above apply at each depth.
lang::Value ESAggregationsValue(const ESAggregations& aggs) {
  return lang::TypeOf<ESAggregations>().to_value(&aggs);
}

}  // namespace framework::modules::elastic::orm
