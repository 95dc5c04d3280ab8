#include "framework/modules/elastic/orm/query_dsl.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/modules/elastic/orm/json_text_test.h"

namespace framework::modules::elastic::orm {
namespace {

namespace errors = ::framework::core::errors;
namespace testing = ::framework::core::util::testing;

using testjson::Canon;
using testjson::JSON;

orm::ClauseRef WithParams(orm::ClauseRef c, std::initializer_list<std::pair<const char*, lang::Value>> params) {
  for (const auto& [k, v] : params) c->Parameter(k, v);
  return c;
}

TEST(QueryDSLTest, BuilderBodies) {
  struct {
    const char* name;
    std::function<void(orm::QueryBuilder&)> build;
    std::string want;
  } rows[] = {
      {"no clauses", [](auto&) {}, R"({"query":{"bool":{}}})"},
      {"free text at fuzziness 1",
       [](auto& qb) { qb.Query("apple").Fuzziness(1).DefaultQueryField("title"); },
       R"({"query":{"match":{"title":{"query":"apple","boost":1}}}})"},
      {"free text at fuzziness 2",
       [](auto& qb) { qb.Query("apple").Fuzziness(2).DefaultQueryField("title"); },
       R"({"query":{"bool":{"should":[{"match":{"title":{"query":"apple","boost":5}}},
                                       {"prefix":{"title":{"value":"apple","boost":2}}}]}}})"},
      {"free text at fuzziness 4",
       [](auto& qb) { qb.Query("apple").Fuzziness(4).DefaultQueryField("title"); },
       R"({"query":{"bool":{"should":[{"match":{"title":{"query":"apple","boost":5}}},
                                       {"prefix":{"title":{"value":"apple","boost":3}}},
                                       {"match_phrase":{"title":{"query":"apple","boost":2,"slop":1}}},
                                       {"fuzzy":{"title":{"value":"apple","fuzziness":1,"boost":1}}}]}}})"},
      {"a single leaf is the query itself", [](auto& qb) { qb.Must(orm::TermQuery("status", "active")); },
       R"({"query":{"term":{"status":{"value":"active"}}}})"},
      {"one filter stays a bool", [](auto& qb) { qb.Filter(orm::TermQuery("status", "active")); },
       R"({"query":{"bool":{"filter":[{"term":{"status":{"value":"active"}}}]}}})"},
      {"paging, collapse, source filters and sort",
       [](auto& qb) {
         qb.From(3).Size(7).Include("title", "size").Exclude("body").SortBy(std::vector<orm::Sort>{{"created", "desc"}, {"_score", "asc"}});
         qb.Collapse("url");
       },
       R"({"query":{"bool":{}},"from":3,"size":7,"collapse":{"field":"url"},
           "_source":{"includes":["title","size"],"excludes":["body"]},
           "sort":[{"created":{"order":"desc"}},{"_score":{"order":"asc"}}]})"},
      {"zero from and size write nothing, excludes alone", [](auto& qb) { qb.From(0).Size(0).Exclude("body"); },
       R"({"query":{"bool":{}},"_source":{"excludes":["body"]}})"},
  };
  for (const auto& row : rows) {
    orm::QueryBuilder qb = orm::NewQuery();
    row.build(qb);
    EXPECT_EQ(JSON(BuildQueryDSL(qb)), Canon(row.want)) << row.name;
  }
}

TEST(QueryDSLTest, AggregationsKeepTheirMemberOrder) {
  auto terms = std::make_shared<orm::TermsAggregation>();
  terms->Field = "category";
  auto avg = std::make_shared<orm::MetricAggregation>();
  avg->Type = "avg";
  avg->Field = "size";
  terms->AddNested("x", avg);
  orm::QueryBuilder qb = orm::NewQuery();
  qb.SetAggregations({{"by_category", terms}});
  EXPECT_EQ(JSON(BuildQueryDSL(qb)),
            R"({"aggs":{"by_category":{"terms":{"field":"category"},"aggs":{"x":{"avg":{"field":"size"}}}}},)"
            R"("query":{"bool":{}}})");
}

TEST(QueryDSLTest, LeafOperators) {
  auto boosted = [](orm::ClauseRef c, float boost) { return c->SetBoost(boost); };
  auto leaf = [](const char* field, std::string_view op, lang::Value value) {
    return orm::newLeaf(field, op, std::move(value));
  };
  struct {
    const char* name;
    orm::ClauseRef clause;
    std::string want;
  } rows[] = {
      {"term: a parameter boost wins over the clause's",
       WithParams(boosted(orm::TermQuery("t", "v"), 2), {{"boost", 3}}), R"({"term":{"t":{"value":"v","boost":3}}})"},
      {"fuzzy: the clause's boost wins over a parameter",
       WithParams(boosted(orm::FuzzyQuery("t", "v", 1), 2), {{"boost", 3}}),
       R"({"fuzzy":{"t":{"value":"v","fuzziness":1,"boost":2}}})"},
      {"terms", orm::TermsQuery("t", std::vector<std::string>{"a", "b"}), R"({"terms":{"t":["a","b"]}})"},
      {"in: terms without boost", boosted(leaf("t", orm::kIn, lang::Value(lang::List{1, 2})), 4),
       R"({"terms":{"t":[1,2]}})"},
      {"not_in", leaf("t", orm::kNotIn, lang::Value(lang::List{"x"})),
       R"({"bool":{"must_not":[{"terms":{"t":["x"]}}]}})"},
      {"match", boosted(orm::MatchQuery("title", "q"), 1.5), R"({"match":{"title":{"query":"q","boost":1.5}}})"},
      {"match_phrase with slop", orm::MatchPhraseQuery("title", "a b", 2),
       R"({"match_phrase":{"title":{"query":"a b","slop":2}}})"},
      {"prefix", orm::PrefixQuery("title", "ap"), R"({"prefix":{"title":{"value":"ap"}}})"},
      {"range_gt", orm::Range("n").Gt(1), R"({"range":{"n":{"gt":1}}})"},
      {"range_gte boosted", boosted(orm::Range("n").Gte(1), 2), R"({"range":{"n":{"gte":1,"boost":2}}})"},
      {"range_lt", orm::Range("n").Lt(1), R"({"range":{"n":{"lt":1}}})"},
      {"range_lte", orm::Range("n").Lte("now"), R"({"range":{"n":{"lte":"now"}}})"},
      {"multi_match splits its fields", boosted(orm::MultiMatchQuery({"title", "content"}, "q"), 2),
       R"({"multi_match":{"query":"q","fields":["title","content"],"boost":2}})"},
      {"query_string never writes the boost",
       WithParams(boosted(leaf("a,b", orm::kQueryString, "x AND y"), 2), {{"default_operator", "AND"}}),
       R"({"query_string":{"query":"x AND y","fields":["a","b"],"default_operator":"AND"}})"},
      {"wildcard", leaf("name", orm::kWildcard, "a*"), R"({"wildcard":{"name":"a*"}})"},
      {"regexp", leaf("name", orm::kRegexp, "a.+"), R"({"regexp":{"name":"a.+"}})"},
      {"exists", orm::ExistsQuery("deleted"), R"({"exists":{"field":"deleted"}})"},
      {"semantic: the parameters, not the value", orm::SemanticQuery("embedding", "what", 50, "rrf"),
       R"({"semantic":{"embedding":{"query_text":"what","candidates":50,"query_strategy":"rrf"}}})"},
      {"nested: the inner clause translated, not flattened",
       WithParams(leaf("", orm::kNested, orm::ClauseValue(orm::MustQuery(orm::MustQuery(orm::TermQuery("a.b", 1))))),
                  {{"path", "a"}}),
       R"({"nested":{"path":"a","query":{"bool":{"must":[{"bool":{"must":[{"term":{"a.b":{"value":1}}}]}}]}}}})"},
      {"hybrid: each query in order", orm::HybridQuery(orm::MatchQuery("t", "q"), orm::ExistsQuery("e")),
       R"({"hybrid":{"queries":[{"match":{"t":{"query":"q"}}},{"exists":{"field":"e"}}]}})"},
  };
  for (const auto& row : rows) EXPECT_EQ(JSON(buildLeafQuery(*row.clause)), Canon(row.want)) << row.name;
}

TEST(QueryDSLTest, TranslationFailuresPanic) {
  auto leaf = [](std::string_view op, lang::Value value) { return orm::newLeaf("f", op, std::move(value)); };
  struct {
    const char* name;
    std::function<void()> run;
    std::string want;
  } rows[] = {
      {"unknown operator", [&] { buildLeafQuery(*leaf("near", 1)); }, "unsupported operator: near"},
      {"nested value that is no clause", [&] { buildLeafQuery(*WithParams(leaf(orm::kNested, "x"), {{"path", "a"}})); },
       "nested query value must be *orm.Clause"},
      {"nested without a path", [&] { buildLeafQuery(*leaf(orm::kNested, orm::ClauseValue(orm::ExistsQuery("a")))); },
       "nested query requires the parameter path"},
      {"hybrid value that is no clause list", [&] { buildLeafQuery(*leaf(orm::kHybrid, lang::Value(lang::List{}))); },
       "hybrid query value must be []*orm.Clause"},
      {"a failing aggregation",
       [] {
         orm::QueryBuilder qb = orm::NewQuery();
         auto m = std::make_shared<orm::MetricAggregation>();
         m->Type = "median";
         qb.SetAggregations({{"x", m}});
         BuildQueryDSL(qb);
       },
       "failed to build aggregations: failed to translate aggregation 'x': unsupported metric aggregation type: median"},
  };
  for (const auto& row : rows) EXPECT_EQ(testing::PanicText(row.run), row.want) << row.name;
}

TEST(QueryDSLTest, CompoundClauses) {
  // A not_in under must_not lifts its terms instead of negating twice.
  orm::ClauseRef c = orm::MustNotQuery(orm::newLeaf("t", orm::kNotIn, lang::Value(lang::List{"x"})),
                                       orm::ExistsQuery("e"));
  EXPECT_EQ(JSON(clauseToDSL(c.get())), Canon(R"({"bool":{"must_not":[{"terms":{"t":["x"]}},{"exists":{"field":"e"}}]}})"));

  // Boost and parameters land in the bool body; a parameter replaces a member.
  orm::ClauseRef s = orm::ShouldQuery(orm::ExistsQuery("a"), orm::ExistsQuery("b"))->SetBoost(2);
  s->Parameter("minimum_should_match", 1);
  EXPECT_EQ(JSON(clauseToDSL(s.get())),
            Canon(R"({"bool":{"should":[{"exists":{"field":"a"}},{"exists":{"field":"b"}}],"boost":2,
                      "minimum_should_match":1}})"));
  EXPECT_TRUE(clauseToDSL(nullptr).IsNull());
  EXPECT_EQ(JSON(clauseToDSL(orm::BooleanQuery().get())), R"({"bool":{}})");
}

TEST(QueryDSLTest, FlattenBoolClauses) {
  struct {
    const char* name;
    std::string in;
    std::string want;
  } rows[] = {
      {"must in must", R"({"bool":{"must":[{"t":"A"},{"bool":{"must":[{"t":"B"},{"t":"C"}]}}]}})",
       R"({"bool":{"must":[{"t":"A"},{"t":"B"},{"t":"C"}]}})"},
      {"should in should", R"({"bool":{"should":[{"bool":{"should":[{"t":"B"}]}},{"t":"A"}]}})",
       R"({"bool":{"should":[{"t":"B"},{"t":"A"}]}})"},
      {"filter in filter, two levels deep",
       R"({"bool":{"filter":[{"bool":{"filter":[{"bool":{"filter":[{"t":"B"}]}}]}}]}})",
       R"({"bool":{"filter":[{"t":"B"}]}})"},
      {"a nested bool with minimum_should_match stays",
       R"({"bool":{"should":[{"bool":{"should":[{"t":"B"}],"minimum_should_match":1}}]}})",
       R"({"bool":{"should":[{"bool":{"should":[{"t":"B"}],"minimum_should_match":1}}]}})"},
      {"a nested bool of another kind stays", R"({"bool":{"must":[{"bool":{"should":[{"t":"B"}]}}]}})",
       R"({"bool":{"must":[{"bool":{"should":[{"t":"B"}]}}]}})"},
      {"must_not in must_not is never merged", R"({"bool":{"must_not":[{"bool":{"must_not":[{"t":"B"}]}}]}})",
       R"({"bool":{"must_not":[{"bool":{"must_not":[{"t":"B"}]}}]}})"},
      {"other members and non-object items are kept",
       R"({"bool":{"must":["x",{"t":"A"}],"boost":2,"filter":[]}})", R"({"bool":{"must":["x",{"t":"A"}],"boost":2}})"},
      {"no bool", R"({"term":{"a":1}})", R"({"term":{"a":1}})"},
  };
  for (const auto& row : rows) {
    lang::Result<lang::Value> in = lang::json::Parse(row.in);
    ASSERT_TRUE(in) << row.name;
    EXPECT_EQ(JSON(flattenBoolClauses(*in)), Canon(row.want)) << row.name;
  }
}

TEST(QueryDSLTest, OnTopOfACallersBody) {
  const std::string filter = R"({"term":{"owner":{"value":"u1"}}})";
  struct {
    const char* name;
    std::string body;
    std::string want;
  } rows[] = {
      {"the caller's query first, the builder's size wins", R"({"query":{"match":{"t":"q"}},"size":5})",
       R"({"query":{"bool":{"must":[{"match":{"t":"q"}},{"bool":{"filter":[)" + filter + R"(]}}]}},"size":20})"},
      {"other members of the caller stay", R"({"highlight":{"fields":{"t":{}}},"sort":["x"]})",
       R"({"query":{"bool":{"filter":[)" + filter + R"(]}},"size":20,"highlight":{"fields":{"t":{}}},"sort":["x"]})"},
      {"no JSON: an empty body", "not json", R"({"query":{"bool":{"filter":[)" + filter + R"(]}},"size":20})"},
      {"a query that is no object is replaced", R"({"query":"x"})",
       R"({"query":{"bool":{"filter":[)" + filter + R"(]}},"size":20})"},
      {"an aggregation merely named global", R"({"aggs":{"global":{"terms":{"field":"f"}}}})",
       R"({"query":{"bool":{"filter":[)" + filter + R"(]}},"size":20,"aggs":{"global":{"terms":{"field":"f"}}}})"},
  };
  for (const auto& row : rows) {
    orm::QueryBuilder qb = orm::NewQuery();
    qb.Size(20).Filter(orm::TermQuery("owner", "u1"));
    EXPECT_EQ(JSON(BuildQueryDSLOnTopOfDSL(qb, row.body)), Canon(row.want)) << row.name;
  }

  orm::QueryBuilder qb = orm::NewQuery();
  qb.SortBy(std::vector<orm::Sort>{{"created", "desc"}});
  EXPECT_EQ(JSON(BuildQueryDSLOnTopOfDSL(qb, R"({"sort":["x"],"from":9})")),
            Canon(R"({"query":{"bool":{}},"sort":[{"created":{"order":"desc"}}],"from":9})"))
      << "the builder's members replace the caller's";
}

// Members that would reach documents or terms around the query (where the
// owner and tenant filters live), or run the caller's scripts.
TEST(QueryDSLTest, OnTopOfRefusesMembersOutsideTheQuery) {
  struct {
    std::string body;
    std::string member;
  } rows[] = {
      {R"({"knn":{"field":"v","query_vector":[1],"k":1}})", "knn"},
      {R"({"suggest":{"s":{"text":"a","term":{"field":"title"}}}})", "suggest"},
      {R"({"retriever":{"standard":{}}})", "retriever"},
      {R"({"rank":{"rrf":{}}})", "rank"},
      {R"({"sub_searches":[]})", "sub_searches"},
      {R"({"script_fields":{"x":{"script":"1"}}})", "script_fields"},
      {R"({"runtime_mappings":{"x":{"type":"keyword"}}})", "runtime_mappings"},
      {R"({"aggs":{"all":{"global":{}}}})", "aggs.all.global"},
      {R"({"aggregations":{"t":{"terms":{"field":"f"},"aggs":{"deep":{"global":{},"aggs":{}}}}}})",
       "aggregations.t.aggs.deep.global"},
  };
  for (const auto& row : rows) {
    orm::QueryBuilder qb = orm::NewQuery();
    qb.Filter(orm::TermQuery("owner", "u1"));
    try {
      BuildQueryDSLOnTopOfDSL(qb, row.body);
      ADD_FAILURE() << row.member << " was accepted";
    } catch (const lang::Panic& p) {
      EXPECT_EQ(p.Text(), "not allowed in a request body: " + row.member);
      EXPECT_EQ(errors::HTTPCode(p.Error()), 400) << row.member;
    }
  }
}

TEST(QueryDSLTest, MergeQueries) {
  lang::Value a = lang::Value(lang::Map{{"a", 1}});
  lang::Value b = lang::Value(lang::Map{{"b", 2}});
  EXPECT_EQ(JSON(mergeQueries(a, lang::Value())), R"({"a":1})");
  EXPECT_EQ(JSON(mergeQueries(lang::Value(), b)), R"({"b":2})");
  EXPECT_EQ(JSON(mergeQueries(a, b)), R"({"bool":{"must":[{"a":1},{"b":2}]}})");
}

}  // namespace
}  // namespace framework::modules::elastic::orm
