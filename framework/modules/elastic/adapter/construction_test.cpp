/*
 * Checks which adapter a cluster gets, what is registered for it, and when the engine is asked for
 * its version. Each test builds a configuration with a name of its own and passes it to
 * InitElasticInstanceWithoutMetadata. Then it looks at the returned client, the registry and the
 * requests recorded by the fixture's wire. Replies are queued before the call, because the probe
 * happens while the client is being built.
 */
#include "framework/modules/elastic/adapter/construction.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/core/elastic/registry.h"
#include "framework/modules/elastic/adapter/elasticsearch/test_fixture.h"

namespace framework::modules::elastic::adapter {
namespace {

using elasticsearch::testing::AdapterTest;

class ConstructionTest : public AdapterTest {
 protected:
  // Leaves the ID empty, so each test also relies on the name being used as the identifier.
  elastic::ElasticsearchConfig Config(const std::string& version) {
    elastic::ElasticsearchConfig cfg;
    // The counter gives every row a fresh name. The registry is keyed by it, so a repeated name
    // could find the client or metadata of an earlier row.
    cfg.Name = Unique("c") + "-" + std::to_string(++n_);
    cfg.Enabled = true;
    cfg.Endpoint = kEndpoint;
    cfg.Version = version;
    return cfg;
  }

 private:
  int n_ = 0;
};

TEST_F(ConstructionTest, ConfiguredVersionsNeedNoRequest) {
  struct {
    std::string version, distribution, wantType;
  } rows[] = {
      // By the minor number: 7.9 is past 7.7.
      {"7.9.3", "", "ESAPIV7_7"},      {"7.10.2", "", "ESAPIV7_7"},   {"7.5.0", "", "ESAPIV7_3"},
      {"7.2.0", "", "ESAPIV7"},
      {"6.8.0", "", "ESAPIV6_6"},      {"6.5.4", "", "ESAPIV6"},      {"5.5.0", "", "ESAPIV5_4"},
      {"5.6.16", "", "ESAPIV5_6"},     {"5.3.0", "", "ESAPIV5"},      {"2.4.6", "", "ESAPIV2"},
      {"1.7.6", "", "ESAPIV0"},        {"3.0.0", "", "ESAPIV0"},      {"8.11.1", "elasticsearch", "ESAPIV8"},
      {"9.0.0", "", "ESAPIV9"},        {"12.1.0", "", "ESAPIV9"},     {"8.0.0_SNAPSHOT", "", "ESAPIV8"},
      {"2.11.0", "opensearch", "opensearch.APIV2"},                    {"3.0.0", "opensearch", "opensearch.APIV3"},
      {"1.3.14", "opensearch", "opensearch.APIV1"},                    {"10.0.0", "opensearch", "opensearch.APIV1"},
      {"1.9.0", "lorvane", "lorvane.APIV1"},                           {"2.0.0", "lorvane", "lorvane.APIV2"},
  };
  for (const auto& row : rows) {
    elastic::ElasticsearchConfig cfg = Config(row.version);
    cfg.Distribution = row.distribution;
    auto built = InitElasticInstanceWithoutMetadata(cfg);
    ASSERT_FALSE(built.err) << row.version << ": " << built.err.Error();
    ASSERT_TRUE(built.value) << row.version;
    EXPECT_EQ(built.value->TypeName(), row.wantType) << row.version << " " << row.distribution;
    EXPECT_EQ(built.value->Elasticsearch, cfg.Name) << "the identifier comes from the name";
    // The registry must hand out the very object that was returned, not a second client.
    EXPECT_EQ(elastic::GetClient(cfg.Name), built.value) << row.version;
  }
  // Checked once after the loop, so it covers all rows: a configured version never leads to a
  // probe.
  EXPECT_EQ(wire.Count(), 0u);
}

// The version must be strictly semantic. "7.10" lacks its third number, and "01" in "7.01.2" has a
// leading zero. Either one stops the set-up before registration.
TEST_F(ConstructionTest, BadVersionsRegisterNothing) {
  struct {
    std::string version, wantErr;
  } rows[] = {
      {"7.10", R"(illegal version string "7.10")"},
      {"7.01.2", R"(illegal zero-prefixed version component "01" in "7.01.2")"},
  };
  for (const auto& row : rows) {
    elastic::ElasticsearchConfig cfg = Config(row.version);
    auto built = InitElasticInstanceWithoutMetadata(cfg);
    ASSERT_TRUE(built.err) << row.version;
    EXPECT_EQ(built.err.Error(), row.wantErr);
    EXPECT_FALSE(built.value);
    // Uses the lookup that does not throw, since a missing entry is the expected result.
    EXPECT_FALSE(elastic::GetConfigNoPanic(cfg.Name)) << row.version;
  }
}

// The version is a good one, so the disabled flag alone explains why there is no client. The
// missing error tells this case apart from a failure.
TEST_F(ConstructionTest, DisabledClustersAreSkipped) {
  elastic::ElasticsearchConfig cfg = Config("8.11.1");
  cfg.Enabled = false;
  auto built = InitElasticInstanceWithoutMetadata(cfg);
  EXPECT_FALSE(built.err);
  EXPECT_FALSE(built.value);
  EXPECT_FALSE(elastic::GetConfigNoPanic(cfg.Name));
}

// Both "auto" and an empty version cause a probe. The first reply names no distribution and is
// expected to come out as "elasticsearch"; the others must take theirs from the reply, as the
// configuration leaves it empty.
TEST_F(ConstructionTest, ProbedVersions) {
  struct {
    std::string configured, reply, wantType, wantNumber, wantDistribution;
    int64_t wantMajor;
  } rows[] = {
      {"auto", R"({"version":{"number":"8.11.1"}})", "ESAPIV8", "8.11.1", "elasticsearch", 8},
      {"", R"({"version":{"number":"2.11.0","distribution":"opensearch"}})", "opensearch.APIV2", "2.11.0",
       "opensearch", 2},
      {"auto", R"({"version":{"number":"1.9.0","distribution":"lorvane"}})", "lorvane.APIV1", "1.9.0", "lorvane", 1},
  };
  for (const auto& row : rows) {
    elastic::ElasticsearchConfig cfg = Config(row.configured);
    // Drops what the previous row recorded, so that the count of one request below holds for this
    // row alone.
    wire.Clear();
    wire.Reply(200, row.reply);
    auto built = InitElasticInstanceWithoutMetadata(cfg);
    ASSERT_FALSE(built.err) << row.reply << ": " << built.err.Error();
    EXPECT_EQ(built.value->TypeName(), row.wantType);
    const elastic::Version v = built.value->GetVersion();
    EXPECT_EQ(v.Number, row.wantNumber);
    EXPECT_EQ(v.Major, row.wantMajor);
    EXPECT_EQ(v.Distribution, row.wantDistribution);
    ASSERT_EQ(wire.Count(), 1u) << "one probe, nothing after it";
    EXPECT_EQ(wire.Last().url, "http://es:9200");
    // The probe's metadata holds what it found; the registered
    // configuration is the caller's.
    auto meta = elastic::GetMetadata(cfg.Name);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->Config->Version, row.wantNumber);
    EXPECT_EQ(meta->Config->Distribution, row.wantDistribution);
    // The probed number must not replace the configured text. The registered entry still says
    // "auto" or "", while the metadata above holds, for example, "8.11.1".
    EXPECT_EQ(elastic::GetConfig(cfg.Name)->Version, row.configured);
  }
}

// The plain body of the refused probe becomes the error text, and no client is built from a
// guessed version.
TEST_F(ConstructionTest, AFailedProbeBuildsNothing) {
  elastic::ElasticsearchConfig cfg = Config("auto");
  wire.Reply(401, "denied");
  auto built = InitElasticInstanceWithoutMetadata(cfg);
  ASSERT_TRUE(built.err);
  EXPECT_EQ(built.err.Error(), "denied");
  EXPECT_FALSE(elastic::GetConfigNoPanic(cfg.Name));
}

// The same low major gives different answers by distribution: 1.7.6 gives "doc", but 1.9.0 of
// "lorvane" gives "_doc". 2.11.0 of "opensearch" gives "", the same as Elasticsearch 8.
TEST_F(ConstructionTest, ClusterDocType) {
  struct {
    std::string version, distribution, want;
  } rows[] = {
      {"6.8.0", "", "doc"},        {"7.17.0", "", "_doc"},         {"8.11.1", "", ""},
      {"1.7.6", "", "doc"},        {"2.11.0", "opensearch", ""},   {"1.9.0", "lorvane", "_doc"},
  };
  for (const auto& row : rows) {
    elastic::ElasticsearchConfig cfg = Config(row.version);
    cfg.Distribution = row.distribution;
    // Registration has to come first, since GetClusterDocType looks the client up by its
    // identifier, here the name.
    ASSERT_FALSE(InitElasticInstanceWithoutMetadata(cfg).err);
    EXPECT_EQ(GetClusterDocType(cfg.Name), row.want) << row.version << " " << row.distribution;
  }
}

}  // namespace
}  // namespace framework::modules::elastic::adapter
