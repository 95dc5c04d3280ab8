/*
 * Exercises the free-text clause generator, the builder that merges its clauses into the root, the
 * simplification of clause trees, the clause constructors and the printed forms. Most expectations
 * flatten clauses into short strings and compare whole lists; those strings leave out the
 * parameters, so slop, fuzziness and the semantic settings are read separately. Each test makes
 * its own builder or clauses, so the tests share no state and can run in any order.
 */
#include "framework/core/orm/query_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"

namespace framework::core::orm {
namespace {

// One leaf as "operator field value boost", for compact expectations.
std::string Leaf(const ClauseRef& c) {
  // %v prints a whole boost without decimals, so the expectations say 5 but 2.5.
  return lang::Sprintf("%s %s %v %v", c->Operator, c->Field, c->Value, c->Boost);
}

// Keeps the list's order, so a comparison also fails when the right clauses come in the wrong
// order.
std::vector<std::string> Leaves(const ClauseList& list) {
  std::vector<std::string> out;
  for (const ClauseRef& c : list) out.push_back(Leaf(c));
  return out;
}

// Levels 0 and 1 give the same single clause, and 4 and 5 give the same four leaves. What
// separates 4 from 5 is only in the parameters, checked after the loop.
TEST(FuzzinessTest, ClausesPerLevel) {
  struct Row {
    int level;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {0, {"match f q 1"}},
      {1, {"match f q 1"}},
      {2, {"match f q 5", "prefix f q 2"}},
      {3, {"match f q 5", "prefix f q 3", "match_phrase f q 2"}},
      {4, {"match f q 5", "prefix f q 3", "match_phrase f q 2", "fuzzy f q 1"}},
      {5, {"match f q 5", "prefix f q 3", "match_phrase f q 2", "fuzzy f q 1"}},
  };
  for (const Row& row : rows) {
    auto got = BuildFuzzinessQueryClauses("q", row.level, {"f"});
    ASSERT_TRUE(got) << row.level;
    EXPECT_EQ(Leaves(*got), row.want) << "level " << row.level;
  }
  // ASSERT_TRUE in the loop ends the test when a level gives an error, so the unchecked
  // dereferences from here on are reached only with results. Index 2 is the match_phrase clause
  // and index 3 the fuzzy one.
  auto l4 = *BuildFuzzinessQueryClauses("q", 4, {"f"});
  EXPECT_EQ(l4[2]->Parameters->Get("slop"), lang::Value(1));
  EXPECT_EQ(l4[3]->Parameters->Get("fuzziness"), lang::Value(1));
  auto l5 = *BuildFuzzinessQueryClauses("q", 5, {"f"});
  EXPECT_EQ(l5[2]->Parameters->Get("slop"), lang::Value(2));
  EXPECT_EQ(l5[3]->Parameters->Get("fuzziness"), lang::Value(2));
  // Slop thus runs 0, 1, 2 over levels 3, 4 and 5.
  EXPECT_EQ((*BuildFuzzinessQueryClauses("q", 3, {"f"}))[2]->Parameters->Get("slop"), lang::Value(0));

  // The nearest values outside each end of the range; 0 and 5 themselves pass above.
  for (int bad : {-1, 6}) {
    auto got = BuildFuzzinessQueryClauses("q", bad, {"f"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Error(), lang::Sprintf("invalid fuzziness value: %d, must be between 0 and 5", bad));
  }
}

TEST(FuzzinessTest, FieldsAndBoosts) {
  struct Row {
    const char* name;
    std::string query;
    std::vector<std::string> fields;
    std::vector<std::string> want;
  };
  // All rows run at level 2, whose base boosts are 5 for match and 2 for prefix. A field's factor
  // multiplies both: title^2 gives 10 and 4, body^0.5 gives 2.5 and 1. An unreadable factor counts
  // as 1, yet its suffix is still cut from the name. A field named in the query replaces the whole
  // default list, but with no text after the colon the query is searched as it stands.
  const Row rows[] = {
      {"boost factors", "apple", {"title^2", "body"},
       {"match title apple 10", "prefix title apple 4", "match body apple 5", "prefix body apple 2"}},
      {"bad factor", "apple", {"title^x", "body^0.5"},
       {"match title apple 5", "prefix title apple 2", "match body apple 2.5", "prefix body apple 1"}},
      {"own field", "title:apple", {"a", "b"}, {"match title apple 5", "prefix title apple 2"}},
      {"not a field name", "my title: apple", {"a"}, {"match a my title: apple 5", "prefix a my title: apple 2"}},
      {"url takes the scheme as field", "https://x.org", {"a"}, {"match https //x.org 5", "prefix https //x.org 2"}},
      {"empty text after colon", "title:", {"a"}, {"match a title: 5", "prefix a title: 2"}},
      {"no fields", "apple", {}, {}},
  };
  for (const Row& row : rows) {
    auto got = BuildFuzzinessQueryClauses(row.query, 2, row.fields);
    ASSERT_TRUE(got) << row.name;
    EXPECT_EQ(Leaves(*got), row.want) << row.name;
  }
}

TEST(FuzzinessTest, FieldNames) {
  struct Row {
    std::string text;
    bool want;
  };
  // Letters outside ASCII pass because the check works on code points; the lone byte \xff is not
  // valid UTF-8 and fails.
  const Row rows[] = {{"", true}, {"a.b-c_d9", true}, {"naïve", true}, {"名前", true},
                      {"a b", false}, {"a/b", false}, {"a:b", false}, {"\xff", false}};
  for (const Row& row : rows) EXPECT_EQ(isValidFieldName(row.text), row.want) << row.text;
  ParsedQuery p = parseQuery("  title :  apple pie ");
  EXPECT_EQ(p.field, "title");
  EXPECT_EQ(p.value, "apple pie");
  // The trimmed part before the colon still has a space inside, so it is no field name and the
  // colon stays in the value.
  p = parseQuery(" a b: c ");
  EXPECT_EQ(p.field, "");
  EXPECT_EQ(p.value, "a b: c");
}

TEST(QueryBuilderTest, BuildWithOwnFieldUsesOneShouldClause) {
  QueryBuilder qb = NewQuery();
  qb.Query("title:apple").Fuzziness(3).DefaultQueryField("a", "b");
  qb.Build();
  const ClauseRef& root = qb.Root();
  ASSERT_FALSE(root->IsLeaf());
  // Level 3 gives three clauses for the one field title; searching the defaults a and b instead
  // would have given six.
  EXPECT_EQ(Leaves(root->ShouldClauses),
            (std::vector<std::string>{"match title apple 5", "prefix title apple 3", "match_phrase title apple 2"}));
  EXPECT_EQ(root->NumOfClauses(), 3u);
}

TEST(QueryBuilderTest, SingleClauseBecomesTheRoot) {
  QueryBuilder qb = NewQuery();
  // The level is left at its default of 0, which yields one match clause with boost 1.
  qb.Query("apple").DefaultQueryField("title");
  qb.Build();
  EXPECT_EQ(Leaf(qb.Root()), "match title apple 1");
  qb.Build();  // the free-text clauses are added once
  EXPECT_EQ(Leaf(qb.Root()), "match title apple 1");
}

TEST(QueryBuilderTest, BuildPanicsOnBadFuzziness) {
  QueryBuilder qb = NewQuery();
  // The setter takes 6 without complaint; the error surfaces only in Build.
  qb.Query("apple").Fuzziness(6).DefaultQueryField("title");
  try {
    qb.Build();
    ADD_FAILURE() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "buildFuzzinessQuery failed: invalid fuzziness value: 6, must be between 0 and 5");
  }
}

TEST(QueryBuilderTest, SkipFuzzinessLeavesTheQueryOut) {
  QueryBuilder qb = NewQuery();
  qb.Query("apple").DefaultQueryField("title").Filter(TermQuery("a", 1));
  qb.SkipFuzziness();
  qb.Build();
  EXPECT_EQ(qb.Root()->MustClauses.size(), 0u);
  // A lone filter clause stays in its list under the boolean root, unlike the lone should clause
  // that becomes the root in SingleClauseBecomesTheRoot.
  EXPECT_EQ(qb.Root()->FilterClauses.size(), 1u);
}

TEST(SimplifyTest, Rules) {
  // A must list holding a clause whose only children are must clauses takes them.
  ClauseRef a = TermQuery("a", 1), b = TermQuery("b", 2), c = TermQuery("c", 3);
  ClauseRef root = BooleanQuery();
  root->MustClauses = {MustQuery(a, b), c};
  ClauseRef s = simplifyClause(root);
  EXPECT_EQ(s->MustClauses, (ClauseList{a, b, c}));

  // A must_not list keeps such a clause nested.
  ClauseRef negated = BooleanQuery();
  // Splicing here would flip the meaning: "not (neither a nor b)" matches records with a or b,
  // while a and b placed directly in the outer must_not would exclude them.
  negated->MustNotClauses = {MustNotQuery(a, b)};
  negated->FilterClauses = {c};
  s = simplifyClause(negated);
  ASSERT_EQ(s->MustNotClauses.size(), 1u);
  EXPECT_EQ(s->MustNotClauses[0]->MustNotClauses, (ClauseList{a, b}));

  // Mixed children are not spliced.
  ClauseRef mixed = MustQuery(a);
  // The filter b restricts without scoring, so the clause is more than a list of must children and
  // has to survive whole.
  mixed->FilterClauses = {b};
  ClauseRef holder = BooleanQuery();
  holder->MustClauses = {mixed, c};
  s = simplifyClause(holder);
  ASSERT_EQ(s->MustClauses.size(), 2u);
  EXPECT_EQ(s->MustClauses[0], mixed);

  // A single should child replaces its parent, parameters and boost dropped.
  QueryBuilder qb = NewQuery();
  qb.Should(a).MinimumShouldMatch(1);
  qb.Root()->SetBoost(3);
  qb.Build();
  EXPECT_EQ(qb.Root(), a);

  // Empty leaves and empty boolean clauses go; "exists" and "semantic" stay.
  ClauseRef e = ExistsQuery("x");
  // This clause carries its text in the parameters and has a null value, so a null value alone
  // must not mark a leaf as empty.
  ClauseRef sem = SemanticQuery("v", "text", 0, "");
  ClauseRef list_holder = BooleanQuery();
  // The must clause holding an empty boolean clause becomes empty only once its child is gone, so
  // emptiness has to be judged from the inside out. The null entry is dropped too.
  list_holder->FilterClauses = {newLeaf("", kMatch, lang::Value()), BooleanQuery(), MustQuery(BooleanQuery()), e, sem,
                                nullptr};
  list_holder->ShouldClauses = {b};
  s = simplifyClause(list_holder);
  EXPECT_EQ(s->FilterClauses, (ClauseList{e, sem}));

  // Leaves and null come back unchanged; hybrid operands are not simplified.
  EXPECT_EQ(simplifyClause(nullptr), nullptr);
  ClauseRef inner = MustQuery(a);
  ClauseRef hybrid = HybridQuery(inner, b);
  EXPECT_EQ(simplifyClause(hybrid), hybrid);
  // The operands sit in the hybrid clause's Value rather than in its clause lists; inner must keep
  // its own must list.
  EXPECT_EQ(HybridClauses(hybrid->Value), (ClauseList{inner, b}));
  EXPECT_EQ(inner->MustClauses, (ClauseList{a}));
}

TEST(ClauseTest, Constructors) {
  EXPECT_EQ(Leaf(MultiMatchQuery({"title", "body"}, "x")), "multi_match title,body x 0");
  EXPECT_EQ(Leaf(Range("n").Gte(10)), "range_gte n 10 0");
  EXPECT_EQ(Leaf(Range("n").Lt(1.5)), "range_lt n 1.5 0");
  EXPECT_EQ(Leaf(ExistsQuery("x")), "exists x true 0");
  // A vector of strings keeps its element type, while a mixed list becomes a list of untyped
  // values.
  ClauseRef terms = TermsQuery("tags", std::vector<std::string>{"a", "b"});
  EXPECT_EQ(terms->Value.GoType(), "[]string");
  EXPECT_EQ(TermsQuery("t", lang::List{1, "x"})->Value.GoType(), "[]interface {}");

  ClauseRef sem = SemanticQuery("vec", "hello", 5, "hybrid");
  EXPECT_TRUE(sem->Value.IsNull());
  EXPECT_EQ(sem->Parameters->Get("query_text"), lang::Value("hello"));
  EXPECT_EQ(sem->Parameters->Get("candidates"), lang::Value(5));
  EXPECT_EQ(sem->Parameters->Get("query_strategy"), lang::Value("hybrid"));
  // Zero candidates and an empty strategy are left out, so query_text is the only parameter.
  ClauseRef bare = SemanticQuery("vec", "hello", 0, "");
  EXPECT_EQ(bare->Parameters->Data.size(), 1u);

  EXPECT_EQ(BoolQuery("filter", {TermQuery("a", 1)})->FilterClauses.size(), 1u);
  // An unknown list name gives a clause without children, not an error.
  EXPECT_EQ(BoolQuery("nope", {TermQuery("a", 1)})->NumOfClauses(), 0u);
  EXPECT_EQ(BoolQuery("must", {})->NumOfClauses(), 0u);
  EXPECT_EQ(getClausesByType(nullptr, "must").size(), 0u);

  EXPECT_EQ(BoolTypeString("must_not"), "MustNot");
  EXPECT_EQ(BoolTypeString("x"), "UnknownBoolType");
  EXPECT_EQ((Sort{"name", "desc"}).String(), "name:desc");
}

TEST(QueryBuilderTest, TextForms) {
  QueryBuilder empty = NewQuery();
  EXPECT_EQ(empty.ToString(), "QueryBuilder:\nFrom: 0, Size: 0\nSort: none\nQuery:\n");

  QueryBuilder qb = NewQuery();
  qb.From(5).Size(10).Include("a", "b").Exclude("c").DefaultOperator("OR").DefaultQueryField("t^2", "b");
  qb.DefaultFilterField("f");
  qb.Collapse("url");
  qb.SortBy(Sort{"_score", "desc"}, Sort{"name", "asc"});
  qb.Filter(TermQuery("status", "on"));
  qb.Must(MustNotQuery(ExistsQuery("gone")));
  // Build has not run, so the tree prints as assembled, two more spaces per nesting level. The
  // default query fields appear twice, under two labels.
  EXPECT_EQ(qb.ToString(),
            "QueryBuilder:\n"
            "From: 5, Size: 10, Includes: a,b, Excludes: c, Default Operator: OR, Default Fields: t^2,b, "
            "Collapse Field: url, Default QueryFields: t^2,b, Default FilterFields: f\n"
            "Sort: _score:desc, name:asc\n"
            "Query:\n"
            "  Filter:\n"
            "    Query: {Field: status, Operator: term, Value: on, Parameters: <nil>}\n"
            "  Must:\n"
            "    MustNot:\n"
            "      Query: {Field: gone, Operator: exists, Value: true, Parameters: <nil>}\n");
  EXPECT_EQ(FuzzyQuery("f", "v", 2)->toString(), "{Field: f, Operator: fuzzy, Value: v, Parameters: map[fuzziness:2]}");
  // An empty boolean clause prints nothing, which is why the empty builder's text ends right after
  // "Query:".
  EXPECT_EQ(BooleanQuery()->toString(), "");
}

TEST(QueryBuilderTest, BodyBytes) {
  QueryBuilder qb = NewQuery();
  qb.SetRequestBodyBytes("{\"query\":{}}");
  // Storing a body does not expose it; it reads as empty until enabled.
  EXPECT_EQ(qb.RequestBodyBytesVal(), "");
  qb.EnableBodyBytes();
  EXPECT_EQ(qb.RequestBodyBytesVal(), "{\"query\":{}}");
  qb.DisableBodyBytes();
  qb.EnableBodyBytes();
  EXPECT_EQ(qb.RequestBodyBytesVal(), "");  // dropped when forbidden
}

}  // namespace
}  // namespace framework::core::orm
