/*
 * Checks the cluster settings record from three sides: the two methods that read it, its JSON
 * form, and its reading from YAML configuration. The table tests run each call under PanicText and
 * compare a single string, either the result or the panic's text, so good and bad input share one
 * table. The other tests pin key names, the omission of empty members and the masking of secrets,
 * all of which depend on the record's tags and member types.
 */
#include "framework/core/elastic/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/lib/cfgtree/unpack.h"
#include "framework/lib/cfgtree/yaml/yaml.h"

namespace framework::core::elastic {
namespace {

namespace cfgtree = framework::lib::cfgtree;
using util::testing::PanicText;

// The failing rows expect the parser's message word for word. The quoted part shows what was
// handed to the parser: the whole of "auto", but nothing for ".5".
TEST(ElasticsearchConfig, ParseMajorVersion) {
  struct Row {
    std::string version, want;
  } rows[] = {
      {"7.10.2", "7"},
      {"8", "8"},
      {"", "-1"},
      {"auto", R"(strconv.Atoi: parsing "auto": invalid syntax)"},
      {".5", R"(strconv.Atoi: parsing "": invalid syntax)"},
  };
  for (const Row& row : rows) {
    ElasticsearchConfig cfg;
    cfg.Version = row.version;
    std::string got;
    // An empty text stands for a call that did not panic; only then does got hold a result.
    const std::string panic = PanicText([&] { got = std::to_string(cfg.ParseMajorVersion()); }, "");
    EXPECT_EQ(panic.empty() ? got : panic, row.want) << row.version;
  }
}

// The first three rows also fill sources of lower rank, so a changed order shows up: the third has
// both host and hosts and must give the host.
TEST(ElasticsearchConfig, GetAnyEndpointInOrderOfPreference) {
  struct Row {
    std::string name;
    std::string endpoint;
    std::vector<std::string> endpoints;
    std::string host;
    std::vector<std::string> hosts;
    std::string want;
  } rows[] = {
      {"endpoint first", "https://a:9200", {"http://b:9200"}, "c:9200", {"d:9200"}, "https://a:9200"},
      {"then endpoints", "", {"http://b:9200", "http://e:9200"}, "c:9200", {}, "http://b:9200"},
      {"then host with the schema", "", {}, "c:9200", {"d:9200"}, "https://c:9200"},
      {"then hosts", "", {}, "", {"d:9200", "f:9200"}, "https://d:9200"},
      {"nothing", "", {}, "", {}, "no endpoint was not found in config [prod] "},
  };
  for (const Row& row : rows) {
    ElasticsearchConfig cfg;
    cfg.ID = "prod";
    cfg.Schema = "https";
    cfg.Endpoint = row.endpoint;
    cfg.Endpoints = row.endpoints;
    cfg.Host = row.host;
    cfg.Hosts = row.hosts;
    std::string got;
    const std::string panic = PanicText([&] { got = cfg.GetAnyEndpoint(); }, "");
    EXPECT_EQ(panic.empty() ? got : panic, row.want) << row.name;
  }
}

TEST(ElasticsearchConfig, JSONLeavesEmptyOutButDiscoveryAndMasksSecrets) {
  ElasticsearchConfig empty;
  // Discovery has no omitempty and so remains even in an empty record, while its enabled flag is
  // dropped for being false.
  EXPECT_EQ(*lang::json::Encode(empty), R"({"discovery":{"refresh":{}}})");

  ElasticsearchConfig cfg;
  cfg.ID = "prod";
  cfg.Name = "Prod";
  cfg.Enabled = true;
  cfg.Endpoint = "https://es:9200";
  // The two secrets differ in length but both must come out as six asterisks, so the mask does not
  // give the length away.
  cfg.BasicAuth = BasicAuth{"elastic", SecretString("hunter2")};
  cfg.Token = "t0ken";
  // The other limits stay 0 and Enabled stays false, so max_qps_per_node must be the only key in
  // the block.
  cfg.TrafficControl = TrafficControl{};
  cfg.TrafficControl->MaxQpsPerNode = 100;
  cfg.Discovery.Enabled = true;
  cfg.TLSInsecureSkipVerify = true;
  cfg.GeoLocation = GeoLocation{"aws", "eu", "", ""};
  const std::string want =
      R"({"id":"prod","name":"Prod","enabled":true,"endpoint":"https://es:9200",)"
      R"("basic_auth":{"username":"elastic","password":"******"},"token":"******",)"
      R"("traffic_control":{"max_qps_per_node":100},"discovery":{"enabled":true,"refresh":{}},)"
      R"("skip_insecure_verify":true,"location":{"provider":"aws","region":"eu"}})";
  EXPECT_EQ(*lang::json::Encode(cfg), want);
  const std::string text = lang::Sprintf("%v", cfg);
  // Searching for the plain secrets instead of comparing the whole text leaves the layout of %v
  // free to change.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("t0ken"), std::string::npos) << text;

  // Decoding keeps a secret given in JSON whole; requests use its value.
  ElasticsearchConfig back;
  // Decode returns an error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(lang::json::Decode(
      R"({"id":"x","token":"abc","basic_auth":{"username":"u","password":"pw"},"version":"7.10.2"})", back));
  EXPECT_EQ(back.ID, "x");
  EXPECT_EQ(back.Token.Get(), "abc");
  EXPECT_EQ(back.BasicAuth->Password.Get(), "pw");
  EXPECT_EQ(back.Version, "7.10.2");
}

// The YAML gives id twice with different values, so the check on ID shows which of the two places
// is read.
TEST(ElasticsearchConfig, ConfigurationReadsTheRecordBaseFromItsOwnSection) {
  auto tree = cfgtree::yaml::NewConfig(R"(
- name: prod
  id: ignored-at-the-top
  enabled: true
  endpoint: https://es:9200
  token: secret-token
  basic_auth:
    username: elastic
    password: pw
  traffic_control:
    enabled: true
    max_bytes_per_node: 1024
  discovery:
    enabled: true
    module: [a]
  skip_insecure_verify: true
  hosts: [es1:9200, es2:9200]
  ormobjectbase:
    id: from-the-section
)",
                                       {cfgtree::PathSep(".")});
  ASSERT_TRUE(tree) << tree.error().Error();
  std::vector<ElasticsearchConfig> clusters;
  // The root of the tree is a list, so it unpacks into a vector with one element per cluster.
  ASSERT_FALSE(cfgtree::Unpack(*tree, &clusters, {cfgtree::PathSep(".")}));
  ASSERT_EQ(clusters.size(), 1u);
  const ElasticsearchConfig& c = clusters[0];
  EXPECT_EQ(c.ID, "from-the-section");
  EXPECT_EQ(c.Name, "prod");
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.Token.Get(), "secret-token");
  EXPECT_EQ(c.BasicAuth->Username, "elastic");
  EXPECT_EQ(c.TrafficControl->MaxBytesPerNode, 1024);
  EXPECT_TRUE(c.Discovery.Enabled);
  EXPECT_EQ(c.Discovery.Modules, std::vector<std::string>{"a"});
  EXPECT_TRUE(c.TLSInsecureSkipVerify);
  EXPECT_EQ(c.Hosts, (std::vector<std::string>{"es1:9200", "es2:9200"}));
}

}  // namespace
}  // namespace framework::core::elastic
