/*
 * Follows a request from the adapter to the wire and back: what is sent, which credentials go
 * along, when a failed send is repeated and how an answer is reported. The tests queue replies or
 * failures on the fixture's recorder, call through a client made for one version, and then read
 * the recorded requests. Waits run on the fixture's clock, so elapsed seconds can be compared
 * exactly. The last tests cover version probing and which adapter in the inheritance chain serves
 * a call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "framework/core/lang/panic.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v0.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v8.h"
#include "framework/modules/elastic/adapter/elasticsearch/test_fixture.h"

namespace framework::modules::elastic::adapter::elasticsearch {
namespace {

using testing::AdapterTest;
using ::framework::core::util::testing::PanicText;

class RequestPathTest : public AdapterTest {};

TEST_F(RequestPathTest, MethodsAndBodies) {
  struct {
    const char* name;
    const char* method;
    std::string body;
    std::string wantBody;
  } rows[] = {
      {"HEAD never carries a body", "HEAD", R"({"q":1})", ""},
      {"GET without a body", "GET", "", ""},
      {"GET carries a JSON body", "GET", R"({"q":1})", R"({"q":1})"},
      {"DELETE carries its body", "DELETE", "x", "x"},
  };
  auto client = Make<ESAPIV0>("1.7.6");
  for (const auto& row : rows) {
    RequestAnswer r = client->Request(std::nullopt, row.method, std::string(kEndpoint) + "/x", row.body);
    ASSERT_FALSE(r.err) << row.name;
    EXPECT_EQ(wire.Last().method, row.method) << row.name;
    EXPECT_EQ(wire.Last().body, row.wantBody) << row.name;
    EXPECT_EQ(wire.Last().headers["Content-Type"], "application/json;charset=utf-8") << row.name;
  }
  const size_t sent = wire.Count();
  // Method names are matched with their case, so "get" is a programming error that panics instead
  // of returning an error. The count taken before shows that it is caught ahead of any sending.
  EXPECT_EQ(PanicText([&] { client->Request(std::nullopt, "get", std::string(kEndpoint) + "/x", ""); }),
            "invalid request [get] http://es:9200/x");
  EXPECT_EQ(wire.Count(), sent) << "nothing was sent";
}

// An error from Request means that no answer arrived. Any caller that cares about a 404 or 500 has
// to look at StatusCode itself.
TEST_F(RequestPathTest, EngineFailuresAreResultsNotErrors) {
  auto client = Make<ESAPIV0>("1.7.6");
  for (int status : {404, 500}) {
    wire.Reply(status, "no");
    RequestAnswer r = client->Request(std::nullopt, "GET", std::string(kEndpoint) + "/x", "");
    ASSERT_FALSE(r.err) << status;
    EXPECT_EQ(r.value->StatusCode, status);
    EXPECT_EQ(r.value->Body, "no");
  }
}

TEST_F(RequestPathTest, Credentials) {
  struct {
    const char* name;
    std::function<void(elastic::ElasticsearchConfig&)> tweak;
    std::string wantUser, wantToken;
  } rows[] = {
      {"basic authentication wins over a token",
       [](auto& c) {
         c.BasicAuth = elastic::BasicAuth{"u", elastic::SecretString("p")};
         c.Token = elastic::SecretString("t");
       },
       "u", ""},
      {"a token alone", [](auto& c) { c.Token = elastic::SecretString("t"); }, "", "t"},
      {"an empty token sends nothing", [](auto&) {}, "", ""},
  };
  for (const auto& row : rows) {
    auto client = Make<ESAPIV0>("1.7.6", "", row.tweak);
    ASSERT_FALSE(client->Request(std::nullopt, "GET", std::string(kEndpoint) + "/", "").err) << row.name;
    testing::SeenRequest seen = wire.Last();
    EXPECT_EQ(seen.user, row.wantUser) << row.name;
    // The count check keeps operator[] from being asked for a header that was not sent; an absent
    // one reads as "".
    EXPECT_EQ(seen.headers.count("X-API-TOKEN") ? seen.headers["X-API-TOKEN"] : "", row.wantToken) << row.name;
  }
}

// A send is repeated only if nothing of it was written, since a written request may already have
// taken effect; this holds for GET as well as POST. The first send may be followed by four
// retries, each after a wait of one second: five failures give 5 sends, 4 seconds and the "after
// retry [4] times" error. With {false, true} the second send was written, so its own error,
// "failure 2", is returned after 1 second.
TEST_F(RequestPathTest, SendsThatWroteNothingAreRetried) {
  struct {
    const char* name;
    const char* method;
    std::vector<bool> failures;  // true: the failure came after the request was written
    bool debug = false;
    size_t wantSends;
    int wantWaitSeconds;
    std::string wantErr;  // "" = the success after the failures
  } rows[] = {
      {"refused at connect, one retry succeeds", "POST", {false}, false, 2, 1, ""},
      {"refused four more times", "POST", {false, false, false, false, false}, false, 5, 4,
       "still have error in request, after retry [4] times\n"},
      {"a retry that went out ends the retries", "POST", {false, true}, false, 2, 1, "failure 2"},
      {"reset after a GET was written", "GET", {true}, false, 1, 0, "failure 1"},
      {"reset after a POST was written", "POST", {true}, false, 1, 0, "failure 1"},
      {"debug mode sends once", "POST", {false}, true, 1, 0, "failure 1"},
  };
  for (const auto& row : rows) {
    auto client = Make<ESAPIV0>("1.7.6");
    wire.Clear();
    for (size_t i = 0; i < row.failures.size(); ++i) wire.Fail("failure " + std::to_string(i + 1), row.failures[i]);
    // Queued behind the failures, so it is reached only in the row where a retry gets through.
    wire.Reply(201, "done");
    lang::SetDebugMode(row.debug);
    const lang::Time before = clock.Now();
    RequestAnswer r = client->Request(std::nullopt, row.method, std::string(kEndpoint) + "/_bulk", "x");
    // Debug mode is global. It is reset before the checks because a failing ASSERT leaves the test
    // at once and would leave it switched on for later tests.
    lang::SetDebugMode(false);
    EXPECT_EQ(wire.Count(), row.wantSends) << row.name;
    EXPECT_EQ(clock.Now() - before, std::chrono::seconds(row.wantWaitSeconds)) << row.name;
    if (row.wantErr.empty()) {
      ASSERT_FALSE(r.err) << row.name << ": " << r.err.Error();
      EXPECT_EQ(r.value->Body, "done") << row.name;
    } else {
      ASSERT_TRUE(r.err) << row.name;
      EXPECT_EQ(r.err.Error(), row.wantErr) << row.name;
      EXPECT_FALSE(r.value) << row.name;
    }
  }
}

TEST_F(RequestPathTest, RetriesStayInsideTheDeadline) {
  auto client = Make<ESAPIV0>("1.7.6");
  // Enough failures for the first send and all four retries, so the single send counted below is
  // due to the deadline and not to a lack of failures.
  for (int i = 0; i < 5; ++i) wire.Fail("refused", false);
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Milliseconds(500));
  RequestAnswer r = client->Request(ctx, "POST", std::string(kEndpoint) + "/x", "x");
  cancel();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Error(), "refused") << "a wait of 1 s would pass the deadline";
  EXPECT_EQ(wire.Count(), 1u);
}

TEST_F(RequestPathTest, VersionIsProbedUntilKnown) {
  auto client = Make<ESAPIV0>("");
  // Marked as written so that the probe is not retried; each call then makes exactly one send, and
  // the count of 2 below stands for two probes.
  wire.Fail("refused", true);
  EXPECT_EQ(client->GetMajorVersion(), 0) << "an unreachable engine falls back to 0";
  wire.Fail("refused", true);
  EXPECT_EQ(client->GetMajorVersion(), 0);
  EXPECT_EQ(wire.Count(), 2u) << "one probe per call while the version is unknown";
  wire.Reply(200, R"({"version":{"number":"6.8.0"}})");
  EXPECT_EQ(client->GetMajorVersion(), 6);
  // Answered from the version found by the previous call, without another request. The reply named
  // no distribution, so "elasticsearch" is the value filled in.
  const elastic::Version v = client->GetVersion();
  EXPECT_EQ(v.Number, "6.8.0");
  EXPECT_EQ(v.Distribution, "elasticsearch");
  EXPECT_EQ(wire.Count(), 3u) << "a known version is kept";
  EXPECT_EQ(wire.Last().method, "GET");
  EXPECT_EQ(wire.Last().url, "http://es:9200");
}

// ESAPIV9 overrides nothing but its type name, so Index comes from ESAPIV8, which drops the given
// type "t" from the path, and Search from further down the chain. An override added in between
// would change one of these URLs.
TEST_F(RequestPathTest, LaterAdaptersResolveAlongTheChain) {
  auto v9 = Make<ESAPIV9>("9.0.0");
  wire.Reply(201, R"({"result":"created"})");
  ASSERT_FALSE(v9->Index("i", "t", lang::Value("1"), lang::Value(lang::Map{}), "").err);
  EXPECT_EQ(wire.Last().url, "http://es:9200/i/_doc/1") << "the 8.x form";
  wire.Reply(200, R"({"hits":{}})");
  elastic::SearchRequest req;
  ASSERT_FALSE(v9->Search("i", req).err);
  EXPECT_EQ(wire.Last().url, "http://es:9200/i/_search") << "the base form";
  EXPECT_EQ(wire.Last().method, "POST");
}

TEST_F(RequestPathTest, ScriptsBeforeEngine7SayWhat) {
  auto client = Make<ESAPIV6_6>("6.8.0");
  // The call panics before it builds a request, as the count of 0 shows; callers have to check the
  // engine version first.
  EXPECT_EQ(PanicText([&] { client->ScriptExists("s"); }), "not implemented");
  EXPECT_EQ(wire.Count(), 0u);
}

}  // namespace
}  // namespace framework::modules::elastic::adapter::elasticsearch
