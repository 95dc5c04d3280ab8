/*
 * Checks the document calls (index, create, update, delete, get, exists and bulk) for the request
 * they send and for the replies they accept. Two tables run operations against clients of several
 * engine versions and compare the recorded request; the others queue a reply first and look at the
 * error, its status and the record returned. The base client, 7.x and 8.x disagree about paths and
 * about what counts as success, so a row's engine key matters as much as its operation. The last
 * test covers input that is turned down before anything is sent.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v0.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v8.h"
#include "framework/modules/elastic/adapter/elasticsearch/test_fixture.h"
#include "framework/modules/elastic/adapter/elasticsearch/write_conflict.h"

namespace framework::modules::elastic::adapter::elasticsearch {
namespace {

namespace errors = ::framework::core::errors;

using testing::AdapterTest;
using ::framework::core::util::testing::PanicText;

class DocumentsTest : public AdapterTest {
 protected:
  // Static so that the table lambdas can call it without capturing the test object. A new value is
  // built on each call, and it is sent as {"a":1}.
  static lang::Value Doc() { return lang::Value(lang::Map{{"a", lang::Value(1)}}); }
};

using Op = std::function<void(ESAPIV0&)>;

TEST_F(DocumentsTest, RequestForms) {
  // Some lambdas hold this by reference, so it has to outlive the loop that runs them.
  const lang::Value id("1");
  struct {
    const char* name;
    const char* engine;
    Op op;
    std::string wantMethod, wantPath, wantBody;  // wantBody "" = not checked
  } rows[] = {
      {"6.x Index without type or identifier", "es6", [](ESAPIV0& c) { c.Index("i", "", lang::Value(""), Doc(), ""); },
       "POST", "/i/doc/", R"({"a":1})"},
      {"7.x Index keeps a given type", "es7", [&](ESAPIV0& c) { c.Index("i", "x", id, Doc(), ""); }, "POST",
       "/i/x/1", ""},
      {"7.x Delete ignores the type", "es7", [](ESAPIV0& c) { c.Delete("i", "x", "1", {}); }, "DELETE", "/i/_doc/1",
       ""},
      {"8.x Index ignores the type", "es8", [&](ESAPIV0& c) { c.Index("i", "x", id, Doc(), ""); }, "POST",
       "/i/_doc/1", ""},
      {"8.x Index without identifier", "es8", [](ESAPIV0& c) { c.Index("i", "", lang::Value(""), Doc(), "true"); },
       "POST", "/i/_doc?refresh=true", ""},
      {"6.x Create: op_type, then refresh=true", "es6", [&](ESAPIV0& c) { c.Create("i", "", id, Doc(), "wait_for"); },
       "POST", "/i/doc/1?op_type=create&refresh=true", ""},
      {"8.x Create keeps the refresh text", "es8", [&](ESAPIV0& c) { c.Create("i", "", id, Doc(), "wait_for"); },
       "POST", "/i/_create/1?refresh=wait_for", ""},
      {"8.x Create without identifier", "es8", [](ESAPIV0& c) { c.Create("i", "", lang::Value(""), Doc(), ""); },
       "POST", "/i/_doc", ""},
      {"7.x Update", "es7", [&](ESAPIV0& c) { c.Update("i", "x", id, Doc(), ""); }, "POST",
       "/i/_update/1/?retry_on_conflict=3", R"({"detect_noop":true,"doc":{"a":1},"doc_as_upsert":true})"},
      {"7.x Update with refresh", "es7", [&](ESAPIV0& c) { c.Update("i", "", id, Doc(), "true"); }, "POST",
       "/i/_update/1/?refresh=true&retry_on_conflict=3", ""},
      {"6.x Update", "es6", [&](ESAPIV0& c) { c.Update("i", "", id, Doc(), ""); }, "POST", "/i/doc/1/_update",
       R"({"detect_noop":false,"doc":{"a":1},"doc_as_upsert":true})"},
      {"Update embeds a byte document as JSON", "es6",
       [&](ESAPIV0& c) { c.Update("i", "", id, lang::Value::Bytes(R"({"b":[1]})"), ""); }, "POST",
       "/i/doc/1/_update", R"({"detect_noop":false,"doc":{"b":[1]},"doc_as_upsert":true})"},
      {"Index sends byte documents as they are", "es8",
       [&](ESAPIV0& c) { c.Index("i", "", id, lang::Value::Bytes("{\"raw\" : 1}"), ""); }, "POST", "/i/_doc/1",
       "{\"raw\" : 1}"},
      {"a numeric identifier as text", "es8", [](ESAPIV0& c) { c.Get("i", "", "42"); }, "GET", "/i/_doc/42", ""},
      {"Delete with refresh", "es1", [](ESAPIV0& c) { c.Delete("i", "", "1", {"true", "ignored"}); }, "DELETE",
       "/i/doc/1?refresh=true", ""},
      {"Exists", "es8", [](ESAPIV0& c) { c.Exists("a,b"); }, "HEAD", "/a,b", ""},
      {"Bulk", "es8", [](ESAPIV0& c) { c.Bulk("{}\n"); }, "POST", "/_bulk?filter_path=items.*.error", "{}\n"},
  };
  for (const auto& row : rows) {
    auto client = Engine(row.engine);
    wire.Clear();
    row.op(*client);
    // "-" tells ExpectSent to leave the body alone. As an empty wantBody is turned into it, a row
    // in this table cannot demand that a request has no body.
    ExpectSent(row.name, row.wantMethod, row.wantPath, row.wantBody.empty() ? "-" : row.wantBody);
  }
}

TEST_F(DocumentsTest, IdentifiersStayOneSegmentAndIndexNamesAreEscaped) {
  // Holds characters that would change the meaning of a URL if sent raw: the slash starts a new
  // segment, "?" the query and "#" the fragment, and "%" introduces an escape.
  const lang::Value id("a/b?c #%");
  // The space must become %20 and the percent sign %25. A plus sign for the space, as in the
  // settings query of the cluster tests, would be taken literally in a path.
  const std::string seg = "a%2Fb%3Fc%20%23%25";
  struct {
    const char* engine;
    Op op;
    // Follows the endpoint. In the rows with index "x,y" the comma is escaped to %2C, so the text
    // stays one index name and is not read as a list of two; Exists is different and sends "a,b"
    // with its comma.
    std::string wantPath;
  } rows[] = {
      {"es1", [&](ESAPIV0& c) { c.Index("x,y", "", id, Doc(), ""); }, "/x%2Cy/doc/" + seg},
      {"es1", [&](ESAPIV0& c) { c.Create("x,y", "", id, Doc(), ""); }, "/x%2Cy/doc/" + seg + "?op_type=create"},
      {"es1", [&](ESAPIV0& c) { c.Update("x,y", "", id, Doc(), ""); }, "/x%2Cy/doc/" + seg + "/_update"},
      {"es1", [](ESAPIV0& c) { c.Get("x,y", "", "a/b?c #%"); }, "/x%2Cy/doc/" + seg},
      {"es1", [](ESAPIV0& c) { c.Delete("x,y", "", "a/b?c #%", {}); }, "/x%2Cy/doc/" + seg},
      {"es7", [&](ESAPIV0& c) { c.Index("i", "", id, Doc(), ""); }, "/i/_doc/" + seg},
      {"es7", [&](ESAPIV0& c) { c.Create("i", "", id, Doc(), ""); }, "/i/_doc/" + seg + "?op_type=create"},
      {"es7", [&](ESAPIV0& c) { c.Update("i", "", id, Doc(), ""); }, "/i/_update/" + seg + "/?retry_on_conflict=3"},
      {"es7", [](ESAPIV0& c) { c.Get("i", "", "a/b?c #%"); }, "/i/_doc/" + seg},
      {"es7", [](ESAPIV0& c) { c.Delete("i", "", "a/b?c #%", {}); }, "/i/_doc/" + seg},
      {"es8", [&](ESAPIV0& c) { c.Index("i", "", id, Doc(), ""); }, "/i/_doc/" + seg},
      {"es8", [&](ESAPIV0& c) { c.Create("i", "", id, Doc(), ""); }, "/i/_create/" + seg},
      {"es8", [](ESAPIV0& c) { c.Get("i", "", "a/b?c #%"); }, "/i/_doc/" + seg},
      {"es8", [](ESAPIV0& c) { c.Exists("a/b?c #%"); }, "/" + seg},
  };
  for (const auto& row : rows) {
    auto client = Engine(row.engine);
    wire.Clear();
    row.op(*client);
    // The whole URL is compared, so an identifier that leaked into the query or added a segment
    // would fail here. The rows have no name, hence the engine and path in the message.
    EXPECT_EQ(wire.Last().url, std::string(kEndpoint) + row.wantPath) << row.engine << " " << row.wantPath;
  }
}

// Success depends on the body as well as on the status. The base client accepts "ok":true, a
// successful shard or "updated"; 7.x refuses a successful shard alone for Index and "updated" for
// Create, and then returns the reply text as the error. A 404 is no error for Delete and Exists.
TEST_F(DocumentsTest, WhatCountsAsSuccess) {
  std::string got;
  // Copies the outcome into the shared variable, with an empty text for no error, so that the loop
  // can compare calls whose result types differ.
  auto errOf = [&](const lang::error& e) { got = e ? e.Error() : ""; };
  struct Case {
    const char* name;
    const char* engine;
    int status;
    std::string reply;
    std::function<void(ESAPIV0&)> op;
    // Empty expects no error and "*" expects some error whose wording is left open, as for a JSON
    // parser's message; other texts must match exactly.
    std::string wantErr;
  };
  const std::string updated = R"({"result":"updated","_id":"1"})";
  const std::string conflict = R"({"error":{"type":"version_conflict_engine_exception"},"status":409})";
  const Case cases[] = {
      {"base Index: ok without result", "es1", 200, R"({"ok":true})",
       [&](ESAPIV0& c) { errOf(c.Index("i", "", lang::Value("1"), Doc(), "").err); }, ""},
      {"base Index: a successful shard", "es1", 200, R"({"_shards":{"successful":1}})",
       [&](ESAPIV0& c) { errOf(c.Index("i", "", lang::Value("1"), Doc(), "").err); }, ""},
      {"7.x Index: a successful shard alone is not enough", "es7", 200, R"({"_shards":{"successful":1}})",
       [&](ESAPIV0& c) { errOf(c.Index("i", "", lang::Value("1"), Doc(), "").err); },
       R"({"_shards":{"successful":1}})"},
      {"base Create accepts updated", "es1", 200, updated,
       [&](ESAPIV0& c) { errOf(c.Create("i", "", lang::Value("1"), Doc(), "").err); }, ""},
      {"7.x Create refuses updated", "es7", 200, updated,
       [&](ESAPIV0& c) { errOf(c.Create("i", "", lang::Value("1"), Doc(), "").err); }, updated},
      {"an engine conflict is its type", "es8", 409, conflict,
       [&](ESAPIV0& c) { errOf(c.Create("i", "", lang::Value("1"), Doc(), "").err); },
       "version_conflict_engine_exception"},
      {"a reply that is no JSON", "es8", 200, "<html>",
       [&](ESAPIV0& c) { errOf(c.Index("i", "", lang::Value("1"), Doc(), "").err); }, "*"},
      {"Delete of a missing document", "es7", 404, R"({"result":"not_found"})",
       [&](ESAPIV0& c) { errOf(c.Delete("i", "", "1", {}).err); }, ""},
      {"Delete refused", "es7", 403, R"({"error":{"type":"security_exception"},"status":403})",
       [&](ESAPIV0& c) { errOf(c.Delete("i", "", "1", {}).err); }, "security_exception"},
      {"Exists 404", "es7", 404, "", [&](ESAPIV0& c) { auto r = c.Exists("i"); errOf(r.err); EXPECT_FALSE(r.value); },
       ""},
      {"Exists 401 is an error", "es7", 401, "denied",
       [&](ESAPIV0& c) { auto r = c.Exists("i"); errOf(r.err); EXPECT_FALSE(r.value); }, "denied"},
      {"Exists 500 without a body", "es7", 500, "", [&](ESAPIV0& c) { errOf(c.Exists("i").err); },
       "unexpected status 500 for [i]"},
      {"Bulk all good", "es7", 200, "{}", [&](ESAPIV0& c) { errOf(c.Bulk("x\n").err); }, ""},
      {"Bulk item errors without an errors key", "es7", 200,
       R"({"items":[{"index":{"error":{"type":"es_rejected_execution_exception"}}}]})",
       [&](ESAPIV0& c) {
         auto r = c.Bulk("x\n");
         // Recorded before the assertions, because a failing ASSERT_TRUE leaves just this lambda
         // and the loop still goes on to compare the error text.
         errOf(r.err);
         ASSERT_TRUE(r.value);
         // A partial failure gives both an error and the reply, since the error text does not say
         // which items failed; the caller has to read that from the body.
         EXPECT_NE(r.value->Body.find("es_rejected"), std::string::npos);
       },
       "bulk partial failure"},
      {"Bulk refused as a whole", "es7", 413, "too large", [&](ESAPIV0& c) { errOf(c.Bulk("x\n").err); },
       "bulk partial failure"},
  };
  for (const Case& row : cases) {
    auto client = Engine(row.engine);
    wire.Clear();
    wire.Reply(row.status, row.reply);
    // Marks an operation that has not reported yet. Without it, a row expecting no error could
    // pass on an empty text left by the row before.
    got = "<not called>";
    row.op(*client);
    if (row.wantErr == "*") {
      EXPECT_FALSE(got.empty()) << row.name;
    } else {
      EXPECT_EQ(got, row.wantErr) << row.name;
    }
  }
}

// A refused write has the engine's status and error type, never the rest
// of the reply; only the engine's 409 makes it a conflict, whatever the
// text says.
TEST_F(DocumentsTest, ConflictIsKnownByTheStatus) {
  // The body names status 409 itself and is the same in all rows. Under HTTP 400 it must still not
  // count as a conflict, which shows that the received status decides and not the body.
  const std::string conflict =
      R"({"error":{"type":"version_conflict_engine_exception","reason":"[1]: version conflict, document already )"
      R"(exists","index_uuid":"Xy9","shard":"0","index":"i"},"status":409})";
  const struct {
    const char* name;
    const char* engine;
    int status;
    // Chooses Create or, when false, Index, as a conflict must be recognised for both.
    bool create;
    bool wantConflict;
  } cases[] = {
      {"7.x Create lost the race", "es7", 409, true, true},
      {"8.x Create lost the race", "es8", 409, true, true},
      {"1.x Index conflict", "es1", 409, false, true},
      {"the same body under another status", "es8", 400, true, false},
  };
  for (const auto& c : cases) {
    auto client = Engine(c.engine);
    wire.Clear();
    wire.Reply(c.status, conflict);
    const lang::error err = c.create ? client->Create("i", "", lang::Value("1"), Doc(), "").err
                                     : client->Index("i", "", lang::Value("1"), Doc(), "").err;
    ASSERT_TRUE(err) << c.name;
    // Type and reason joined by a colon. The index_uuid, shard and index fields of the reply must
    // not appear; without a reason the text is the type alone, as in the table above.
    EXPECT_EQ(err.Error(), "version_conflict_engine_exception: [1]: version conflict, document already exists")
        << c.name;
    // The status travels inside the error, so the last row gives 400 here although its body says
    // 409.
    EXPECT_EQ(errors::HTTPCode(err), c.status) << c.name;
    // Callers have to test with Is: the error text is identical in the conflict rows and in the
    // 400 row, so it cannot tell them apart.
    EXPECT_EQ(lang::Is(err, ErrVersionConflict()), c.wantConflict) << c.name;
  }
}

// A missing document is an ordinary answer: err is empty and Found is false, so callers must check
// Found. The 404 stays available in the record and in its raw reply.
TEST_F(DocumentsTest, GetKeepsTheReplyAndMissingIsNoError) {
  auto client = Engine("es8");
  wire.Reply(404, R"({"_index":"i","_id":"1","found":false})");
  auto r = client->Get("i", "", "1");
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(r.value);
  EXPECT_FALSE(r.value->Found);
  EXPECT_EQ(r.value->StatusCode, 404);
  ASSERT_TRUE(r.value->RawResult);
  EXPECT_EQ(r.value->RawResult->StatusCode, 404);
}

// Unusable input is reported in two ways: an empty bulk body comes back as an error, whereas an
// update without an identifier or with a document that cannot be parsed panics.
TEST_F(DocumentsTest, FailuresBeforeSending) {
  auto client = Engine("es8");
  EXPECT_EQ(client->Bulk("").err.Error(), "data is empty");
  EXPECT_EQ(PanicText([&] { client->Update("i", "", lang::Value(""), Doc(), ""); }), "id is required");
  // Update places the document inside a larger JSON object, so the bytes must parse. Index sends
  // byte documents unchanged and has no such need.
  EXPECT_NE(PanicText([&] { client->Update("i", "", lang::Value("1"), lang::Value::Bytes("{broken"), ""); }),
            "<no panic>")
      << "a document that is no JSON cannot be embedded";
  // Checked last, so it covers the three calls together: none of them may reach the wire.
  EXPECT_EQ(wire.Count(), 0u);
}

}  // namespace
}  // namespace framework::modules::elastic::adapter::elasticsearch
