/*
 * Feeds FilterSearchBody two tables of bodies, one that must pass and one that must be refused,
 * and compares the exact output or error text. Since written text is compared and not parsed JSON,
 * the expected bodies have their keys in byte order, nested objects included, whatever order the
 * input used.
 */
#include "modules/common/search_body.h"

#include <gtest/gtest.h>

namespace modules::common {
namespace {

TEST(FilterSearchBody, KeepsOnlyTheSelectingMembers) {
  // The row of dropped members sends eight and gets only "size" back. The permitted aggregation
  // uses min_doc_count 1, right next to the refused 0, and nests a "max" so that the check also
  // has to pass a second level.
  struct {
    const char* name;
    const char* body;
    const char* want;
  } rows[] = {
      {"empty", "", ""},
      {"blank", " \n\t", ""},
      {"empty object", "{}", "{}"},
      {"query and paging",
       R"({"query":{"match":{"a":1}},"from":5,"size":3,"sort":[{"created":"desc"}],"track_total_hits":true})",
       R"({"from":5,"query":{"match":{"a":1}},"size":3,"sort":[{"created":"desc"}],"track_total_hits":true})"},
      {"highlight, source and collapse",
       R"({"highlight":{"fields":{"t":{}}},"_source":["t"],"collapse":{"field":"f"}})",
       R"({"_source":["t"],"collapse":{"field":"f"},"highlight":{"fields":{"t":{}}}})"},
      {"other members dropped",
       R"({"suggest":{"s":{}},"knn":{"field":"v"},"rescore":{},"script_fields":{"x":{}},)"
       R"("runtime_mappings":{"r":{}},"post_filter":{},"stored_fields":["*"],"size":1})",
       R"({"size":1})"},
      {"permitted aggregations",
       R"({"aggs":{"by_type":{"terms":{"field":"type","min_doc_count":1},"aggs":{"m":{"max":{"field":"n"}}}}}})",
       R"({"aggs":{"by_type":{"aggs":{"m":{"max":{"field":"n"}}},"terms":{"field":"type","min_doc_count":1}}}})"},
      {"aggregations spelled out",
       R"({"aggregations":{"c":{"cardinality":{"field":"id"}}}})",
       R"({"aggregations":{"c":{"cardinality":{"field":"id"}}}})"},
  };
  for (const auto& r : rows) {
    auto got = FilterSearchBody(r.body);
    // Stops the test at a refused body, because the next line reads the result's value.
    ASSERT_TRUE(got.has_value()) << r.name << ": " << got.error().Error();
    EXPECT_EQ(*got, r.want) << r.name;
  }
}

TEST(FilterSearchBody, RefusesAggregationsThatSeeOutsideTheFilters) {
  // Zero appears as 0, 0.0 and "0", all of which must be caught. In the nested rows the error
  // names the inner aggregation, such as [inner] and not [outer]. The "deep" row puts
  // "aggregations" under "aggs", so a check that followed one spelling only would miss it.
  struct {
    const char* name;
    const char* body;
    const char* want;
  } rows[] = {
      {"global", R"({"aggs":{"all":{"global":{}}}})", "aggregation [all] is not allowed"},
      {"global spelled aggregations", R"({"aggregations":{"g":{"global":{},"aggs":{}}}})",
       "aggregation [g] is not allowed"},
      {"terms min_doc_count 0", R"({"aggs":{"t":{"terms":{"field":"f","min_doc_count":0}}}})",
       "aggregation [t] is not allowed"},
      {"min_doc_count 0.0", R"({"aggs":{"t":{"terms":{"field":"f","min_doc_count":0.0}}}})",
       "aggregation [t] is not allowed"},
      {"min_doc_count as text", R"({"aggs":{"t":{"terms":{"field":"f","min_doc_count":"0"}}}})",
       "aggregation [t] is not allowed"},
      {"nested global", R"({"aggs":{"outer":{"terms":{"field":"f"},"aggs":{"inner":{"global":{}}}}}})",
       "aggregation [inner] is not allowed"},
      {"nested under aggregations",
       R"({"aggs":{"o":{"filter":{"term":{"a":1}},"aggregations":{"deep":{"terms":{"field":"x","min_doc_count":0}}}}}})",
       "aggregation [deep] is not allowed"},
      {"not an object", "[1,2]", "search body must be a JSON object"},
  };
  for (const auto& r : rows) {
    auto got = FilterSearchBody(r.body);
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_EQ(got.error().Error(), r.want) << r.name;
  }
  // Only the failure is checked here, as the error text is the decoder's own.
  EXPECT_FALSE(FilterSearchBody("{not json").has_value());
}

}  // namespace
}  // namespace modules::common
