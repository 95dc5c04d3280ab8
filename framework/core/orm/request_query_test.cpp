/*
 * Checks the reading of search arguments at two levels: the parsing and merging functions on their
 * own, and whole builders made from a FakeRequest that holds arguments and a body in memory. Leaf
 * clauses are compared as one line of text with operator, field, value and Go type, so a changed
 * value type shows up like a changed value.
 */
#include "framework/core/orm/request_query.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "framework/core/lang/format.h"

namespace framework::core::orm {
namespace {

// A request of URL arguments (in order) and an optional body.
class FakeRequest : public RequestView {
 public:
  // Repeated names collect in one list in the order given: {"size", "3"}, {"size", "9"} gives size
  // the values 3 and 9.
  FakeRequest(std::initializer_list<std::pair<std::string, std::string>> args, std::string body = "") : body_(body) {
    for (const auto& [k, v] : args) args_[k].push_back(v);
  }
  const URLValues& QueryArgs() const override { return args_; }
  lang::Result<std::string> ReadBody() override {
    ++reads;
    // Fails on an empty body, as RequestView permits, so the tests without a body also check that
    // the parser goes on after this error.
    if (body_.empty()) return lang::Fail(lang::NewError("request body is nil"));
    return body_;
  }
  int reads = 0;

 private:
  URLValues args_;
  std::string body_;
};

// The type name separates the integer 10 from the text "10", which %v prints alike. Child clauses
// are not shown, so composite clauses need their lists checked separately.
std::string TypedLeaf(const ClauseRef& c) { return lang::Sprintf("%s %s %v %s", c->Operator, c->Field, c->Value, c->Value.GoType()); }

TEST(RequestQueryTest, FilterSyntax) {
  struct Row {
    const char* text;
    std::vector<std::string> defaults;
    std::string want;
  };
  // ">5" has its operator at position 0 and falls through to bare text. ">=10" fails for ">=" and
  // ">" in the same way, but "=" stands at position 1, so the field is ">". In the created row the
  // comparison is tried before the colon, which keeps 10:00 whole.
  const Row rows[] = {
      {"size>=10", {}, "range_gte size 10 int"},
      {" size <= 10 ", {}, "range_lte size 10 int"},
      {"n>1.5", {}, "range_gt n 1.5 string"},
      {"n<x", {}, "range_lt n x string"},
      {">5", {}, "match * >5 string"},
      {">=10", {}, "term > 10 int"},
      {"created>=2024-01-01T10:00", {}, "range_gte created 2024-01-01T10:00 string"},
      {"id:any(1, x ,true)", {}, "terms id [1 x true] []interface {}"},
      {"id:any()", {}, "terms id [] []interface {}"},
      {"enabled=true", {}, "term enabled true bool"},
      {"count:007", {}, "term count 7 int"},
      {"flag:F", {}, "term flag false bool"},
      {"url:http://x", {}, "term url http://x string"},
      {"exists(deleted)", {}, "exists deleted true bool"},
      {"apple", {"title", "body"}, "multi_match title,body apple string"},
      {"apple", {"title"}, "match title apple string"},
      {"  apple pie ", {}, "match * apple pie string"},
  };
  for (const Row& row : rows) {
    ClauseRef c = parseFilterToClause(row.defaults, row.text);
    ASSERT_TRUE(c->IsLeaf()) << row.text;
    EXPECT_EQ(TypedLeaf(c), row.want) << row.text;
  }
}

// A negated filter is a clause whose must-not list holds the positive one; the second text checks
// that the space after the sign is trimmed.
TEST(RequestQueryTest, NegatedFilters) {
  for (const char* text : {"-exists(deleted)", "! exists(deleted)"}) {
    ClauseRef c = parseFilterToClause({}, text);
    ASSERT_FALSE(c->IsLeaf()) << text;
    ASSERT_EQ(c->MustNotClauses.size(), 1u) << text;
    EXPECT_EQ(TypedLeaf(c->MustNotClauses[0]), "exists deleted true bool") << text;
  }
}

TEST(RequestQueryTest, Values) {
  struct Row {
    const char* text;
    lang::Value want;
  };
  // "1" and "0" stay integers although the bool words include them; the 20-digit number exceeds
  // int64 and comes back as text.
  const Row rows[] = {{"42", lang::Value::Int(42)}, {"-7", lang::Value::Int(-7)}, {"+3", lang::Value::Int(3)},
                      {"1", lang::Value::Int(1)},   {"0", lang::Value::Int(0)},   {"t", true},
                      {"True", true},               {"FALSE", false},           {"yes", "yes"},
                      {"1.5", "1.5"},               {"99999999999999999999", "99999999999999999999"},
                      {"", ""}};
  for (const Row& row : rows) {
    lang::Value got = parseValue(row.text);
    EXPECT_EQ(got, row.want) << row.text;
    // Checked besides the value, so the test does not depend on how Value equates different kinds.
    EXPECT_EQ(got.kind(), row.want.kind()) << row.text;
  }
}

TEST(RequestQueryTest, RepeatedFiltersMergeUnlessAnd) {
  // Three filters on two fields: the status pair becomes one terms clause, and the lone kind
  // filter stays a term.
  FakeRequest req({{"filter", "status:active"}, {"filter", "status:closed"}, {"filter", "kind:a"}});
  auto qb = NewQueryBuilderFromRequest(req);
  ASSERT_TRUE(qb);
  const ClauseList& must = qb->Root()->MustClauses;
  ASSERT_EQ(must.size(), 2u);
  EXPECT_EQ(TypedLeaf(must[0]), "terms status [active closed] []interface {}");
  EXPECT_EQ(TypedLeaf(must[1]), "term kind a string");
  // The values come from the filters as parsed, not from the merged clause.
  EXPECT_EQ(qb->GetFilterValues("status"), (lang::List{"active", "closed"}));

  // Lower-case "and" must work too, since the parser raises it to upper case; both status filters
  // then stay separate.
  FakeRequest apart({{"filter", "status:active"}, {"filter", "status:closed"}, {"default_filter_operator", "and"}});
  auto qa = NewQueryBuilderFromRequest(apart);
  ASSERT_TRUE(qa);
  ASSERT_EQ(qa->Root()->MustClauses.size(), 2u);
  EXPECT_EQ(TypedLeaf(qa->Root()->MustClauses[0]), "term status active string");
  EXPECT_EQ(qa->DefaultFilterOperatorVal(), "AND");
}

TEST(RequestQueryTest, MergeKeepsOtherClausesFirstAndRecurses) {
  ClauseRef range = Range("n").Gt(1);
  ClauseRef negated = MustNotQuery(TermQuery("x", 1), TermQuery("x", 2));
  // a=1 and a=3 join, so five clauses become four: range and negated first, then a and b in order
  // of first appearance.
  ClauseList merged = mergeTermQueries({TermQuery("a", 1), range, negated, TermQuery("b", 2), TermQuery("a", 3)});
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0], range);
  EXPECT_EQ(merged[1], negated);
  EXPECT_EQ(TypedLeaf(merged[2]), "terms a [1 3] []interface {}");
  EXPECT_EQ(TypedLeaf(merged[3]), "term b 2 int");
  // The local negated clause was only passed in, yet its child list is now merged: the function
  // edits shared clauses in place.
  ASSERT_EQ(negated->MustNotClauses.size(), 1u);
  EXPECT_EQ(TypedLeaf(negated->MustNotClauses[0]), "terms x [1 2] []interface {}");
}

TEST(RequestQueryTest, FilterValuesIncludeNegatedAndTermsLists) {
  FakeRequest req({{"filter", "id:any(1,2)"}, {"filter", "-id:3"}, {"filter", "other:4"}});
  auto qb = NewQueryBuilderFromRequest(req);
  ASSERT_TRUE(qb);
  lang::List values = qb->GetFilterValues("id");
  ASSERT_EQ(values.size(), 2u);
  // The any-list counts as one value that is itself a list, so two filters on id give two entries,
  // not three.
  EXPECT_EQ(values[0], lang::Value(lang::List{lang::Value::Int(1), lang::Value::Int(2)}));
  EXPECT_EQ(values[1], lang::Value::Int(3));
}

TEST(RequestQueryTest, FilterTextIsDecodedOnceMore) {
  // FakeRequest hands over text as already decoded, so %20 here stands for an escape that survived
  // the first decoding.
  FakeRequest req({{"filter", "name:a%20b+c"}, {"filter", "pct:100%"}});
  auto qb = NewQueryBuilderFromRequest(req);
  ASSERT_TRUE(qb);
  ASSERT_EQ(qb->Filters().size(), 2u);
  EXPECT_EQ(TypedLeaf(qb->Filters()[0]), "term name a b+c string");
  EXPECT_EQ(TypedLeaf(qb->Filters()[1]), "term pct 100% string");  // malformed escape: used as it came
}

TEST(RequestQueryTest, ScalarArguments) {
  struct Row {
    const char* name;
    FakeRequest req;
    int fuzziness, from, size;
  };
  // Not const, since the builder function takes the request by non-const reference. A negative
  // from is passed on as given, while fuzziness outside 0 to 5 leaves the 0 of the defaults row.
  Row rows[] = {
      {"defaults", FakeRequest({}), 0, 0, 0},
      {"in range", FakeRequest({{"fuzziness", "5"}, {"from", "-5"}, {"size", "20"}}), 5, -5, 20},
      {"fuzziness above 5", FakeRequest({{"fuzziness", "7"}}), 0, 0, 0},
      {"negative fuzziness", FakeRequest({{"fuzziness", "-1"}}), 0, 0, 0},
      {"not numbers", FakeRequest({{"fuzziness", "x"}, {"from", "a"}, {"size", "1.5"}}), 0, 0, 0},
      {"first value counts", FakeRequest({{"size", "3"}, {"size", "9"}}), 0, 0, 3},
  };
  for (Row& row : rows) {
    auto qb = NewQueryBuilderFromRequest(row.req);
    ASSERT_TRUE(qb) << row.name;
    EXPECT_EQ(qb->FuzzinessVal(), row.fuzziness) << row.name;
    EXPECT_EQ(qb->FromVal(), row.from) << row.name;
    EXPECT_EQ(qb->SizeVal(), row.size) << row.name;
  }
}

TEST(RequestQueryTest, Sort) {
  // Covers the score default, a direction in capitals, an unknown direction and a leading space,
  // which stays in the field name.
  FakeRequest req({{"sort", "_score,name:DESC,age:up, x:asc"}});
  auto qb = NewQueryBuilderFromRequest(req);
  ASSERT_TRUE(qb);
  std::vector<std::string> got;
  for (const Sort& s : qb->Sorts()) got.push_back(s.String());
  EXPECT_EQ(got, (std::vector<std::string>{"_score:desc", "name:desc", "age:asc", " x:asc"}));
}

TEST(RequestQueryTest, DefaultFields) {
  struct Row {
    const char* name;
    FakeRequest req;
    std::vector<std::string> callers;
    std::vector<std::string> want_query, want_filter;
  };
  // The request's list replaces the caller's, and a list for one role beats both: in the per role
  // row the common "a" is used by neither role.
  Row rows[] = {
      {"caller's names", FakeRequest({}), {"title", "body"}, {"title", "body"}, {"title", "body"}},
      {"request overrides caller", FakeRequest({{"default_fields", "a,b"}}), {"title"}, {"a", "b"}, {"a", "b"}},
      {"per role", FakeRequest({{"default_fields", "a"}, {"default_query_fields", "q^2"}, {"default_filter_fields", "f"}}),
       {"title"}, {"q^2"}, {"f"}},
      {"entries untrimmed", FakeRequest({{"default_fields", "a, b"}}), {}, {"a", " b"}, {"a", " b"}},
      {"none", FakeRequest({}), {}, {}, {}},
  };
  for (Row& row : rows) {
    auto qb = NewQueryBuilderFromRequest(row.req, row.callers);
    ASSERT_TRUE(qb) << row.name;
    EXPECT_EQ(qb->DefaultQueryFieldsVal(), row.want_query) << row.name;
    EXPECT_EQ(qb->DefaultFilterFieldsVal(), row.want_filter) << row.name;
  }

  // A bare filter searches the default filter fields.
  FakeRequest bare({{"filter", "apple"}});
  auto qb = NewQueryBuilderFromRequest(bare, {"title", "body"});
  ASSERT_TRUE(qb);
  EXPECT_EQ(TypedLeaf(qb->Root()->MustClauses.at(0)), "multi_match title,body apple string");
}

TEST(RequestQueryTest, OtherArgumentsAndBody) {
  FakeRequest req({{"query", "apple"},
                   {"default_operator", "and"},
                   {"_source_includes", "a,b"},
                   {"_source_excludes", "c"},
                   {"agg[t][terms][field]", "type"}},
                  R"({"query":{"match_all":{}}})");
  auto qb = NewQueryBuilderFromRequest(req);
  ASSERT_TRUE(qb);
  EXPECT_EQ(qb->QueryVal(), "apple");
  // Kept as sent, unlike default_filter_operator, which is raised to upper case.
  EXPECT_EQ(qb->DefaultOperatorVal(), "and");
  EXPECT_EQ(qb->IncludesVal(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(qb->ExcludesVal(), (std::vector<std::string>{"c"}));
  ASSERT_EQ(qb->Aggs.size(), 1u);
  // The body is fetched during parsing even though the builder hides it until EnableBodyBytes.
  EXPECT_EQ(req.reads, 1);
  EXPECT_EQ(qb->RequestBodyBytesVal(), "");  // only once the handler enables it
  qb->EnableBodyBytes();
  EXPECT_EQ(qb->RequestBodyBytesVal(), R"({"query":{"match_all":{}}})");
}

TEST(RequestQueryTest, AggregationErrorGivesNoBuilder) {
  // Both arguments name aggregation m with different metrics, so parsing fails and the caller gets
  // that message instead of a builder.
  FakeRequest req({{"agg[m][avg][field]", "p"}, {"agg[m][sum][field]", "p"}});
  auto qb = NewQueryBuilderFromRequest(req);
  ASSERT_FALSE(qb);
  EXPECT_EQ(qb.error().Error(), "aggregation 'm' has multiple metric types");
}

}  // namespace
}  // namespace framework::core::orm
