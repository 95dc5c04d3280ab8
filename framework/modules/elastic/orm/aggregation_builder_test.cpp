/*
 * Pins the exact JSON the engine receives for each kind of facade aggregation. Rows build an
 * aggregation with Make or Metric, Translated runs translateAggregation and encodes the outcome,
 * and whole strings are compared, so a renamed member, a changed order or an empty member that
 * starts to be written all fail. Nested aggregations get their own test because "aggs" has a fixed
 * place among the members. The last test goes through Build, which adds the name of the failing
 * aggregation to the cause.
 */
#include "framework/modules/elastic/orm/aggregation_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "framework/core/lang/json.h"

namespace framework::modules::elastic::orm {
namespace {

// The fill runs before the pointer is handed out, so a complete aggregation fits inside one table
// row. A has to be spelled at the call, since it cannot be deduced from a lambda passed as
// std::function.
template <class A>
std::shared_ptr<A> Make(const std::function<void(A&)>& fill) {
  auto a = std::make_shared<A>();
  fill(*a);
  return a;
}

std::shared_ptr<orm::MetricAggregation> Metric(std::string type, std::string field) {
  return Make<orm::MetricAggregation>([&](orm::MetricAggregation& m) {
    m.Type = std::move(type);
    m.Field = std::move(field);
  });
}

// Folds success and failure into one string so that both sorts of row share one comparison. An
// encoded aggregation starts with a brace, so it cannot be mistaken for text starting with "error:
// ".
std::string Translated(const std::shared_ptr<orm::Aggregation>& agg) {
  lang::Result<ESAggregation> out = translateAggregation(*agg);
  if (!out) return "error: " + out.error().Error();
  return *lang::json::Encode(*out);
}

// A kind the translator has no case for. Its type name is part of the expected error text, so
// renaming it breaks the last row.
struct CustomAggregation : orm::baseAggregation {};

TEST(AggreationBuilderTest, EachKindAndItsEngineMember) {
  struct {
    const char* name;
    std::shared_ptr<orm::Aggregation> agg;
    std::string want;
  } rows[] = {
      {"terms without size or include", Make<orm::TermsAggregation>([](auto& t) { t.Field = "category"; }),
       R"({"terms":{"field":"category"}})"},
      {"terms with all settings", Make<orm::TermsAggregation>([](auto& t) {
         t.Field = "tags";
         t.Include = "a.*";
         t.Size = 5;
       }),
       R"({"terms":{"field":"tags","include":"a.*","size":5}})"},
      {"avg", Metric("avg", "size"), R"({"avg":{"field":"size"}})"},
      {"cardinality", Metric("cardinality", "owner"), R"({"cardinality":{"field":"owner"}})"},
      {"count is value_count", Metric("count", "id"), R"({"value_count":{"field":"id"}})"},
      {"median_absolute_deviation", Metric("median_absolute_deviation", "t"),
       R"({"median_absolute_deviation":{"field":"t"}})"},
      {"top_hits without parameters has no members", Metric("top_hits", ""), "{}"},
      {"top_hits takes the parameters", Make<orm::MetricAggregation>([](auto& m) {
         // The map given to SetParams is written whole under "top_hits". The row above sets none
         // and gets "{}", without even the "top_hits" key.
         m.Type = "top_hits";
         m.SetParams(util::MapStr{{"size", 1}});
       }),
       R"({"top_hits":{"size":1}})"},
      {"unknown metric type", Metric("median", "x"), "error: unsupported metric aggregation type: median"},
      {"date histogram, calendar interval", Make<orm::DateHistogramAggregation>([](auto& h) {
         // IntervalField chooses the engine member that receives Interval: here "1d" is written
         // under "calendar_interval".
         h.Field = "created";
         h.Interval = "1d";
         h.IntervalField = "calendar_interval";
       }),
       R"({"date_histogram":{"field":"created","calendar_interval":"1d"}})"},
      {"date histogram, fixed interval with zone", Make<orm::DateHistogramAggregation>([](auto& h) {
         h.Field = "created";
         h.Interval = "30m";
         h.IntervalField = "fixed_interval";
         h.TimeZone = "+08:00";
         h.Format = "yyyy";
       }),
       R"({"date_histogram":{"field":"created","fixed_interval":"30m","format":"yyyy","time_zone":"+08:00"}})"},
      {"date histogram, any other interval field", Make<orm::DateHistogramAggregation>([](auto& h) {
         // "other" is neither of the two known names, so "week" goes under plain "interval" and
         // "other" itself is not written.
         h.Field = "created";
         h.Interval = "week";
         h.IntervalField = "other";
       }),
       R"({"date_histogram":{"field":"created","interval":"week"}})"},
      {"percentiles", Make<orm::PercentilesAggregation>([](auto& p) {
         p.Field = "latency";
         p.Percents = {50, 99.9};
       }),
       R"({"percentiles":{"field":"latency","percents":[50,99.9]}})"},
      {"filter is its query itself", Make<orm::FilterAggregation>([](auto& f) {
         // The query map sits directly under "filter", with no "query" level in between.
         f.Query = lang::Map{{"term", lang::Value(lang::Map{{"type", "pdf"}})}};
       }),
       R"({"filter":{"term":{"type":"pdf"}}})"},
      {"an empty filter query still makes a filter", Make<orm::FilterAggregation>([](auto&) {}),
       R"({"filter":{}})"},
      {"date range", Make<orm::DateRangeAggregation>([](auto& r) {
         r.Field = "created";
         r.Ranges = {lang::Value(lang::Map{{"to", "now"}})};
       }),
       R"({"date_range":{"field":"created","ranges":[{"to":"now"}]}})"},
      {"derivative", Make<orm::DerivativeAggregation>([](auto& d) { d.BucketsPath = "sales"; }),
       R"({"derivative":{"buckets_path":"sales"}})"},
      {"pipeline is sum_bucket whatever its type", Make<orm::PipelineAggregation>([](auto& p) {
         // The given type "avg_bucket" has no effect on the output, and the dotted path "m.s" is
         // passed on unchanged.
         p.Type = "avg_bucket";
         p.BucketsPath = "m.s";
       }),
       R"({"sum_bucket":{"buckets_path":"m.s"}})"},
      {"unknown kind", std::make_shared<CustomAggregation>(),
       "error: unsupported aggregation type: *orm.CustomAggregation"},
  };
  // EXPECT_EQ lets the remaining rows run after a failure, and the row name says which one failed.
  for (const auto& row : rows) EXPECT_EQ(Translated(row.agg), row.want) << row.name;
}

TEST(AggreationBuilderTest, NestedAggregationsKeepTheMemberOrder) {
  auto terms = Make<orm::TermsAggregation>([](auto& t) { t.Field = "category"; });
  terms->AddNested("x", Metric("avg", "size"));
  EXPECT_EQ(Translated(terms), R"({"terms":{"field":"category"},"aggs":{"x":{"avg":{"field":"size"}}}})");

  // "aggs" sits between "percentiles" and "value_count".
  auto count = Metric("count", "id");
  // Percents is left empty, and the expected text still holds "percents":[]; the unset include and
  // size of a terms aggregation are dropped instead.
  count->AddNested("p", Make<orm::PercentilesAggregation>([](auto& p) { p.Field = "f"; }));
  EXPECT_EQ(Translated(count),
            R"({"aggs":{"p":{"percentiles":{"field":"f","percents":[]}}},"value_count":{"field":"id"}})");

  auto failing = Make<orm::TermsAggregation>([](auto& t) { t.Field = "a"; });
  // The outer terms aggregation is valid, so the error can only come from the nested one. The name
  // "deep" is not added to it; only Build adds a name, that of the top-level aggregation.
  failing->AddNested("deep", Metric("median", "x"));
  EXPECT_EQ(Translated(failing), "error: unsupported metric aggregation type: median")
      << "a nested error comes back unchanged";
}

TEST(AggreationBuilderTest, BuildNamesTheFailingAggregation) {
  // One good and one bad entry: the failure of "x" must discard the whole result, although "ok"
  // translates.
  orm::AggregationMap aggs{{"ok", Metric("sum", "size")}, {"x", Metric("median", "size")}};
  lang::Result<ESAggregations> built = NewAggreationBuilder().Build(aggs);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Error(), "failed to translate aggregation 'x': unsupported metric aggregation type: median");

  // The same map without "x" must now succeed, which shows that nothing else in it caused the
  // failure.
  aggs.erase("x");
  built = NewAggreationBuilder().Build(aggs);
  ASSERT_TRUE(built) << built.error().Error();
  EXPECT_EQ(*lang::json::Encode(*built), R"({"ok":{"sum":{"field":"size"}}})");
}

}  // namespace
}  // namespace framework::modules::elastic::orm
