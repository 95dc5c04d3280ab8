/*
 * Checks the index-level calls of the engine adapters in two directions: the request a call puts
 * on the wire, and what it makes of the engine's reply. Most tests are tables in which a row names
 * an engine version and carries either a closure or a canned reply; the loop builds the client,
 * clears the recorded traffic, queues the reply if there is one, runs the call and compares. The
 * recorder `wire` and the client factory `Engine` come from the fixture. A reply or failure has to
 * be queued before the call that is to receive it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "framework/core/lang/json.h"
#include "framework/core/util/json.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v8.h"
#include "framework/modules/elastic/adapter/elasticsearch/test_fixture.h"

namespace framework::modules::elastic::adapter::elasticsearch {
namespace {

using testing::AdapterTest;
using ::framework::core::util::testing::LogCapture;
using ::framework::core::util::testing::PanicText;
namespace log = ::framework::core::lang::log;

class IndicesTest : public AdapterTest {
 protected:
  // Text that is not a JSON object fails the test but still yields an empty map, so the caller can
  // go on. EXPECT is needed here because the ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  static lang::Map Parsed(const std::string& json) {
    auto v = lang::json::Parse(json);
    EXPECT_TRUE(v && v->IsMapLike()) << json;
    return v && v->IsMapLike() ? v->AsMap() : lang::Map{};
  }
};

using Op = std::function<void(ESAPIV0&)>;

// Ends in a comma so that it can be spliced in front of another member. It must stay above
// kMapping, which is built from it during static initialization, in order of definition.
const std::string kOptions = R"("index_prefixes":{},"index_phrases":"true",)";
// Holds the two options once in the middle of an object ("t") and once at its start ("u").
// Removing them has to take the right commas along in both places: "t" becomes
// {"type":"text","x":1} and "u" becomes {"y":2}.
const std::string kMapping = R"({"properties":{"t":{"type":"text",)" + kOptions + R"("x":1},"u":{)" + kOptions +
                             R"("y":2}}})";

// Queues no replies and ignores what the calls return; just the method, path and body sent are
// judged. Read rows in groups, since the same call is repeated on several engines to pin where the
// form changes, such as "/_flush/synced" on es7 against "/_flush" on es8.
TEST_F(IndicesTest, RequestForms) {
  // One mapping key that is a type name. The same settings go to es7, es8 and es6, and only es7 is
  // expected to add "include_type_name=true"; the es7 rows with "properties" or with two keys show
  // that the parameter depends on the shape of the mappings.
  const std::string typed = R"({"mappings":{"_doc":{}}})";
  struct {
    const char* name;
    const char* engine;
    // Takes the base class, so one table can drive each engine version and virtual dispatch picks
    // the override under test.
    Op op;
    std::string wantMethod, wantPath, wantBody;  // wantBody "-" = not checked
  } rows[] = {
      {"exists escapes a pattern", "es8", [](ESAPIV0& c) { c.IndexExists("logs*"); }, "GET", "/logs%2A", ""},
      {"create without settings has no body", "es8", [](ESAPIV0& c) { c.CreateIndex("a,b", {}); }, "PUT",
       "/a%2Cb", ""},
      {"create sends the settings and a newline", "es1",
       [](ESAPIV0& c) { c.CreateIndex("i", {{"settings", lang::Value(lang::Map{})}}); }, "PUT", "/i",
       "{\"settings\":{}}\n"},
      {"7.x create with one mapping type", "es7", [&](ESAPIV0& c) { c.CreateIndex("i", Parsed(typed)); }, "PUT",
       "/i?include_type_name=true", "-"},
      {"7.x create with properties", "es7",
       [](ESAPIV0& c) { c.CreateIndex("i", Parsed(R"({"mappings":{"properties":{}}})")); }, "PUT", "/i", "-"},
      {"7.x create with two mapping keys", "es7",
       [](ESAPIV0& c) { c.CreateIndex("i", Parsed(R"({"mappings":{"a":{},"b":{}}})")); }, "PUT", "/i", "-"},
      {"7.x create: a MapStr is no decoded type mapping", "es7",
       [](ESAPIV0& c) {
         // The content matches the `typed` row that does add the parameter, but the mappings are
         // held as a util::MapStr instead of a lang::Map. The plain "/i" expected here pins that
         // only the decoded form is inspected.
         c.CreateIndex("i", {{"mappings", lang::Value(util::MapStr{{"_doc", lang::Value(lang::Map{})}})}});
       },
       "PUT", "/i", "-"},
      {"8.x create never names types", "es8", [&](ESAPIV0& c) { c.CreateIndex("i", Parsed(typed)); }, "PUT", "/i",
       "-"},
      {"6.x create never names types", "es6", [&](ESAPIV0& c) { c.CreateIndex("i", Parsed(typed)); }, "PUT", "/i",
       "-"},
      {"delete", "es8", [](ESAPIV0& c) { c.DeleteIndex("i*"); }, "DELETE", "/i%2A", ""},
      {"refresh", "es8", [](ESAPIV0& c) { c.Refresh("a b"); }, "POST", "/a+b/_refresh", ""},
      {"forcemerge", "es8", [](ESAPIV0& c) { c.Forcemerge("i", 1); }, "POST", "/i/_forcemerge?max_num_segments=1",
       ""},
      {"base flush of all", "es7", [](ESAPIV0& c) { c.Flush(""); }, "POST", "/_flush/synced", ""},
      {"base flush keeps lists one segment", "es7", [](ESAPIV0& c) { c.Flush("a,b*"); }, "POST",
       "/a,b*/_flush/synced", ""},
      {"8.x flush of all", "es8", [](ESAPIV0& c) { c.Flush(""); }, "POST", "/_flush", ""},
      {"8.x flush: a slash cannot leave its segment", "es8", [](ESAPIV0& c) { c.Flush("a/b?c"); }, "POST",
       "/a%2Fb%3Fc/_flush", ""},
      {"settings with defaults", "es8", [](ESAPIV0& c) { c.GetIndexSettings("a,b"); }, "GET",
       "/a%2Cb/_settings?include_defaults", ""},
      {"update settings", "es8",
       [](ESAPIV0& c) { c.UpdateIndexSettings("i", {{"index", lang::Value(lang::Map{})}}); }, "PUT",
       "/i/_settings", "{\"index\":{}}\n"},
      {"mapping", "es8", [](ESAPIV0& c) { c.GetMapping(false, "a*"); }, "GET", "/a%2A/_mapping", ""},
      {"6.5 mapping update drops the new options", "es6.5", [](ESAPIV0& c) { c.UpdateMapping("i", "", kMapping); },
       "POST", "/i/doc/_mapping", R"({"properties":{"t":{"type":"text","x":1},"u":{"y":2}}})"},
      {"1.x mapping update under a given type", "es1", [](ESAPIV0& c) { c.UpdateMapping("i", "t/1", "{}"); },
       "POST", "/i/t%2F1/_mapping", "{}"},
      {"6.6 mapping update sends the body unchanged", "es6",
       [](ESAPIV0& c) { c.UpdateMapping("i", "", kMapping); }, "POST", "/i/doc/_mapping", kMapping},
      {"7.x mapping update ignores the type", "es7.0", [](ESAPIV0& c) { c.UpdateMapping("i", "t", kMapping); },
       "POST", "/i/_mapping", kMapping},
      {"base field caps from the mappings", "es1", [](ESAPIV0& c) { c.FieldCaps("a,b"); }, "GET",
       "/a%2Cb/_mappings", ""},
      {"5.4 field caps", "es5.4", [](ESAPIV0& c) { c.FieldCaps("a*"); }, "GET", "/a%2A/_field_caps?fields=*", ""},
      {"index stats", "es8", [](ESAPIV0& c) { c.GetIndexStats("i"); }, "GET", "/i/_stats", ""},
      {"base stats", "es7.0", [](ESAPIV0& c) { c.GetStats(); }, "GET", "/_stats?ignore_unavailable=true", ""},
      {"7.3 stats expand wildcards", "es7.3", [](ESAPIV0& c) { c.GetStats(); }, "GET",
       "/_stats?ignore_unavailable=true&expand_wildcards=all", ""},
      {"routing table keeps the name", "es8", [](ESAPIV0& c) { c.GetIndexRoutingTable("i*"); }, "GET",
       "/_cluster/state/routing_table/i*", ""},
      {"get index keeps patterns", "es8", [](ESAPIV0& c) { c.GetIndex("logs*,x"); }, "GET", "/logs*,x", ""},
      {"open", "es8", [](ESAPIV0& c) { c.Open("i*"); }, "POST", "/i%2A/_open", ""},
      {"close", "es8", [](ESAPIV0& c) { c.Close("i"); }, "POST", "/i/_close", ""},
  };
  for (const auto& row : rows) {
    auto client = Engine(row.engine);
    // Comes after the client is built, so that what ExpectSent looks at belongs to this row's call
    // and not to an earlier one.
    wire.Clear();
    row.op(*client);
    ExpectSent(row.name, row.wantMethod, row.wantPath, row.wantBody);
  }
}

// Pins which statuses each call treats as success, because there is no common rule: a 404 is a
// plain "false" for IndexExists and no error for DeleteIndex, yet an error for GetMapping, while
// Refresh and Open report no error even for 500 and 404. A change to shared status handling would
// show up here.
TEST_F(IndicesTest, StatusesThatCountAsSuccess) {
  std::string got;
  // Flattens an error to its text and no error to "", so an empty wantErr means the call must
  // succeed.
  auto errOf = [&](const lang::error& e) { got = e ? e.Error() : ""; };
  // Calls that decode the engine's error turn this into "x: no", its type and reason. Calls that
  // do not decode it report the raw body, which is why other rows use plain words such as "denied"
  // or "busy".
  const std::string refusal = R"({"error":{"type":"x","reason":"no"},"status":500})";
  struct {
    const char* name;
    const char* engine;
    int status;
    std::string reply;
    Op op;
    std::string wantErr;
  } rows[] = {
      {"exists: 200 true", "es8", 200, "{}", [&](ESAPIV0& c) { auto r = c.IndexExists("i"); errOf(r.err); EXPECT_TRUE(r.value); }, ""},
      {"exists: 404 false without error", "es8", 404, "{}",
       [&](ESAPIV0& c) { auto r = c.IndexExists("i"); errOf(r.err); EXPECT_FALSE(r.value); }, ""},
      {"exists: 500 is no missing index", "es8", 500, refusal,
       [&](ESAPIV0& c) { auto r = c.IndexExists("i"); errOf(r.err); EXPECT_FALSE(r.value); }, "x: no"},
      {"create refused", "es8", 400, "bad", [&](ESAPIV0& c) { errOf(c.CreateIndex("i", {})); }, "code:400,response:bad"},
      {"create: 201 is not the success the engine answers", "es8", 201, "x",
       [&](ESAPIV0& c) { errOf(c.CreateIndex("i", {})); }, "code:201,response:x"},
      {"delete of a missing index", "es8", 404, "gone", [&](ESAPIV0& c) { errOf(c.DeleteIndex("i")); }, ""},
      {"delete refused", "es8", 403, "denied", [&](ESAPIV0& c) { errOf(c.DeleteIndex("i")); }, "denied"},
      {"refresh does not judge", "es8", 500, "x", [&](ESAPIV0& c) { errOf(c.Refresh("i")); }, ""},
      {"flush refused", "es8", 409, "busy", [&](ESAPIV0& c) { errOf(c.Flush("i").err); }, "busy"},
      {"settings refused", "es8", 404, "missing", [&](ESAPIV0& c) { errOf(c.GetIndexSettings("i").err); }, "missing"},
      {"mapping refused", "es8", 404, refusal, [&](ESAPIV0& c) { errOf(c.GetMapping(false, "i").err); }, "x: no"},
      {"get index refused", "es8", 404, "missing", [&](ESAPIV0& c) { errOf(c.GetIndex("i").err); }, "missing"},
      {"base mapping update refused", "es6.5", 400, "bad",
       [&](ESAPIV0& c) {
         // On es6.5 a refusal gives the error alone and an empty value; the es6 row below gets the
         // same reply and expects the body in both places. Callers that read the value after an
         // error therefore see a difference between the versions.
         auto r = c.UpdateMapping("i", "", "{}");
         errOf(r.err);
         EXPECT_EQ(r.value, "");
       },
       "bad"},
      {"6.6 mapping update answers the refusal with its body", "es6", 400, "bad",
       [&](ESAPIV0& c) {
         auto r = c.UpdateMapping("i", "", "{}");
         errOf(r.err);
         EXPECT_EQ(r.value, "bad");
       },
       "bad"},
      {"7.x mapping update refused", "es7", 400, "bad", [&](ESAPIV0& c) { errOf(c.UpdateMapping("i", "", "{}").err); },
       "bad"},
      {"open answers the body whatever the status", "es8", 404, "nope",
       [&](ESAPIV0& c) {
         // Open hands back the body without an error even for a 404, so a caller has to read the
         // text to learn that the index was not opened.
         auto r = c.Open("i");
         errOf(r.err);
         EXPECT_EQ(r.value, "nope");
       },
       ""},
      {"5.4 field caps answers the engine's body", "es5.4", 404, "nope",
       [&](ESAPIV0& c) {
         // The 404 body comes back as if it were the field list, with no error; judging it is left
         // to the caller.
         auto r = c.FieldCaps("i");
         errOf(r.err);
         EXPECT_EQ(r.value, "nope");
       },
       ""},
  };
  for (const auto& row : rows) {
    auto client = Engine(row.engine);
    wire.Clear();
    wire.Reply(row.status, row.reply);
    // A marker no row expects. Without it, a closure that forgot to call errOf would be compared
    // with the error left by the row before it and could pass by accident.
    got = "<not called>";
    row.op(*client);
    EXPECT_EQ(got, row.wantErr) << row.name;
  }
}

// The calls split in two when the connection fails: IndexExists and UpdateMapping panic with the
// transport's text, while DeleteIndex and CreateIndex return it as their error. Callers of the
// first two get no error value to check in this case.
TEST_F(IndicesTest, TransportFailures) {
  auto client = Engine("es8");
  // A failure after the request was written is not retried, so one queued failure settles one
  // call. That is why each call below is preceded by its own Fail.
  wire.Fail("connection reset", /*written=*/true);
  EXPECT_EQ(PanicText([&] { client->IndexExists("i"); }), "connection reset");
  wire.Fail("connection reset", true);
  EXPECT_EQ(PanicText([&] { client->UpdateMapping("i", "", "{}"); }), "connection reset");
  wire.Fail("connection reset", true);
  EXPECT_EQ(client->DeleteIndex("i").Error(), "connection reset") << "a delete that may not have happened";
  wire.Fail("connection reset", true);
  EXPECT_EQ(client->CreateIndex("i", {}).Error(), "connection reset");
}

// The error text is looked for in steps: the "reason" of an error object, then an "error" that is
// itself a text, and otherwise the whole body. {"error":{"reason":""}} has nothing usable in the
// first two, so the body comes back unchanged and the refusal is still not lost.
TEST_F(IndicesTest, UpdateIndexSettingsReadsTheEnginesError) {
  struct {
    const char* name;
    int status;
    std::string reply;
    std::string wantErr;
  } rows[] = {
      {"acknowledged", 200, R"({"acknowledged":true})", ""},
      {"the reason of an error object", 400,
       R"({"error":{"root_cause":[],"type":"illegal_argument_exception","reason":"final setting"},"status":400})",
       "final setting"},
      // 1.x writes errors as one text; reading it as success would hide the refusal.
      {"an error in one text", 404, R"({"error":"IndexMissingException[[i] missing]","status":404})",
       "IndexMissingException[[i] missing]"},
      {"an empty reason falls back to the status", 400, R"({"error":{"reason":""}})", R"({"error":{"reason":""}})"},
      {"a refusal that is no JSON", 401, "Unauthorized", "Unauthorized"},
  };
  auto client = Engine("es1");
  for (const auto& row : rows) {
    wire.Clear();
    wire.Reply(row.status, row.reply);
    // The settings are the same for all rows; the outcome depends on the queued reply alone.
    lang::error err = client->UpdateIndexSettings("i", {{"index", lang::Value(lang::Map{})}});
    EXPECT_EQ(err ? err.Error() : "", row.wantErr) << row.name;
  }
}

// Covers the three parts of the answer: the index names, their count and the mappings by index.
// The reply lists "b" before "a" and the names come back as "a,b", so the order is sorted and not
// that of the reply.
TEST_F(IndicesTest, GetMappingNamesCountsAndWrapsEntries) {
  auto client = Engine("es7");
  wire.Reply(200, R"({"b":{"mappings":{"properties":{}}},"a":{"properties":{"x":{}}}})");
  auto r = client->GetMapping(true, "_all");
  ASSERT_FALSE(r.err) << r.err.Error();
  EXPECT_EQ(r.value.Indices, "a,b");
  EXPECT_EQ(r.value.Count, 2);
  EXPECT_EQ(util::MustToJSON(r.value.Mappings),
            R"({"a":{"mappings":{"properties":{"x":{}}}},"b":{"mappings":{"properties":{}}}})");

  // The reply holds a single entry named "a*", while Indices is expected as "a%2A": the names here
  // are made from the escaped argument and not read from the reply's keys. Count still comes to 1,
  // the number of entries.
  wire.Reply(200, R"({"a*":{"mappings":{}}})");
  r = client->GetMapping(false, "a*");
  EXPECT_EQ(r.value.Indices, "a%2A") << "other arguments come back escaped";
  EXPECT_EQ(r.value.Count, 1);

  // Valid JSON of the wrong shape. It has to be an error, since an empty result would look like a
  // cluster without mappings.
  wire.Reply(200, "[1]");
  EXPECT_TRUE(client->GetMapping(false, "a").err) << "an answer that is no object";
}

// The es1 client builds the field list itself from the mappings. A property without a type is
// walked into and its name becomes a prefix ("owner" and "id" give "owner.id"); one with a type is
// reported and not entered, so neither "owner.id.raw" nor "n.x" appears. In the last row "f" is
// long in index "a" and keyword in "b", and keyword stays; "c" adds no fields but is still listed
// among the indices.
TEST_F(IndicesTest, FieldCapsWalksTheMappings) {
  struct {
    const char* name;
    std::string answer;
    std::string want;
  } rows[] = {
      {"a property without a type holding a keyword", R"({"i":{"mappings":{"doc":{"properties":{
           "owner":{"properties":{"id":{"type":"keyword","fields":{"raw":{"type":"text"}}}}}}}}}})",
       R"({"fields":{"owner.id":{"keyword":{"aggregatable":true,"searchable":true,"type":"keyword"}}},"indices":["i"]})"},
      {"a nested property ends the walk", R"({"i":{"mappings":{"doc":{"properties":{
           "n":{"type":"nested","properties":{"x":{"type":"long"}}}}}}}})",
       R"({"fields":{"n":{"nested":{"aggregatable":true,"searchable":true,"type":"nested"}}},"indices":["i"]})"},
      {"no indexes", "{}", R"({"fields":{},"indices":null})"},
      {"the last index walked wins a shared path; odd values are skipped", R"({
           "a":{"mappings":{"doc":{"properties":{"f":{"type":"long"}}},"t2":"x"}},
           "b":{"mappings":{"doc":{"properties":{"f":{"type":"keyword"},"g":5}}}},
           "c":"no object"})",
       R"({"fields":{"f":{"keyword":{"aggregatable":true,"searchable":true,"type":"keyword"}}},"indices":["a","b","c"]})"},
  };
  auto client = Engine("es1");
  for (const auto& row : rows) {
    wire.Clear();
    wire.Reply(200, row.answer);
    auto r = client->FieldCaps("i");
    ASSERT_FALSE(r.err) << row.name << ": " << r.err.Error();
    // Compares the exact text, so key order and the null for an empty index list are part of what
    // is pinned.
    EXPECT_EQ(r.value, row.want) << row.name;
  }
  wire.Reply(200, "not json");
  EXPECT_TRUE(client->FieldCaps("i").err);
}

// The answer is looked up under the very name that was asked for. The engine resolves "logs" or
// "logs-*" and answers under "logs-1", so those lookups find nothing and end in an error, even
// though the reply holds a routing table.
TEST_F(IndicesTest, RoutingTableOfOneConcreteIndex) {
  auto client = Engine("es8");
  const std::string state =
      R"({"routing_table":{"indices":{"logs-1":{"shards":{"0":[{"state":"STARTED","primary":true,"node":"n1","shard":0,"index":"logs-1"}]}}}}})";
  wire.Reply(200, state);
  auto r = client->GetIndexRoutingTable("logs-1");
  ASSERT_FALSE(r.err);
  // Must be an ASSERT: if the shard "0" were missing, the operator[] below would insert an empty
  // list and front() on it would be undefined.
  ASSERT_EQ(r.value.count("0"), 1u);
  EXPECT_EQ(r.value["0"].front().Node, "n1");

  for (const char* name : {"logs", "logs-*"}) {  // an alias, a pattern
    wire.Reply(200, state);
    r = client->GetIndexRoutingTable(name);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Error(), std::string("routing table for index [") + name + "] was not found");
  }
  // A refusal has no routing table either, so it is reported with the same "not found" text; the
  // 403 does not show in the error.
  wire.Reply(403, R"({"error":{"type":"security_exception"},"status":403})");
  EXPECT_EQ(client->GetIndexRoutingTable("logs-1").err.Error(), "routing table for index [logs-1] was not found");

  // Installed before the call so that the log line written on the way to the panic is caught.
  auto logs = LogCapture::Install();
  wire.Reply(200, "<html>");
  // Any panic will do; the parser's wording is left open. The log check below makes sure the
  // undecodable body can be found afterwards.
  EXPECT_NE(PanicText([&] { client->GetIndexRoutingTable("logs-1"); }), "<no panic>");
  EXPECT_TRUE(logs->Contains(log::Level::Error, "data:<html>"));
}

// Neither call judges the status. GetStats fills typed fields, while GetIndexStats returns the
// decoded object as it came, so a 404 gives no error and its "error" member is the caller's only
// sign of failure.
TEST_F(IndicesTest, StatisticsDecodeWhateverCameBack) {
  auto client = Engine("es8");
  wire.Reply(200, R"({"_all":{"primaries":{"docs":{"count":3}}},"indices":{"i":{"uuid":"u"}}})");
  auto stats = client->GetStats();
  ASSERT_FALSE(stats.err);
  EXPECT_EQ(stats.value->All.Primaries.Docs.Count, 3);
  EXPECT_EQ(stats.value->Indices["i"].Uuid, "u");
  wire.Reply(404, R"({"error":{"type":"index_not_found_exception"},"status":404})");
  auto index = client->GetIndexStats("i");
  ASSERT_FALSE(index.err);
  EXPECT_TRUE(index.value.Find("error")) << "the engine's error is for the caller to see";
}

}  // namespace
}  // namespace framework::modules::elastic::adapter::elasticsearch
