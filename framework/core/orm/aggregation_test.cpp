/*
 * Runs URL arguments through the parser and inspects the resulting objects, or the exact error
 * text. The cases cover the kinds, nesting, input that yields nothing and input that fails. Two
 * further tests go below that level: one looks at the intermediate tree of maps, the other at the
 * nested and parameter operations of a record built by hand.
 */
#include "framework/core/orm/aggregation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace framework::core::orm {
namespace {

// A repeated key collects its values in the order given. Different keys are sorted by the map, so
// the order of the pairs does not matter.
URLValues Args(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  URLValues v;
  for (const auto& [k, val] : pairs) v[k].push_back(val);
  return v;
}

TEST(AggregationTest, BuildsKinds) {
  // "field" and "SIZE" differ in case from the members Field and Size, which exercises the lookup
  // regardless of case. The "5" must also arrive as an int.
  auto terms = ParseAggregationsFromQuery(Args({{"agg[by_type][terms][field]", "type"},
                                                {"agg[by_type][terms][SIZE]", "5"},
                                                {"agg[by_type][terms][Include]", "a.*"}}));
  ASSERT_TRUE(terms) << terms.error().Error();
  ASSERT_EQ(terms->size(), 1u);
  // The cast doubles as the check of the kind: it gives null when the parser built another record
  // type.
  auto* t = dynamic_cast<TermsAggregation*>(terms->at("by_type").get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Field, "type");
  EXPECT_EQ(t->Size, 5);
  EXPECT_EQ(t->Include, "a.*");

  auto pct = ParseAggregationsFromQuery(
      Args({{"agg[p][percentiles][field]", "latency"}, {"agg[p][percentiles][percents]", "50, 95,99"}}));
  ASSERT_TRUE(pct) << pct.error().Error();
  auto* p = dynamic_cast<PercentilesAggregation*>(pct->at("p").get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Field, "latency");
  EXPECT_EQ(p->Percents, (std::vector<double>{50, 95, 99}));

  // This record has no Type member, so the "type" argument matches no field and causes no error.
  auto hist = ParseAggregationsFromQuery(Args({{"agg[h][date_histogram][field]", "ts"},
                                               {"agg[h][date_histogram][timezone]", "+01:00"},
                                               {"agg[h][date_histogram][intervalfield]", "calendar_interval"},
                                               {"agg[h][date_histogram][type]", "ignored"}}));
  ASSERT_TRUE(hist) << hist.error().Error();
  auto* h = dynamic_cast<DateHistogramAggregation*>(hist->at("h").get());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->TimeZone, "+01:00");
  EXPECT_EQ(h->IntervalField, "calendar_interval");

  // Here a Type member does exist, and the argument must still not reach it.
  auto metric = ParseAggregationsFromQuery(Args({{"agg[m][max][field]", "price"}, {"agg[m][max][type]", "sum"}}));
  ASSERT_TRUE(metric);
  auto* m = dynamic_cast<MetricAggregation*>(metric->at("m").get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Type, "max");  // never read from the input
  EXPECT_EQ(m->Field, "price");
}

TEST(AggregationTest, NestedAggregations) {
  // "x" holds a body with the unknown key "median". It must vanish without failing its sibling "m"
  // or the parent.
  auto aggs = ParseAggregationsFromQuery(
      Args({{"agg[t][terms][field]", "a"}, {"agg[t][aggs][m][max][field]", "b"}, {"agg[t][aggs][x][median][field]", "c"}}));
  ASSERT_TRUE(aggs) << aggs.error().Error();
  const AggregationMap& nested = aggs->at("t")->GetNested();
  ASSERT_EQ(nested.size(), 1u);  // "median" names no kind: skipped
  auto* m = dynamic_cast<MetricAggregation*>(nested.at("m").get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Type, "max");
  EXPECT_EQ(m->Field, "b");
}

TEST(AggregationTest, NothingToBuild) {
  struct Row {
    const char* name;
    URLValues args;
  };
  // The rows stop at different steps. "aggs[...]" and the bare "agg" are dropped while the tree is
  // built, "query" fails the prefix test, and "median" gets as far as BuildOne, which returns
  // null. In each case the result is an empty map, not an error.
  const Row rows[] = {
      {"unknown metric", Args({{"agg[m][median][field]", "price"}})},
      {"other prefix", Args({{"aggs[t][terms][field]", "a"}})},
      {"bare agg", Args({{"agg", "x"}})},
      {"no aggregation arguments", Args({{"query", "x"}})},
  };
  for (const Row& row : rows) {
    auto aggs = ParseAggregationsFromQuery(row.args);
    ASSERT_TRUE(aggs) << row.name << ": " << aggs.error().Error();
    EXPECT_TRUE(aggs->empty()) << row.name;
  }
}

// Messages are compared whole, so they pin the wrapping added at each level as well as the
// innermost wording.
TEST(AggregationTest, Errors) {
  struct Row {
    const char* name;
    URLValues args;
    std::string want;
  };
  // The last row depends on sorted keys: the shorter key stores text at "terms", then the longer
  // one needs a map there. The decoding rows show a conversion that failed earlier, since the
  // complaint still quotes or names the original string.
  const Row rows[] = {
      {"multiple metrics", Args({{"agg[m][avg][field]", "price"}, {"agg[m][sum][field]", "price"}}),
       "aggregation 'm' has multiple metric types"},
      {"terms not a map", Args({{"agg[x][terms]", "type"}}), "invalid format for terms aggregation 'x'"},
      {"aggregation not a map", Args({{"agg[x]", "1"}}), "aggregation 'x' has invalid format"},
      {"metric not a map", Args({{"agg[x][min]", "1"}}), "invalid format for min aggregation 'x'"},
      {"terms size not a number", Args({{"agg[t][terms][size]", "many"}}),
       "failed to decode terms aggregation 't': 1 error(s) decoding:\n\n* 'Size' expected type 'int', got "
       "unconvertible type 'string', value: 'many'"},
      {"percents not numbers", Args({{"agg[p][percentiles][percents]", "50,x"}}),
       "failed to decode percentiles aggregation 'p': 1 error(s) decoding:\n\n* 'Percents': source data must be "
       "an array or slice, got string"},
      {"metric field not text", Args({{"agg[m][avg][field][x]", "1"}}),
       "failed to decode avg aggregation 'm': 1 error(s) decoding:\n\n* 'Field' expected type 'string', got "
       "unconvertible type 'map[string]interface {}', value: 'map[x:1]'"},
      {"nested failure", Args({{"agg[t][terms][field]", "a"}, {"agg[t][aggs][n]", "1"}}),
       "failed to build nested aggregations for 't': aggregation 'n' has invalid format"},
      {"structure conflict", Args({{"agg[a][terms]", "x"}, {"agg[a][terms][field]", "y"}}),
       "failed to parse URL values to nested map: structure conflict in key 'agg[a][terms][field]' at part 'terms'"},
  };
  for (const Row& row : rows) {
    auto aggs = ParseAggregationsFromQuery(row.args);
    ASSERT_FALSE(aggs) << row.name;
    EXPECT_EQ(aggs.error().Error(), row.want) << row.name;
  }
}

TEST(AggregationTest, NestedMapFromKeys) {
  // "%20" must turn into a space within the part, "junk" lies outside the brackets, and "[]" must
  // survive as an empty key.
  URLValues args = Args({{"agg[a%20b][terms][field]", "f"}, {"agg[x]junk[y]", "2"}, {"agg[e][]", "3"}});
  // Two values under one argument, to show that the first becomes the leaf.
  args["agg[r][terms][field]"] = {"first", "second"};
  auto tree = parseToNestedMap(args);
  ASSERT_TRUE(tree) << tree.error().Error();
  // Wrapped in a Value so that the lookups can be chained with Find.
  const lang::Value root(*tree);
  EXPECT_EQ(root.Find("a b")->Find("terms")->Find("field")->AsString(), "f");  // parts are decoded
  EXPECT_EQ(root.Find("x")->Find("y")->AsString(), "2");  // text outside brackets skipped
  EXPECT_EQ(root.Find("e")->Find("")->AsString(), "3");   // an empty part is a key too
  EXPECT_EQ(root.Find("r")->Find("terms")->Find("field")->AsString(), "first");
}

TEST(AggregationTest, NestedAndParamsOperations) {
  TermsAggregation t;
  auto sub = std::make_shared<MetricAggregation>();
  EXPECT_TRUE(t.GetNested().empty());
  // Comparing addresses proves that AddNested returns the object itself, so calls can be chained.
  EXPECT_EQ(&t.AddNested("s", sub), &t);
  // Pointer equality: the sub-aggregation is shared, not cloned.
  EXPECT_EQ(t.GetNested().at("s"), sub);
  EXPECT_TRUE(t.GetParams().IsNil());
  t.SetParams(util::MapStr{{"size", 1}});
  EXPECT_EQ(t.GetParams().size(), 1u);
}

}  // namespace
}  // namespace framework::core::orm
