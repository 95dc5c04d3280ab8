/*
 * Runs the reply writers against a recorder and compares the status, the exact body and the
 * headers that were sent. The body table gives each row a recorder of its own, so no row sees
 * another's output. The HSTS test publishes an `api` section before it writes, because the writers
 * take the TLS flag from the published section and not from an argument. That published state is
 * shared, so the order of publishing and writing matters. The last test covers the text form of
 * request methods.
 */
#include "framework/core/api/writers.h"

#include <gtest/gtest.h>

#include "framework/core/api/api_config.h"
#include "framework/core/api/handler.h"
#include "framework/core/config/system_config.h"
#include "framework/core/errors/errors.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::core::api {
namespace {

using httpserver::ResponseRecorder;

// Has an omitempty field so that the read reply shows the json tags at work: Inner{"x", 0} is
// written as {"name":"x"}, the zero count being left out.
struct Inner {
  std::string Name;
  int Count = 0;
};
DESCRIBE_RECORD(Inner, NO_BASES, (Name, R"(json:"name")"), (Count, R"(json:"count,omitempty")"));

// Bodies are compared as whole strings, so key order, escaping and indentation are part of what is
// fixed. The row that wraps "taken" with code 409 and the text "conflict" expects both: the reason
// reads "conflict: taken" and the status is 409, not the default 500.
TEST(Writers, BodiesAndStatuses) {
  struct Case {
    const char* name;
    std::function<void(ResponseRecorder&)> write;
    int status;
    std::string body;
  } cases[] = {
      {"WriteError", [](auto& w) { WriteError(w, "boom", 400); }, 400, R"({"error":{"reason":"boom"},"status":400})"},
      {"Error404", [](auto& w) { Error404(w); }, 404, R"({"error":{"reason":"404"},"status":404})"},
      {"Error", [](auto& w) { Error(w, lang::NewError("<bad> & co")); }, 500,
       R"({"error":{"reason":"\u003cbad\u003e \u0026 co"},"status":500})"},
      {"Error keeps the status the error carries",
       [](auto& w) { Error(w, errors::ErrorWithHTTPCode(lang::NewError("taken"), 409, "conflict")); }, 409,
       R"({"error":{"reason":"conflict: taken"},"status":409})"},
      {"WriteAuthRequiredError", [](auto& w) { WriteAuthRequiredError(w, "login"); }, 401,
       R"({"error":{"reason":"login"},"status":401})"},
      {"WriteErrorObject value", [](auto& w) { WriteErrorObject(w, lang::Value(util::MapStr{{"a", 1}}), 409); }, 409,
       R"({"error":{"reason":"{\"a\":1}"},"status":409})"},
      {"WriteCreatedOKJSON", [](auto& w) { WriteCreatedOKJSON(w, "a1"); }, 200, R"({"_id":"a1","result":"created"})"},
      {"WriteDeletedOKJSON number id", [](auto& w) { WriteDeletedOKJSON(w, 7); }, 200, R"({"_id":7,"result":"deleted"})"},
      {"WriteOpRecordNotFoundJSON", [](auto& w) { WriteOpRecordNotFoundJSON(w, "a1"); }, 404,
       R"({"_id":"a1","result":"not_found"})"},
      {"WriteGetMissingJSON", [](auto& w) { WriteGetMissingJSON(w, "a1"); }, 404, R"({"_id":"a1","found":false})"},
      {"WriteGetOKJSON record", [](auto& w) { WriteGetOKJSON(w, "a1", Inner{"x", 0}); }, 200,
       R"({"_id":"a1","_source":{"name":"x"},"found":true})"},
      {"WriteJSONListResult", [](auto& w) { WriteJSONListResult(w, 2, lang::Value(lang::List{1, 2}), 200); }, 200,
       R"({"total":2,"result":[1,2]})"},
      {"WriteAckOKJSON", [](auto& w) { WriteAckOKJSON(w); }, 200, "{\n  \"acknowledged\": true\n}"},
      {"WriteAckJSON extra replaces the flag",
       [](auto& w) { WriteAckJSON(w, true, 200, util::MapStr{{"acknowledged", false}, {"n", util::MapStr{{"a", 1}}}}); },
       200, "{\n  \"acknowledged\": false,\n  \"n\": {\n    \"a\": 1\n  }\n}"},
      {"WriteAckWithMessage", [](auto& w) { WriteAckWithMessage(w, false, 500, "no"); }, 500,
       "{\n  \"acknowledged\": false,\n  \"message\": \"no\"\n}"},
  };
  for (const auto& tc : cases) {
    ResponseRecorder w;
    tc.write(w);
    EXPECT_EQ(w.Code, tc.status) << tc.name;
    EXPECT_EQ(w.Body, tc.body) << tc.name;
    // The acknowledgements are held to this too: their body is indented, but the content type is
    // the same.
    EXPECT_EQ(w.SentHeader.Get("Content-Type"), kJSONContentType) << tc.name;
  }
}

TEST(Writers, PlainBytesCarryNoJSONType) {
  ResponseRecorder w;
  WriteBytes(w, "raw", 202);
  EXPECT_EQ(w.Code, 202);
  EXPECT_EQ(w.Body, "raw");
  // Has tells an absent header from one that was set to an empty value.
  EXPECT_FALSE(w.SentHeader.Has("Content-Type"));
}

TEST(Writers, AnUnencodableValuePanics) {
  ResponseRecorder w;
  // NaN has no JSON form. WriteJSON encodes while it prepares the arguments of WriteJSONBytes, so
  // the throw comes before that call starts.
  EXPECT_THROW(WriteOKJSON(w, lang::Value(std::numeric_limits<double>::quiet_NaN())), lang::Panic);
}

TEST(Writers, HSTSFollowsThePublishedAPISection) {
  config::APIConfig cfg;
  // The order matters: the second pass shows that publishing again takes the header away, and it
  // leaves TLS off when the test ends.
  for (bool tls : {true, false}) {
    cfg.TLSConfig.TLSEnabled = tls;
    PublishAPIConfig(cfg);
    for (auto write : std::vector<std::function<void(ResponseRecorder&)>>{
             [](auto& w) { WriteOKJSON(w, util::MapStr{}); },
             [](auto& w) { WriteAckOKJSON(w); },
             [](auto& w) { Write(w, "x"); },
         }) {
      ResponseRecorder w;
      write(w);
      EXPECT_EQ(w.SentHeader.Get("Strict-Transport-Security"), tls ? "max-age=63072000; includeSubDomains" : "")
          << tls;
    }
  }
}

// PATCH and OPTIONS have constants but still read "N/A", and Method("get") shows that the match is
// case-sensitive.
TEST(Method, String) {
  struct Case {
    Method m;
    std::string_view want;
  } cases[] = {{GET, "GET"}, {DELETE, "DELETE"}, {HEAD, "HEAD"}, {PATCH, "N/A"}, {OPTIONS, "N/A"}, {Method("get"), "N/A"}};
  for (const auto& tc : cases) EXPECT_EQ(tc.m.String(), tc.want) << tc.m.name();
}

}  // namespace
}  // namespace framework::core::api
