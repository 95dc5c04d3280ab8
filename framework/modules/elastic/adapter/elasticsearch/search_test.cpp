/*
 * Checks the search operations of the adapters from both ends: the HTTP request an operation
 * sends, and what its caller gets back for a scripted reply. The table tests make a new adapter
 * per row with Engine(), run one operation through it and compare the result with the row.
 * Requests and replies meet in the fixture's wire, so a reply has to be queued before the call
 * that consumes it, and tests that count requests clear the wire after the adapter is made. The
 * engine generation named in a row decides which adapter class, and so which request form, is
 * under test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "framework/core/errors/errors.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v0.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v8.h"
#include "framework/modules/elastic/adapter/elasticsearch/test_fixture.h"

namespace framework::modules::elastic::adapter::elasticsearch {
namespace {

using testing::AdapterTest;
using ::framework::core::util::testing::LogCapture;
using ::framework::core::util::testing::PanicText;
namespace log = ::framework::core::lang::log;
namespace errors = ::framework::core::errors;

class SearchTest : public AdapterTest {};

using Op = std::function<void(ESAPIV0&)>;

// Only the outgoing request is judged here: the operations' results are dropped and no reply is
// scripted. The rows pin the escaping of names in paths as well, and it differs by operation: the
// index "a b" of QueryDSL becomes "a+b", while the script name "s 1" becomes "s%201". A comma in
// an index list is sent as "%2C" and a slash in a template name as "%2F".
TEST_F(SearchTest, RequestForms) {
  struct {
    const char* name;
    const char* engine;
    Op op;
    // An empty wantBody is still compared and demands a request without a body; only "-" switches
    // the check off.
    std::string wantMethod, wantPath, wantBody;  // wantBody "-" = not checked
  } rows[] = {
      {"QueryDSL parameters in order, escaped", "es8",
       [](ESAPIV0& c) { c.QueryDSL(std::nullopt, "idx", {{"routing", "a"}, {"preference", "b&c"}}, "{}"); }, "POST",
       "/idx/_search?routing=a&preference=b%26c", "{}"},
      {"QueryDSL without parameters", "es8", [](ESAPIV0& c) { c.QueryDSL(std::nullopt, "a b", {}, "{}"); }, "POST",
       "/a+b/_search", "{}"},
      {"Count", "es8", [](ESAPIV0& c) { c.Count(std::nullopt, "i,j", R"({"query":{}})"); }, "GET", "/i%2Cj/_count",
       R"({"query":{}})"},
      {"base scroll scans", "es2",
       [](ESAPIV0& c) { c.NewScroll("i", "1m", 5, nullptr, 1, 4); }, "POST",
       "/i/_search?search_type=scan&scroll=1m&size=5", "-"},
      {"base scroll ignores slices", "es1", [](ESAPIV0& c) { c.NewScroll("i", "1m", 5, nullptr, 1, 4); }, "POST",
       "/i/_search?search_type=scan&scroll=1m&size=5", ""},
      {"7.x scroll with slice 1 of 4", "es7",
       [](ESAPIV0& c) {
         // From is left unset and still appears in the body as 0. The slice member is written
         // because there is more than one slice: slice 1 of 4 gives "slice":{"id":1,"max":4}.
         elastic::SearchRequest q;
         q.Size = 5;
         c.NewScroll("i", "1m", 5, &q, 1, 4);
       },
       "POST", "/i/_search?scroll=1m&size=5", R"({"from":0,"size":5,"slice":{"id":1,"max":4}})"},
      {"7.x scroll with one slice has none", "es7",
       [](ESAPIV0& c) {
         // With a maximum of 1 there is nothing to divide, so the body must hold no slice member
         // at all, not one with "max":1.
         elastic::SearchRequest q;
         q.Size = 5;
         c.NewScroll("i", "1m", 5, &q, 0, 1);
       },
       "POST", "/i/_search?scroll=1m&size=5", R"({"from":0,"size":5})"},
      {"7.x slices without a request", "es7", [](ESAPIV0& c) { c.NewScroll("i", "1m", 5, nullptr, 0, 2); }, "POST",
       "/i/_search?scroll=1m&size=5", R"({"slice":{"id":0,"max":2}})"},
      {"1.x clears with the raw identifier", "es1", [](ESAPIV0& c) { c.ClearScroll("s1"); }, "DELETE",
       "/_search/scroll", "s1"},
      {"2.x clears a list", "es2", [](ESAPIV0& c) { c.ClearScroll("s1"); }, "DELETE", "/_search/scroll",
       R"({"scroll_id":["s1"]})"},
      {"5.6 clears one identifier", "es5.6", [](ESAPIV0& c) { c.ClearScroll("s1"); }, "DELETE", "/_search/scroll",
       R"({"scroll_id":"s1"})"},
      {"tasks by identifiers", "es8", [](ESAPIV0& c) { c.SearchTasksByIds({"n:1", "n:2"}); }, "POST",
       "/.tasks/_search", R"({"query":{"terms":{"_id":["n:1","n:2"]}}})"},
      {"reindex in the background", "es8", [](ESAPIV0& c) { c.Reindex("{}"); }, "POST",
       "/_reindex?wait_for_completion=false", "{}"},
      {"delete by query", "es8", [](ESAPIV0& c) { c.DeleteByQuery("a,b", "{}"); }, "POST", "/a%2Cb/_delete_by_query",
       "{}"},
      {"update by query", "es8", [](ESAPIV0& c) { c.UpdateByQuery("a", "{}"); }, "POST", "/a/_update_by_query", "{}"},
      {"5.0 configured without distribution: old template endpoint", "es5.0",
       [](ESAPIV0& c) { c.SetSearchTemplate("t/1", "{}"); }, "POST", "/_search/template/t%2F1", "{}"},
      {"5.0 probed: scripts", "es5.0-probed", [](ESAPIV0& c) { c.SetSearchTemplate("t", "{}"); }, "PUT",
       "/_scripts/t", "{}"},
      {"base template delete", "es2", [](ESAPIV0& c) { c.DeleteSearchTemplate("t"); }, "DELETE",
       "/_search/template/t", ""},
      {"5.6 template delete", "es5.6", [](ESAPIV0& c) { c.DeleteSearchTemplate("t"); }, "DELETE", "/_scripts/t", ""},
      {"base render moves source to inline", "es2",
       [](ESAPIV0& c) { c.RenderTemplate({{"source", lang::Value("x")}, {"params", lang::Value(lang::Map{})}}); },
       "POST", "/_render/template", R"({"inline":"x","params":{}})"},
      {"5.6 render sends source", "es5.6", [](ESAPIV0& c) { c.RenderTemplate({{"source", lang::Value("x")}}); },
       "POST", "/_render/template", R"({"source":"x"})"},
      {"base template search moves source to inline", "es1",
       [](ESAPIV0& c) { c.SearchTemplate({{"source", lang::Value("x")}}); }, "POST", "/_search/template",
       R"({"inline":"x"})"},
      {"7.x script exists asks with GET", "es7", [](ESAPIV0& c) { c.ScriptExists("s 1"); }, "GET", "/_scripts/s%201",
       ""},
      {"7.x put script", "es7", [](ESAPIV0& c) { c.PutScript("s", R"({"script":{}})"); }, "POST", "/_scripts/s",
       R"({"script":{}})"},
      {"7.x search by template", "es7",
       [](ESAPIV0& c) { c.SearchByTemplate("a,b", "s", {{"q", lang::Value("x")}}); }, "GET",
       "/a%2Cb/_search/template", R"({"id":"s","params":{"q":"x"}})"},
  };
  for (const auto& row : rows) {
    auto client = Engine(row.engine);
    // Clearing comes after Engine() and before the operation, because ExpectSent demands exactly
    // one request since the last Clear(); requests of earlier rows would otherwise be counted too.
    wire.Clear();
    row.op(*client);
    ExpectSent(row.name, row.wantMethod, row.wantPath, row.wantBody);
  }
}

// Search writes its corrections into the request object it is given, so a caller that reuses the
// object sees the new values. From -5 is raised to 0 and Size 0 becomes 10, and the body sent
// carries the same corrected numbers.
TEST_F(SearchTest, SearchCorrectsTheCallersRequest) {
  auto client = Engine("es8");
  elastic::SearchRequest req;
  req.From = -5;
  req.Size = 0;
  wire.Reply(200, R"({"hits":{"total":{"value":0}}})");
  ASSERT_FALSE(client->Search("i", req).err);
  EXPECT_EQ(req.From, 0);
  EXPECT_EQ(req.Size, 10);
  EXPECT_EQ(wire.Last().body, R"({"from":0,"size":10})");
}

// An error status with an engine's JSON error is not an error of the call: r.err stays empty, and
// callers must look at StatusCode, Status or Error of the reply. The two rows differ only in
// logging, as a missing index (404) is an ordinary answer and stays out of the error log, while a
// 400 is logged there.
TEST_F(SearchTest, EngineFailuresOfSearchesAreReplies) {
  struct {
    const char* name;
    int status;
    bool wantErrorLog;
  } rows[] = {
      {"missing index", 404, false},
      {"bad query", 400, true},
  };
  for (const auto& row : rows) {
    auto client = Engine("es8");
    // The capture has to be in place before the query runs, since the last check of the row reads
    // what the query logged.
    auto logs = LogCapture::Install();
    // The row's status goes into the HTTP answer and into the JSON body, so StatusCode and Status
    // can both be compared with the same number.
    wire.Reply(row.status, R"({"error":{"root_cause":[{"type":"t","reason":"r"}],"type":"t"},"status":)" +
                               std::to_string(row.status) + "}");
    auto r = client->QueryDSL(std::nullopt, "idx", {}, "{}");
    ASSERT_FALSE(r.err) << row.name;
    ASSERT_TRUE(r.value) << row.name;
    EXPECT_EQ(r.value->StatusCode, row.status) << row.name;
    EXPECT_EQ(r.value->Status, row.status) << row.name;
    ASSERT_TRUE(r.value->Error) << row.name;
    EXPECT_EQ(logs->HasPrefix(log::Level::Error, "invalid response: "), row.wantErrorLog) << row.name;
  }
}

// The raw form answers the reply's bytes and fails where the decoded form
// fails, and also on every engine error status and on a 2xx reply that
// carries a failed query: the error then holds the engine's status and a
// short reason, not the reply's internals.
TEST_F(SearchTest, QueryDSLRawFailsWhereQueryDSLFails) {
  // The reply names index_uuid at the top level and again in the root cause, which gives the check
  // that this word is absent from the raw form's error text something to find.
  const std::string conflict =
      R"({"error":{"root_cause":[{"type":"version_conflict_engine_exception","index_uuid":"Xy9"}],)"
      R"("type":"version_conflict_engine_exception","reason":"[1]: version conflict","index_uuid":"Xy9",)"
      R"("shard":"0","index":"idx"},"status":409})";
  // One of two shards failed although the HTTP status is 200. The text holds no status of its own,
  // yet the raw form must answer 400 with the type and reason taken from the failure entry,
  // leaving out its index_uuid and node.
  const std::string shardFailure =
      R"({"took":1,"_shards":{"total":2,"successful":1,"failed":1,"failures":[{"shard":0,"index":"idx",)"
      R"("node":"n1","reason":{"type":"query_shard_exception","reason":"failed to create query",)"
      R"("index_uuid":"Xy9"}}]},"hits":{"total":{"value":0},"hits":[]}})";
  // The raw form's status depends on where the failure shows. A 2xx body that is not one complete
  // JSON value gives 500, as with the reply cut short at {"hits":{"hits":[. An error member inside
  // a 200 gives 502, a failed shard inside a 200 gives 400, and an HTTP error status is kept as it
  // came, even with an empty body.
  struct {
    const char* name;
    int status;
    std::string reply;
    bool wantErr;             // the decoded form
    int64_t wantRawStatus;    // the raw form's error status; 0: no error
    std::string wantRawText;  // "-" = the decoded form's text
  } rows[] = {
      {"hits", 200, R"({"took":1,"hits":{"total":{"value":1},"hits":[{"_id":"a","_source":{"x":1}}]}})", false, 0,
       ""},
      {"no JSON", 200, "<html>bad gateway</html>", true, 500, "-"},
      {"cut short", 200, R"({"hits":{"hits":[)", true, 500, "-"},
      {"left over after the value", 200, R"({"hits":{}} x)", true, 500, "-"},
      {"empty body", 200, "", true, 500, "-"},
      {"an engine error object", 400, R"({"error":{"type":"t","reason":"r"},"status":400})", false, 400, "t: r"},
      {"an engine conflict", 409, conflict, false, 409, "version_conflict_engine_exception: [1]: version conflict"},
      {"a failed shard inside a 200", 200, shardFailure, true, 400,
       "query_shard_exception: failed to create query"},
      {"an error member inside a 200", 200, R"({"error":{"type":"t","reason":"r"}})", true, 502, "t: r"},
      {"an older engine's error text", 404, R"({"error":"IndexMissingException[[x] missing]","status":404})", true,
       404, "IndexMissingException[[x] missing]"},
      {"a proxy's error page", 502, "<html>502</html>", true, 502, "<html>502</html>"},
      {"an error status without a body", 503, "", true, 503, "search engine answered 503"},
  };
  for (const auto& row : rows) {
    auto client = Engine("es8");
    wire.Reply(row.status, row.reply);
    auto decoded = client->QueryDSL(std::nullopt, "idx", {}, "{}");
    // The same reply is queued a second time because each of the two calls uses one up.
    wire.Reply(row.status, row.reply);
    auto raw = client->QueryDSLRaw(std::nullopt, "idx", {}, "{}");
    // The two forms may disagree about failure, so each has its own expectation. For the 409
    // conflict the decoded form reports no error and leaves the status in its value, while the raw
    // form reports an error with code 409.
    ASSERT_EQ(static_cast<bool>(decoded.err), row.wantErr) << row.name;
    ASSERT_EQ(static_cast<bool>(raw.err), row.wantRawStatus != 0) << row.name;
    if (raw.err) {
      EXPECT_EQ(errors::HTTPCode(raw.err), row.wantRawStatus) << row.name;
      // A wantRawText of "-" ties the two forms together: whatever text the decoded form gives for
      // an unreadable body, the raw form must give the same.
      EXPECT_EQ(raw.err.Error(), row.wantRawText == "-" ? decoded.err.Error() : row.wantRawText) << row.name;
      EXPECT_EQ(raw.err.Error().find("index_uuid"), std::string::npos) << row.name;
    }
    // A reply that arrived is handed back even beside an error, with its bytes and HTTP status
    // untouched. For the failed shard the error says 400 while StatusCode is still 200.
    ASSERT_TRUE(raw.value) << row.name;
    EXPECT_EQ(raw.value->StatusCode, row.status) << row.name;
    EXPECT_EQ(raw.value->Body, row.reply) << row.name;
    EXPECT_EQ(wire.Last().url, std::string(kEndpoint) + "/idx/_search") << row.name;
  }
}

// When the transport fails there is no reply to hand back, so the raw form must leave its value
// empty, unlike an engine's refusal, where error and value come together. The failure is queued
// once per call, and both forms must report it in the same words.
TEST_F(SearchTest, QueryDSLRawPassesTransportErrorsOn) {
  auto client = Engine("es8");
  wire.Fail("connection refused", true);
  auto decoded = client->QueryDSL(std::nullopt, "idx", {}, "{}");
  wire.Fail("connection refused", true);
  auto raw = client->QueryDSLRaw(std::nullopt, "idx", {}, "{}");
  ASSERT_TRUE(decoded.err);
  ASSERT_TRUE(raw.err);
  EXPECT_EQ(raw.err.Error(), decoded.err.Error());
  EXPECT_FALSE(raw.value);
}

// Shows which operations turn an error status into an error and which leave it to the caller. Each
// operation passes its error through errOf, which stores the text in got; an empty text means no
// error. The operations hold references to got and errOf, so both must be declared before the
// table and outlive it.
TEST_F(SearchTest, ReplyJudging) {
  std::string got;
  auto errOf = [&](const lang::error& e) { got = e ? e.Error() : ""; };
  struct Case {
    const char* name;
    const char* engine;
    int status;
    std::string reply;
    Op op;
    std::string wantErr;
  };
  const Case cases[] = {
      {"scroll refused", "es7", 404, "gone", [&](ESAPIV0& c) { errOf(c.NewScroll("i", "1m", 1, nullptr, 0, 1).err); },
       "gone"},
      {"clear scroll refused", "es7", 404, "gone", [&](ESAPIV0& c) { errOf(c.ClearScroll("s")); }, "gone"},
      {"a rejected template is noticed", "es7", 400, "bad template",
       [&](ESAPIV0& c) { errOf(c.SetSearchTemplate("t", "{}")); }, "bad template"},
      {"an old engine creates templates with 201", "es2", 201, R"({"created":true})",
       [&](ESAPIV0& c) { errOf(c.SetSearchTemplate("t", "{}")); }, ""},
      {"a missing template to delete", "es7", 404, "missing",
       [&](ESAPIV0& c) { errOf(c.DeleteSearchTemplate("t")); }, "missing"},
      {"render answers whatever the status", "es7", 400, "bad",
       [&](ESAPIV0& c) {
         // Rendering hands the body back as its value even for a 400 and sets no error, so its
         // callers cannot rely on the error to notice a refusal.
         auto r = c.RenderTemplate({});
         errOf(r.err);
         EXPECT_EQ(r.value, "bad");
       },
       ""},
      {"a missing script", "es7", 404, R"({"found":false})",
       [&](ESAPIV0& c) {
         // A missing script yields false together with an error holding the reply's body. Code
         // that treats every error as a failed request would therefore also treat "not found" as
         // one.
         auto r = c.ScriptExists("s");
         errOf(r.err);
         EXPECT_FALSE(r.value);
       },
       R"({"found":false})"},
      {"a stored script", "es7", 200, R"({"found":true})",
       [&](ESAPIV0& c) {
         auto r = c.ScriptExists("s");
         errOf(r.err);
         EXPECT_TRUE(r.value);
       },
       ""},
      {"a refused reindex is an error", "es7", 400, "no source",
       [&](ESAPIV0& c) { errOf(c.Reindex("{}").err); }, "no source"},
      {"delete by query on a missing index", "es7", 404, "no index",
       [&](ESAPIV0& c) { errOf(c.DeleteByQuery("i", "{}").err); }, "no index"},
      {"template search failure lists root causes", "es7", 400,
       R"({"error":{"root_cause":[{"type":"a","reason":"x y"},{"type":"b","reason":"z"}]},"status":400})",
       [&](ESAPIV0& c) {
         // The error and the decoded reply come back together. The error text joins type and
         // reason of each root cause in order, so the causes a/"x y" and b/"z" read "[{a x y} {b
         // z}]".
         auto r = c.SearchByTemplate("i", "s", {});
         errOf(r.err);
         ASSERT_TRUE(r.value);
         EXPECT_EQ(r.value->Status, 400);
       },
       "[{a x y} {b z}]"},
  };
  for (const Case& row : cases) {
    auto client = Engine(row.engine);
    wire.Clear();
    wire.Reply(row.status, row.reply);
    // The marker makes a row fail when its operation never reaches errOf; without it, the text
    // left by the row before could pass for this row's result.
    got = "<not called>";
    row.op(*client);
    EXPECT_EQ(got, row.wantErr) << row.name;
  }
}

// Bad arguments have to be refused before anything reaches the engine, which is why each row
// checks both the message and that no request was sent. An operation the engine generation lacks
// raises a panic instead of returning an error; PanicText turns that into text, so one comparison
// serves both kinds.
TEST_F(SearchTest, ArgumentsCheckedBeforeSending) {
  struct {
    const char* name;
    const char* engine;
    std::function<std::string(ESAPIV0&)> op;
    std::string want;
  } rows[] = {
      {"no task identifiers", "es8", [](ESAPIV0& c) { return c.SearchTasksByIds({}).err.Error(); },
       "param ids can not be empty"},
      {"no script name", "es7", [](ESAPIV0& c) { return c.ScriptExists("").err.Error(); }, "invalid script name"},
      {"no index for a template search", "es7", [](ESAPIV0& c) { return c.SearchByTemplate("", "s", {}).err.Error(); },
       "invalid index name"},
      {"scripts before engine 7", "es6",
       [](ESAPIV0& c) { return PanicText([&] { c.ScriptExists("s"); }); }, "not implemented"},
  };
  for (const auto& row : rows) {
    auto client = Engine(row.engine);
    wire.Clear();
    EXPECT_EQ(row.op(*client), row.want) << row.name;
    EXPECT_EQ(wire.Count(), 0u) << row.name;
  }
}

}  // namespace
}  // namespace framework::modules::elastic::adapter::elasticsearch
