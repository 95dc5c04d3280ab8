/*
 * Checks the version probe against scripted replies and the timed request against an engine
 * running as a child process. The probe tests queue a reply on the fixture's wire, get a cluster's
 * metadata and look at both the decoded answer and the request that was recorded. The timed
 * request needs a real connection because it uses the caller's own client and so never reaches the
 * scripted transport.
 */
#include "framework/modules/elastic/adapter/elasticsearch/version_probe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/core/lang/json.h"
#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/lib/briskhttp/client.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v0.h"
#include "framework/modules/elastic/adapter/elasticsearch/test_fixture.h"

namespace framework::modules::elastic::adapter::elasticsearch {
namespace {

using testing::AdapterTest;
namespace brisk = ::framework::lib::briskhttp;

class VersionProbeTest : public AdapterTest {
 protected:
  // Makes an adapter through the fixture and looks up the metadata by the cluster it names; tweak
  // lets a test change the configuration.
  std::shared_ptr<elastic::ElasticsearchMetadata> Cluster(
      const std::function<void(elastic::ElasticsearchConfig&)>& tweak = {}) {
    return elastic::GetMetadata(Make<ESAPIV0>("", "", tweak)->Elasticsearch);
  }
};

TEST_F(VersionProbeTest, AsksTheBareRootWithCredentialsAndAFiveSecondLimit) {
  auto meta = Cluster([](auto& c) { c.BasicAuth = elastic::BasicAuth{"u", elastic::SecretString("p")}; });
  wire.Reply(200, R"({"name":"n","version":{"number":"8.11.1","lucene_version":"9.8.0"}})");
  auto info = ClusterVersion(meta);
  ASSERT_TRUE(info) << info.error().Error();
  EXPECT_EQ(info->Version.Number, "8.11.1");
  EXPECT_EQ(info->Version.Distribution, "elasticsearch") << "an engine that names none";
  const testing::SeenRequest seen = wire.Last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.url, "http://es:9200");
  EXPECT_EQ(seen.user, "u");
  EXPECT_EQ(seen.password, "p");
  // The scripted transport records only that the context had a deadline, not how long it was; the
  // five seconds are checked through the configuration on the next line.
  EXPECT_TRUE(seen.hasDeadline);
  EXPECT_EQ(meta->Config->RequestTimeout, 5) << "the default is written into the configuration";

  // The one queued reply is used up, so this probe gets the default answer, 200 with "{}". The
  // version number is then empty, the major number stays 0 and the call still succeeds.
  lang::Result<MajorVersion> major = GetMajorVersion(meta);
  EXPECT_TRUE(major) << major.error().Error();
}

TEST_F(VersionProbeTest, Failures) {
  struct {
    const char* name;
    int status;
    std::string body;
    // An empty prefix accepts whatever text the error has, which leaves the wording of the JSON
    // decoder open.
    std::string wantErrPrefix;
  } rows[] = {
      {"refused credentials: the reply body", 401, "missing authentication", "missing authentication"},
      {"a root that is no JSON", 200, "<html>", ""},
  };
  for (const auto& row : rows) {
    auto meta = Cluster();
    wire.Reply(row.status, row.body);
    lang::Result<MajorVersion> v = GetMajorVersion(meta);
    ASSERT_FALSE(v) << row.name;
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the text begins with the prefix.
    EXPECT_EQ(v.error().Error().rfind(row.wantErrPrefix, 0), 0u) << row.name << ": " << v.error().Error();
  }
  auto meta = Cluster();
  // Covers the two steps the failing rows never reach: the text is cut at the first dot, so
  // "7.10.2" gives 7, and a distribution the engine names itself is kept.
  wire.Reply(200, R"({"version":{"number":"7.10.2","distribution":"opensearch"}})");
  lang::Result<MajorVersion> v = GetMajorVersion(meta);
  ASSERT_TRUE(v) << v.error().Error();
  EXPECT_EQ(v->Number, "7.10.2");
  EXPECT_EQ(v->Major, 7);
  EXPECT_EQ(v->Distribution, "opensearch");
}

// The timed request against the stand-in engine, which answers gzip when
// asked and logs request bodies decoded.
TEST(RequestTimeoutTest, CompressesTheBodyAndHandsBackADecodedAnswer) {
  ::framework::core::util::testing::ChildProcess engine(
      {"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/engine/engine.py", "--port", "0", "--flavour", "es8"});
  // The engine is started with port 0, and the port it really listens on is read back here; 0
  // means that it has none.
  RUVO_REQUIRE_PEER(engine.port() != 0) << "the stand-in engine did not start";
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(engine.port());
  auto cfg = std::make_shared<elastic::ElasticsearchConfig>();
  cfg->ID = cfg->Name = "request-timeout";
  cfg->Endpoint = endpoint;
  // With this on, and a request that does not ask for gzip itself, the call has to compress the
  // body, ask for a gzip answer and decode that answer.
  cfg->RequestCompress = true;
  elastic::ElasticsearchMetadata meta(cfg);

  brisk::Client client;
  brisk::Request req;
  brisk::Response resp;
  elastic::APIContext ctx{lang::Background(), &client, &req, &resp};
  const std::string query = R"({"query":{"match_all":{}}})";
  auto r = RequestTimeout(ctx, "POST", endpoint + "/_search", query, meta, lang::Duration::Seconds(10));
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(r->StatusCode, 200);
  auto reply = lang::json::Parse(r->Body);
  ASSERT_TRUE(reply) << "the caller gets plain JSON: " << r->Body.substr(0, 40);
  EXPECT_TRUE(reply->IsMapLike());

  // Both objects are used again, and the reset matters. An empty body makes RequestTimeout leave
  // the old one in place, and the Accept-Encoding left by the first call would count as the
  // caller's own wish, so the log would come back undecoded.
  req.Reset();
  resp.Reset();
  auto log = RequestTimeout(ctx, "GET", endpoint + "/_standin/requests", "", meta, lang::Duration::Seconds(10));
  ASSERT_TRUE(log);
  auto seen = lang::json::Parse(log->Body);
  ASSERT_TRUE(seen && seen->IsList() && !seen->AsList().empty()) << log->Body;
  // The search was sent before the log was asked for, so it is the first entry.
  const lang::Value& first = seen->AsList().front();
  EXPECT_EQ(first.Find("body")->AsString(), query) << "the engine decoded what was sent";
  const lang::Value* headers = first.Find("headers");
  ASSERT_TRUE(headers);
  ASSERT_TRUE(headers->Find("content-encoding"));
  EXPECT_EQ(headers->Find("content-encoding")->AsString(), "gzip");
  EXPECT_EQ(headers->Find("accept-encoding")->AsString(), "gzip");
}

}  // namespace
}  // namespace framework::modules::elastic::adapter::elasticsearch
