/*
 * Pins the exact JSON that the request and query records write, and what the reply records hold
 * once an engine reply is decoded into them. Data runs either from a record through Encode or
 * ToJSONString to a text compared character for character, or from a literal reply through
 * lang::json::Decode to fields and accessors such as GetTotal. The tests share no state, and the
 * request and reply tables build new records for each row. Decoding is checked with ASSERT, so a
 * failed decode ends the test before later lines rely on the record.
 */
#include "framework/core/elastic/search_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/elastic/cluster_records.h"
#include "framework/core/lang/json.h"

namespace framework::core::elastic {
namespace {

// Returns the error text in place of the JSON, so a failed encode shows its reason in the
// EXPECT_EQ mismatch instead of dereferencing a result that holds no value.
template <class T>
std::string Encode(const T& v) {
  auto out = lang::json::Encode(v);
  return out ? *out : "encode failed: " + out.error().Error();
}

// The wanted texts list their top-level keys in sorted order, whatever order the fields and body
// keys were set in. Zero and negative differ: From 0 is written, From -1 is not.
TEST(SearchRequest, ToJSONStringWritesSetFieldsAndKeepsBodyKeys) {
  struct Row {
    std::string name;
    int64_t from, size;
    bool slice, sort, query;
    std::string want;
  } rows[] = {
      {"zero from and size are written", 0, 0, false, false, false, R"({"from":0,"size":0})"},
      {"negative from is left out", -1, 10, false, false, false, R"({"size":10})"},
      {"a body key set beside the fields", 5, -1, true, false, false, R"({"from":5,"slice":{"id":1,"max":4}})"},
      {"sort entries in order", 0, 1, false, true, false,
       R"({"from":0,"size":1,"sort":[{"created":{"order":"desc"}},{"_score":{"order":"asc"}}]})"},
      {"query with must clauses", -1, -1, false, false, true,
       R"({"query":{"bool":{"must":[{"range":{"age":{"lt":30}}},{"terms":{"tag":["a","b"]}}]}}})"},
  };
  for (const Row& row : rows) {
    SearchRequest req;
    req.From = row.from;
    req.Size = row.size;
    if (row.slice) {
      // Both dotted keys share the parent "slice", so the second call must add to the object the
      // first one made: {"id":1,"max":4}.
      ASSERT_FALSE(req.Set("slice.id", 1)) << row.name;
      ASSERT_FALSE(req.Set("slice.max", 4)) << row.name;
    }
    if (row.sort) {
      req.AddSort("created", "desc");
      req.AddSort("_score", "asc");
    }
    if (row.query) {
      RangeQuery range;
      range.Gt("age", 10);
      range.Lt("age", 30);  // each bound replaces the whole range
      TermsQuery terms;
      terms.SetStringArray("tag", {"a", "", "b"});
      // Only the first clause uses emplace, which creates the Query. A second emplace would
      // replace it and lose the range clause, so the terms clause goes through the existing one.
      req.Query.emplace().Must(lang::FromRecord(range));
      req.Query->Must(lang::FromRecord(terms));
    }
    const std::string first = req.ToJSONString();
    EXPECT_EQ(first, row.want) << row.name;
    // ToJSONString writes the typed fields into the map kept in the request, so this guards
    // against a first call leaving something behind that changes the second.
    EXPECT_EQ(req.ToJSONString(), first) << row.name << ": a second call";
  }
}

// The error names the level that blocks the descent, "slice", and not the full key "slice.id".
TEST(SearchRequest, SetThroughANonMapFails) {
  SearchRequest req;
  ASSERT_FALSE(req.Set("slice", "x"));
  lang::error err = req.Set("slice.id", 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "key=slice: expected map but type is string");
}

TEST(QueryBuilders, QueryStringPrefixAndMatch) {
  QueryStringQuery qs = NewQueryString("title:x");
  qs.DefaultOperator("AND").Fields({"title", "body"});
  EXPECT_EQ(Encode(qs), R"({"query_string":{"default_operator":"AND","fields":["title","body"],"query":"title:x"}})");
  PrefixQuery p;
  // Set replaces the whole map, so the prefix for "a" is gone after the call for "b".
  p.Set("a", "x");
  p.Set("b", "y");
  EXPECT_EQ(Encode(p), R"({"prefix":{"b":"y"}})");
  MatchQuery m;
  EXPECT_EQ(Encode(m), "{}");
  m.Set("title", "<b>");
  EXPECT_EQ(Encode(m), R"({"match":{"title":"\u003cb\u003e"}})");
}

// The two GetTotal methods agree except on text: "15" gives -1 in the plain reply and 15 in the
// typed one. 9007199254740993 is 2^53 + 1, which a double cannot hold, so that row fails if the
// total ever passes through one. 1e30 lies outside int64_t and must give -1.
TEST(SearchResponse, GetTotalByKindOfTotal) {
  struct Row {
    std::string name;
    std::string reply;
    int64_t plain, typed;  // GetTotal of SearchResponse and of SearchResponseWithMeta
  } rows[] = {
      {"number before engine 7", R"({"hits":{"total":42}})", 42, 42},
      {"object from engine 7", R"({"hits":{"total":{"value":7,"relation":"gte"}}})", 7, 7},
      {"object without value", R"({"hits":{"total":{"relation":"eq"}}})", -1, -1},
      {"no total", R"({"hits":{}})", -1, -1},
      {"fraction cut toward zero", R"({"hits":{"total":3.9}})", 3, 3},
      {"text", R"({"hits":{"total":"15"}})", -1, 15},
      {"text that is no number", R"({"hits":{"total":"abc"}})", -1, -1},
      {"beyond 2^53 exact", R"({"hits":{"total":9007199254740993}})", 9007199254740993, 9007199254740993},
      {"beyond int64", R"({"hits":{"total":1e30}})", -1, -1},
  };
  for (const Row& row : rows) {
    SearchResponse plain;
    ASSERT_FALSE(lang::json::Decode(row.reply, plain)) << row.name;
    EXPECT_EQ(plain.GetTotal(), row.plain) << row.name;
    SearchResponseWithMeta<lang::Map> typed;
    ASSERT_FALSE(lang::json::Decode(row.reply, typed)) << row.name;
    EXPECT_EQ(typed.GetTotal(), row.typed) << row.name;
  }
}

TEST(ResponseBase, EngineErrorDecodesIntoEveryEmbeddingRecord) {
  const std::string reply =
      R"({"error":{"root_cause":[{"type":"index_not_found_exception","reason":"no such index [x]"}],)"
      R"("type":"index_not_found_exception","reason":"no such index [x]"},"status":404})";
  SearchResponse search;
  ASSERT_FALSE(lang::json::Decode(reply, search));
  ASSERT_TRUE(search.Error);
  EXPECT_EQ(search.Error->Reason, "no such index [x]");
  EXPECT_EQ(search.Status, 404);
  InsertResponse insert;
  ASSERT_FALSE(lang::json::Decode(reply, insert));
  EXPECT_EQ(insert.Error->RootCause.at(0).Type, "index_not_found_exception");
  ClusterState state;
  ASSERT_FALSE(lang::json::Decode(R"({"error":{"type":"security_exception"},"status":403})", state));
  EXPECT_EQ(state.Status, 403);
  EXPECT_EQ(state.StatusCode, 0);

  // The transport fields are never written; an absent error object is left out.
  search.RawResult = std::make_shared<util::http::Result>();
  // All three transport fields are set to non-default values, so the expected text below shows
  // that they are skipped and not merely empty.
  search.StatusCode = 500;
  search.ErrorObject = lang::NewError("boom");
  EXPECT_EQ(Encode(search), R"({"error":{"root_cause":[{"type":"index_not_found_exception","reason":)"
                            R"("no such index [x]"}],"type":"index_not_found_exception","reason":)"
                            R"("no such index [x]"},"status":404,"hits":{}})");
  EXPECT_EQ(Encode(SearchResponse{}), R"({"hits":{}})");
}

// Both ClusterHealth and its embedded InternalError have a Status. The key "status" fills the
// outer text, and the embedded number is reachable only by its qualified name and stays 0.
TEST(ResponseBase, ClusterHealthStatusTextWinsOverTheEmbeddedStatus) {
  ClusterHealth health;
  ASSERT_FALSE(lang::json::Decode(R"({"cluster_name":"c","status":"yellow","number_of_nodes":3})", health));
  EXPECT_EQ(health.Status, "yellow");
  EXPECT_EQ(health.InternalError::Status, 0);
  // An error reply's numeric status does not fit the text: the decoder says so.
  lang::error err = lang::json::Decode(R"({"error":{"type":"x"},"status":503})", health);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "json: cannot unmarshal number into Go struct field ClusterHealth.status of type string");
}

TEST(ResponseBase, ValuesByJsonPath) {
  ResponseBase r;
  EXPECT_EQ(r.GetIntByJsonPath("a").error().Error(), "nil body");
  // A default Result has an empty Body, which gives the same "nil body" as having no Result.
  r.RawResult = std::make_shared<util::http::Result>();
  EXPECT_EQ(r.GetStringByJsonPath("a").error().Error(), "nil body");
  r.RawResult->Body = R"({"a":{"n":12345678901234567,"s":"x\"y","b":true,"l":[{"k":1}],"f":1.5}})";
  EXPECT_EQ(*r.GetIntByJsonPath("a.n"), 12345678901234567);
  EXPECT_EQ(*r.GetIntByJsonPath("a.l.0.k"), 1);
  EXPECT_EQ(*r.GetStringByJsonPath("a.s"), "x\"y");
  EXPECT_TRUE(*r.GetBoolByJsonPath("a.b"));
  EXPECT_EQ(*r.GetBytesByJsonPath("a.l"), R"([{"k":1}])");
  // 1.5 is refused here, whereas GetTotal cuts a fraction toward zero.
  EXPECT_EQ(r.GetIntByJsonPath("a.f").error().Error(), "Value is not a number");
  EXPECT_EQ(r.GetIntByJsonPath("a.s").error().Error(), "Value is not a number");
  EXPECT_EQ(r.GetBoolByJsonPath("a.n").error().Error(), "Value is not a boolean");
  EXPECT_EQ(r.GetStringByJsonPath("a.missing").error().Error(), "Key path not found");
  EXPECT_EQ(r.GetIntByJsonPath("a.l.3.k").error().Error(), "Key path not found");
}

TEST(IndexDocument, StringFieldsFromSource) {
  IndexDocument doc;
  ASSERT_FALSE(lang::json::Decode(R"({"_id":"1","_source":{"title":"t","n":3,"alt":"a"}})", doc));
  EXPECT_EQ(doc.GetStringFieldFromSource("title", "d"), "t");
  EXPECT_EQ(doc.GetStringFieldFromSource("n", "d"), "d");
  // The order of the keys decides: "missing" is absent and "n" is a number, so "alt" wins before
  // "title" is looked at.
  EXPECT_EQ(doc.TryGetStringFieldFromSource({"missing", "n", "alt", "title"}, "d"), "a");
  EXPECT_EQ(doc.TryGetStringFieldFromSource({"n"}, "d"), "d");
}

// For "." the leading dot is replaced first, giving "_", and no trailing dot is left to replace,
// so the result is not "__".
TEST(IndexNames, RemoveDotFromIndexName) {
  struct Row {
    std::string name, replacement, want;
  } rows[] = {
      {".kibana.", "_", "_kibana_"},  {".security", "dot-", "dot-security"},
      {"logs.2024", "_", "logs.2024"}, {"logs.", "_", "logs_"},
      {".", "_", "_"},                 {"", "_", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(RemoveDotFromIndexName(row.name, row.replacement), row.want) << row.name;
}

// The input has its keys in the record's order and omits the empty ones, so the encoded text can
// be compared with it directly.
TEST(IndexDocument, RoundTripKeepsDigitsAndLeavesEmptyKeysOut) {
  const std::string in = R"({"_index":"i","_id":"9007199254740993","_score":1.5,"_source":{"big":9007199254740993}})";
  IndexDocument doc;
  ASSERT_FALSE(lang::json::Decode(in, doc));
  EXPECT_EQ(Encode(doc), in);
}

}  // namespace
}  // namespace framework::core::elastic
